/*
 * Maps the agent protocol's message type codes to their enumerator names and back, using one table
 * that both lookups search front to back. `type_name` answers only for codes that appear in the
 * table. `parse_type` first tries the names exactly and then falls back to a plain decimal number,
 * so `ctl` can take a request type either way.
 */
#include "message_types.h"

#include <charconv>

namespace sim {

namespace {

// One row of the lookup table: a code and the spelling of its enumerator.
struct TypeName {
    std::int32_t type;
    const char *name;
};

// Holds each MsgType enumerator once. Codes the enum skips, such as 10, 11, 19 and 26, have no
// row, so `type_name` returns nullptr for them.
constexpr TypeName kTypes[] = {
    {APP_HANDLE_REQUEST, "APP_HANDLE_REQUEST"},
    {APP_HANDLE_RESPONSE, "APP_HANDLE_RESPONSE"},
    {APP_ACTION_QUEUE_DELETE_REQUEST, "APP_ACTION_QUEUE_DELETE_REQUEST"},
    {APP_SLOT3_QUEUE_DELETE_REQUEST, "APP_SLOT3_QUEUE_DELETE_REQUEST"},
    {APP_SLOT2_QUEUE_DELETE_REQUEST, "APP_SLOT2_QUEUE_DELETE_REQUEST"},
    {APP_REPLY_QUEUE_DELETE_REQUEST, "APP_REPLY_QUEUE_DELETE_REQUEST"},
    {APP_TM_POST_DATA_REQUEST, "APP_TM_POST_DATA_REQUEST"},
    {APP_TM_POST_ALARM_REQUEST, "APP_TM_POST_ALARM_REQUEST"},
    {APP_TM_POST_EVENT_REQUEST, "APP_TM_POST_EVENT_REQUEST"},
    {APP_TM_POST_RESPONSE, "APP_TM_POST_RESPONSE"},
    {APP_INFO_REQUEST, "APP_INFO_REQUEST"},
    {APP_INFO_RESPONSE, "APP_INFO_RESPONSE"},
    {APP_ACTION_REGISTRATION_REQUEST, "APP_ACTION_REGISTRATION_REQUEST"},
    {APP_ACTION_REGISTRATION_RESPONSE, "APP_ACTION_REGISTRATION_RESPONSE"},
    {APP_ACTION_UNREGISTRATION_REQUEST, "APP_ACTION_UNREGISTRATION_REQUEST"},
    {APP_ACTION_UNREGISTRATION_RESPONSE, "APP_ACTION_UNREGISTRATION_RESPONSE"},
    {APP_ACTION_EXECUTE_REQUEST, "APP_ACTION_EXECUTE_REQUEST"},
    {APP_TM_SUBSCRIBE_REQUEST, "APP_TM_SUBSCRIBE_REQUEST"},
    {APP_TM_SUBSCRIBE_RESPONSE, "APP_TM_SUBSCRIBE_RESPONSE"},
    {APP_TM_SUBSCRIBE_DONE, "APP_TM_SUBSCRIBE_DONE"},
    {APP_FILE_SUBSCRIBE_REQUEST, "APP_FILE_SUBSCRIBE_REQUEST"},
    {APP_FILE_SUBSCRIBE_RESPONSE, "APP_FILE_SUBSCRIBE_RESPONSE"},
    {APP_FILE_SUBSCRIBE_DONE, "APP_FILE_SUBSCRIBE_DONE"},
    {APP_RESTORE_FACTORY_REQUEST, "APP_RESTORE_FACTORY_REQUEST"},
    {APP_RESTORE_FACTORY_RESPONSE, "APP_RESTORE_FACTORY_RESPONSE"},
    {APP_STATUS_REQUEST, "APP_STATUS_REQUEST"},
    {APP_STATUS_RESPONSE, "APP_STATUS_RESPONSE"},
};

} // namespace

// Linear search, first match wins. For example, 29 gives "APP_STATUS_REQUEST" and 10 gives
// nullptr.
const char *type_name(std::int32_t type)
{
    for (const auto &t : kTypes)
        if (t.type == type)
            return t.name;
    return nullptr;
}

// Names are compared exactly and are case-sensitive. Any whole decimal int32 is also accepted,
// even one with no name: "29" gives 29, "-1" gives -1, and "29x", "" and out-of-range numbers give
// nullopt.
std::optional<std::int32_t> parse_type(std::string_view word)
{
    for (const auto &t : kTypes)
        if (word == t.name)
            return t.type;
    std::int32_t n = 0;
    auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), n);
    // `end` must reach the end of the word, so a valid number followed by trailing text is refused
    // rather than cut short.
    if (ec != std::errc() || end != word.data() + word.size() || word.empty())
        return std::nullopt;
    return n;
}

} // namespace sim
