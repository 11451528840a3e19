/*
 * Turns one received message buffer into a journal JsonObject, reading raw bytes at the offsets in
 * layout.h. describe_message reads the envelope (type, client id, and the reply queue for the two
 * types that carry one), then adds the fields of that type. Telemetry posts go through
 * describe_tm_object, which calls describe_data_value for a data object's descriptor and for an
 * alarm's aux descriptor. Unknown type, kind and datatype codes are journaled as their numbers
 * rather than dropped. Every fixed-width text goes through add_text, so a missing NUL shows up as
 * a sibling flag.
 */
#include "decode.h"

#include <cstdio>

#include "message_types.h"

namespace sim {

namespace {

// Lower-case hex with a 0x prefix, e.g. 0x43218765 gives "0x43218765"; 24 bytes hold "0x", sixteen
// digits and the NUL.
std::string hex(std::uint64_t v)
{
    char buf[24];
    std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
    return buf;
}

// Adds a fixed-width text field; a field without NUL is flagged, since the
// client promises to terminate every text it sends.
void add_text(JsonObject &o, std::string_view key, const std::uint8_t *buf, Field f)
{
    Text t = get_text(buf, f);
    o.add(key, t.value);
    if (!t.terminated)
        o.add_bool(std::string(key) + "_unterminated", true);
}

// A nullptr result makes the caller write the raw number instead, so kind 3 is journaled as
// "kind":3.
const char *kind_name(std::uint32_t kind)
{
    switch (kind) {
    case tm::kData: return "data";
    case tm::kAlarm: return "alarm";
    case tm::kEvent: return "event";
    default: return nullptr;
    }
}

} // namespace

// Shares kind_name's pattern: nullptr for an unknown code, and the caller then journals the code
// as a number.
const char *datatype_name(std::int32_t datatype)
{
    switch (datatype) {
    case tm::kDouble: return "double";
    case tm::kBool: return "bool";
    case tm::kString: return "string";
    default: return nullptr;
    }
}

// The eight bytes at desc::value are read according to the datatype at desc::datatype; nothing
// else in the descriptor decides how they are read.
void describe_data_value(JsonObject &out, const std::uint8_t *desc, const Text &text)
{
    std::int32_t datatype = get<std::int32_t>(desc, tm::desc::datatype);
    if (const char *name = datatype_name(datatype))
        out.add("datatype", name);
    else
        out.add("datatype", datatype);
    switch (datatype) {
    case tm::kDouble:
        out.add_number("value", get<double>(desc, tm::desc::value));
        break;
    case tm::kBool: {
        // A bool is stored as an int32, and anything other than 0 or 1 is kept as its number (2 is
        // journaled as "value":2), so an odd flag stays visible.
        std::int32_t flag = get<std::int32_t>(desc, tm::desc::value);
        if (flag == 0 || flag == 1)
            out.add_bool("value", flag == 1);
        else
            out.add("value", flag);
        break;
    }
    // A string's value comes from the separate text field the caller passes, not from the
    // descriptor's value slot.
    case tm::kString:
        out.add("value", text.value);
        if (!text.terminated)
            out.add_bool("value_unterminated", true);
        break;
    default:
        // For an unknown datatype all eight value bytes are shown in hex, since they might be a
        // double, an int or an address.
        out.add("value", hex(get<std::uint64_t>(desc, tm::desc::value)));
    }
    out.add("post_sec", get<std::int64_t>(desc, tm::desc::post_sec));
    out.add("post_usec", get<std::int32_t>(desc, tm::desc::post_usec));
}

// Tag and kind are journaled whatever they hold; a tag that differs from tm::kTag is still
// written, in hex.
JsonObject describe_tm_object(const std::uint8_t *obj)
{
    JsonObject o;
    std::uint32_t tag = get<std::uint32_t>(obj, tm::tag);
    std::uint32_t kind = get<std::uint32_t>(obj, tm::kind);
    o.add("tag", hex(tag));
    if (const char *name = kind_name(kind))
        o.add("kind", name);
    else
        o.add("kind", kind);
    add_text(o, "name", obj, tm::name);
    add_text(o, "description", obj, tm::description);
    o.add("ts_sec", get<std::int64_t>(obj, tm::ts_sec));
    o.add("ts_usec", get<std::int32_t>(obj, tm::ts_usec));
    o.add("priority", get<std::int32_t>(obj, tm::priority));
    o.add("severity", get<std::int32_t>(obj, tm::severity));
    switch (kind) {
    case tm::kData:
        // For a data object, the descriptor sits at offset 672 and the string value at 416, both
        // within the object.
        describe_data_value(o, obj + tm::data::descriptor, get_text(obj, tm::data::text_value));
        break;
    case tm::kAlarm: {
        add_text(o, "condition", obj, tm::alarm::condition);
        o.add("active", get<std::int32_t>(obj, tm::alarm::active));
        o.add("ack", get<std::int32_t>(obj, tm::alarm::ack));
        o.add("post_sec", get<std::int64_t>(obj, tm::alarm::post_sec));
        o.add("post_usec", get<std::int32_t>(obj, tm::alarm::post_usec));
        o.add("post_severity", get<std::int32_t>(obj, tm::alarm::post_severity));
        // A zero aux_ref means the alarm has no aux value and is journaled as "aux":null;
        // otherwise the aux name and the descriptor at 1120 form a nested object.
        if (get<std::uint64_t>(obj, tm::alarm::aux_ref) == 0) {
            o.add_null("aux");
            break;
        }
        JsonObject aux;
        add_text(aux, "name", obj, tm::alarm::aux_name);
        describe_data_value(aux, obj + tm::alarm::aux, get_text(obj, tm::alarm::aux_text));
        o.add_object("aux", aux);
        break;
    }
    case tm::kEvent:
        o.add("post_sec", get<std::int64_t>(obj, tm::event::post_sec));
        o.add("post_usec", get<std::int32_t>(obj, tm::event::post_usec));
        o.add("post_severity", get<std::int32_t>(obj, tm::event::post_severity));
        break;
    // An unknown kind keeps only the common header fields added above.
    default:
        break;
    }
    return o;
}

// The "size" key appears only when the byte count differs from kMsgSize, e.g. a 100-byte message
// gets "size":100; the rest of msg reads as zero.
JsonObject describe_message(const Msg &msg, std::size_t size)
{
    const std::uint8_t *m = msg.data();
    std::int32_t type = get<std::int32_t>(m, envelope::type);
    JsonObject o;
    const char *name = type_name(type);
    o.add("type", name ? name : "UNKNOWN");
    o.add("msg_type", type);
    if (size != kMsgSize)
        o.add("size", static_cast<std::int64_t>(size));
    // Only the handle request and the action registration carry a reply queue name at offset 8.
    if (type == APP_HANDLE_REQUEST || type == APP_ACTION_REGISTRATION_REQUEST)
        add_text(o, "reply_queue", m, envelope::reply_queue);
    o.add("client_id", get<std::int64_t>(m, envelope::client_id));

    switch (type) {
    case APP_ACTION_QUEUE_DELETE_REQUEST:
    case APP_SLOT3_QUEUE_DELETE_REQUEST:
    case APP_SLOT2_QUEUE_DELETE_REQUEST:
    case APP_REPLY_QUEUE_DELETE_REQUEST:
        o.add("reserved", get<std::int32_t>(m, delete_notice::reserved));
        break;
    case APP_TM_POST_DATA_REQUEST:
    case APP_TM_POST_ALARM_REQUEST:
    case APP_TM_POST_EVENT_REQUEST:
        o.add("handle_extra", get<std::int32_t>(m, post::handle_extra));
        o.add("handle_id", get<std::int32_t>(m, post::handle_id));
        o.add("priority", get<std::int32_t>(m, post::priority));
        // The object starts at offset 64, and layout.h asserts that 64 plus the alarm size fits in
        // a message, which meets describe_tm_object's room requirement.
        o.add_object("object", describe_tm_object(m + post::object));
        break;
    case APP_ACTION_REGISTRATION_REQUEST:
    case APP_ACTION_UNREGISTRATION_REQUEST:
        add_text(o, "app_name", m, action::app_name);
        if (type == APP_ACTION_REGISTRATION_REQUEST)
            o.add("callback", hex(get<std::uint64_t>(m, action::callback)));
        o.add("reserved", get<std::int32_t>(m, action::reserved));
        break;
    case APP_TM_SUBSCRIBE_REQUEST:
    case APP_TM_SUBSCRIBE_DONE:
        add_text(o, "item_name", m, tm_subscribe::item_name);
        add_text(o, "channel_path", m, tm_subscribe::channel_path);
        if (type == APP_TM_SUBSCRIBE_DONE) {
            o.add("handle_id", get<std::int64_t>(m, tm_subscribe::handle_id));
            o.add("subscription_id", get<std::int32_t>(m, tm_subscribe::subscription_id));
        }
        break;
    case APP_FILE_SUBSCRIBE_REQUEST:
    case APP_FILE_SUBSCRIBE_DONE:
        add_text(o, "file_name", m, file_subscribe::file_name);
        add_text(o, "path", m, file_subscribe::path);
        add_text(o, "channel_path", m, file_subscribe::channel_path);
        add_text(o, "extra", m, file_subscribe::extra);
        // The direction is a single byte, widened so that it is written as a number.
        o.add("transfer_direction", static_cast<std::int32_t>(m[file_subscribe::direction]));
        if (type == APP_FILE_SUBSCRIBE_DONE) {
            o.add("handle_id", get<std::int64_t>(m, file_subscribe::handle_id));
            o.add("transfer_id", get<std::int32_t>(m, file_subscribe::transfer_id));
        }
        break;
    // Replies and any other type get only the envelope fields.
    default:
        break;
    }
    return o;
}

} // namespace sim
