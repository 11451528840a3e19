// Message type codes of the agent protocol and their names.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace sim {

enum MsgType : std::int32_t {
    APP_HANDLE_REQUEST = 0,
    APP_HANDLE_RESPONSE = 1,
    APP_ACTION_QUEUE_DELETE_REQUEST = 2,
    APP_SLOT3_QUEUE_DELETE_REQUEST = 3,
    APP_SLOT2_QUEUE_DELETE_REQUEST = 4,
    APP_REPLY_QUEUE_DELETE_REQUEST = 5,
    APP_TM_POST_DATA_REQUEST = 6,
    APP_TM_POST_ALARM_REQUEST = 7,
    APP_TM_POST_EVENT_REQUEST = 8,
    APP_TM_POST_RESPONSE = 9,
    APP_INFO_REQUEST = 12,
    APP_INFO_RESPONSE = 13,
    APP_ACTION_REGISTRATION_REQUEST = 14,
    APP_ACTION_REGISTRATION_RESPONSE = 15,
    APP_ACTION_UNREGISTRATION_REQUEST = 16,
    APP_ACTION_UNREGISTRATION_RESPONSE = 17,
    APP_ACTION_EXECUTE_REQUEST = 18,
    APP_TM_SUBSCRIBE_REQUEST = 20,
    APP_TM_SUBSCRIBE_RESPONSE = 21,
    APP_TM_SUBSCRIBE_DONE = 22,
    APP_FILE_SUBSCRIBE_REQUEST = 23,
    APP_FILE_SUBSCRIBE_RESPONSE = 24,
    APP_FILE_SUBSCRIBE_DONE = 25,
    APP_RESTORE_FACTORY_REQUEST = 27,
    APP_RESTORE_FACTORY_RESPONSE = 28,
    APP_STATUS_REQUEST = 29,
    APP_STATUS_RESPONSE = 30,
};

// The name of a known type, or nullptr.
const char *type_name(std::int32_t type);

// A type given as its number ("29") or its name ("APP_STATUS_REQUEST").
std::optional<std::int32_t> parse_type(std::string_view word);

} // namespace sim
