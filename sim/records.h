// Builds the messages and channel records that the agent sends. Pure: no I/O.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "layout.h"

namespace sim {

using TmRecord = std::array<std::uint8_t, tm_record::size>;
using FileRecord = std::array<std::uint8_t, file_record::size>;

// What the agent hands a client that asks for a handle.
struct HandleGrant {
    std::int64_t client_id = -1;
    std::int32_t handle_id = 0;
    std::int32_t handle_extra = 0;
    std::int64_t agent_data[4] = {};
};

// The state of a data item as the cloud sees it.
struct ItemValue {
    std::int32_t datatype = 0; // tm::kDouble, kBool or kString
    double number = 0;
    bool flag = false;
    std::string text;
};

// A reply of `type`, every other byte zero.
Msg make_reply(std::int32_t type);

// APP_HANDLE_RESPONSE with the agent's handle image. The image bytes that
// the client must not read are filled with a pattern, not zeros.
Msg make_handle_reply(const HandleGrant &grant);

// APP_ACTION_EXECUTE_REQUEST; arguments longer than the field are cut.
Msg make_execute_request(std::string_view app_name, std::string_view arguments, std::uint64_t callback);

// The record that tells a subscriber the item's new state: a whole data
// object at 216, time-stamped `sec`/`usec`. Its address slots hold the
// agent's own (meaningless) addresses, as a real agent's would.
TmRecord make_tm_record(std::string_view item, const ItemValue &value, std::int64_t sec, std::int32_t usec);

// The record that ends a file transfer, naming where the file now is.
FileRecord make_file_record(std::string_view source_path);

// A value given on the control command line: type word and value word.
// "int" is stored as a double, as the client library does.
std::optional<ItemValue> parse_item_value(std::string_view type, std::string_view value);

// The value carried by a posted data object (`obj` at least 712 bytes).
ItemValue item_value_of(const std::uint8_t *obj);

} // namespace sim
