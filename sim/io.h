// The simulator's contact with the system: queues, channels, files, log.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "layout.h"

namespace sim {

// Writes one line to the simulator's log (standard error), prefixed with
// the program's name.
void log_line(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// Monotonic milliseconds, for timers.
std::int64_t now_ms();

// Sends one message to a client queue opened by name. Never blocks: a full
// or missing queue is an error that the caller logs.
bool send_to_queue(const std::string &queue, const Msg &msg, std::string *err);

// Writes one record into a client's channel in one piece. Only an existing
// FIFO that someone holds open for reading is written; any other path the
// client may have named is refused.
bool write_channel(const std::string &path, const std::uint8_t *data, std::size_t size, std::string *err);

// Copies a regular file; the destination appears whole (written beside it
// and renamed into place).
bool copy_file(const std::string &from, const std::string &to, std::string *err);

// mkdir -p.
bool make_dirs(const std::string &path, std::string *err);

// Whole-word integer parsing (decimal, or hexadecimal with 0x).
std::optional<std::int64_t> parse_int(std::string_view word);
std::optional<std::uint64_t> parse_uint(std::string_view word);
std::optional<double> parse_seconds(std::string_view word);

} // namespace sim
