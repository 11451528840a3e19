// Turns received messages into journal objects. Pure: no I/O.
#pragma once

#include <cstddef>
#include <cstdint>

#include "json.h"
#include "layout.h"

namespace sim {

// The journal object of a received message: the type's name, its number,
// the client id and the fields of that type. `size` is the number of bytes
// that arrived (the rest of `msg` reads as zero).
JsonObject describe_message(const Msg &msg, std::size_t size);

// A telemetry object of any kind; `obj` must have room for the largest kind.
JsonObject describe_tm_object(const std::uint8_t *obj);

// Reads the value of a data descriptor (`desc`) as JSON under "value";
// string values come from `text`.
void describe_data_value(JsonObject &out, const std::uint8_t *desc, const Text &text);

// The name of a data type code ("double", "bool", "string"), or nullptr.
const char *datatype_name(std::int32_t datatype);

} // namespace sim
