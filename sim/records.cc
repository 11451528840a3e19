/*
 * Builds the fixed-size byte images that the simulated agent sends: plain replies, handle grants,
 * action invocations, data-item records and file records. Each builder starts from a zeroed array
 * and writes fields at layout.h offsets through `put` and `put_text`. `parse_item_value` turns
 * `ctl` words into an ItemValue, which `make_tm_record` encodes. `item_value_of` reads the same
 * descriptor back from a posted data object.
 */
#include "records.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "message_types.h"

namespace sim {

namespace {

// Addresses inside the agent's own process; a client must never follow them.
constexpr std::uint64_t kAgentAddress = 0x00007a5a00100000ull;
// Written over bytes the client should not read, so a client that does read them sees a visible
// pattern instead of plausible zeros.
constexpr std::uint8_t kFiller = 0xa5;

} // namespace

Msg make_reply(std::int32_t type)
{
    // Value-initialised, so every byte except the type is zero.
    Msg m{};
    put<std::int32_t>(m.data(), envelope::type, type);
    return m;
}

Msg make_handle_reply(const HandleGrant &grant)
{
    Msg m = make_reply(APP_HANDLE_RESPONSE);
    std::uint8_t *p = m.data();
    put<std::int64_t>(p, envelope::client_id, grant.client_id);
    // The tag, ids and agent data are written after the fill, so the fill cannot overwrite them.
    std::memset(p + handle_reply::image, kFiller, handle_reply::image_size);
    put<std::uint32_t>(p, handle_reply::tag, handle_reply::kTag);
    put<std::int32_t>(p, handle_reply::handle_id, grant.handle_id);
    put<std::int32_t>(p, handle_reply::handle_extra, grant.handle_extra);
    // The four agent_data words are consecutive 8-byte slots.
    for (int i = 0; i < 4; ++i)
        put<std::int64_t>(p, handle_reply::agent_data + 8 * i, grant.agent_data[i]);
    return m;
}

Msg make_execute_request(std::string_view app_name, std::string_view arguments, std::uint64_t callback)
{
    Msg m = make_reply(APP_ACTION_EXECUTE_REQUEST);
    put_text(m.data(), action::app_name, app_name);
    put_text(m.data(), action::arguments, arguments);
    put<std::uint64_t>(m.data(), action::callback, callback);
    return m;
}

TmRecord make_tm_record(std::string_view item, const ItemValue &value, std::int64_t sec, std::int32_t usec)
{
    TmRecord r{};
    // Only the prefix before the object is filled; the object itself stays zeroed except for the
    // fields written below.
    std::memset(r.data(), kFiller, tm_record::object); // bytes the client does not read
    std::uint8_t *obj = r.data() + tm_record::object;
    put<std::uint32_t>(obj, tm::tag, tm::kTag);
    put<std::uint32_t>(obj, tm::kind, tm::kData);
    put_text(obj, tm::name, item);
    put<std::int64_t>(obj, tm::ts_sec, sec);
    put<std::int32_t>(obj, tm::ts_usec, usec);
    put<std::int32_t>(obj, tm::priority, 1);
    std::uint8_t *desc = obj + tm::data::descriptor;
    // Address slots get `kAgentAddress` plus the field's offset, which is where the field would
    // sit in the agent's memory.
    put<std::uint64_t>(desc, tm::desc::name_ref, kAgentAddress + tm::name.off);
    put<std::int32_t>(desc, tm::desc::datatype, value.datatype);
    put<std::int64_t>(desc, tm::desc::post_sec, sec);
    put<std::int32_t>(desc, tm::desc::post_usec, usec);
    // A double is stored as a double and a bool as an int32 1 or 0. Every other datatype, kString
    // included, copies the text into the object and stores that text's agent address in the value
    // slot.
    switch (value.datatype) {
    case tm::kDouble:
        put<double>(desc, tm::desc::value, value.number);
        break;
    case tm::kBool:
        put<std::int32_t>(desc, tm::desc::value, value.flag ? 1 : 0);
        break;
    default:
        put_text(obj, tm::data::text_value, value.text);
        put<std::uint64_t>(desc, tm::desc::value, kAgentAddress + tm::data::text_value.off);
    }
    return r;
}

FileRecord make_file_record(std::string_view source_path)
{
    FileRecord r{};
    // Every other byte of the record stays zero.
    put_text(r.data(), file_record::source_path, source_path);
    return r;
}

// "string" accepts any text, even empty. "bool" accepts only true, 1, false or 0. "int" and
// "double" must parse completely, and both become kDouble: ("int","42") gives 42.0, while
// ("int","4.2") stops at '.' and is refused.
std::optional<ItemValue> parse_item_value(std::string_view type, std::string_view value)
{
    ItemValue v;
    std::string text(value);
    if (type == "string") {
        v.datatype = tm::kString;
        v.text = text;
        return v;
    }
    if (type == "bool") {
        v.datatype = tm::kBool;
        if (value == "true" || value == "1")
            v.flag = true;
        else if (value == "false" || value == "0")
            v.flag = false;
        else
            return std::nullopt;
        return v;
    }
    if (type != "double" && type != "int")
        return std::nullopt;
    char *end = nullptr;
    // Cleared first so that a stale ERANGE from an earlier call is not taken as an overflow here.
    errno = 0;
    if (type == "int") {
        const long long n = std::strtoll(text.c_str(), &end, 10); // 64-bit everywhere
        v.number = static_cast<double>(n);
    } else {
        v.number = std::strtod(text.c_str(), &end);
    }
    // An empty word would otherwise pass as 0, because `end` then points at its terminating NUL.
    // Out-of-range numbers such as a 20-digit int are refused through ERANGE.
    if (text.empty() || *end != '\0' || errno == ERANGE)
        return std::nullopt;
    v.datatype = tm::kDouble;
    return v;
}

// The inverse of make_tm_record's descriptor. Any datatype other than bool or string is read as a
// double and reported as kDouble. String text comes from the object's own text field, not from the
// stored address.
ItemValue item_value_of(const std::uint8_t *obj)
{
    ItemValue v;
    const std::uint8_t *desc = obj + tm::data::descriptor;
    v.datatype = get<std::int32_t>(desc, tm::desc::datatype);
    switch (v.datatype) {
    case tm::kBool:
        v.flag = get<std::int32_t>(desc, tm::desc::value) != 0;
        break;
    case tm::kString:
        v.text = get_text(obj, tm::data::text_value).value;
        break;
    default:
        v.datatype = tm::kDouble;
        v.number = get<double>(desc, tm::desc::value);
    }
    return v;
}

} // namespace sim
