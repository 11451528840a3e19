// Byte offsets of the agent protocol as the simulator reads and writes them.
//
// Kept apart from the client's record declarations on purpose: the simulator
// works on raw bytes at these offsets, so a client whose records drift from
// the protocol is caught by the simulator instead of agreeing with itself.
#pragma once

#include <array>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace sim {

inline constexpr const char *kAgentQueueName = "/duv_ovo_d";
inline constexpr long kAgentQueueMaxMsg = 10;
inline constexpr std::size_t kMsgSize = 2096;

using Msg = std::array<std::uint8_t, kMsgSize>;

// A fixed-width text field: offset and width in bytes.
struct Field {
    std::size_t off;
    std::size_t width;
};

namespace envelope {
inline constexpr std::size_t type = 0;        // int32
inline constexpr std::size_t result = 4;      // int32
inline constexpr Field reply_queue{8, 32};    // types 0 and 14
inline constexpr std::size_t client_id = 40;  // int64
} // namespace envelope

namespace handle_reply { // type 1: the agent's handle image starts at 48
inline constexpr std::size_t image = 48;
inline constexpr std::size_t image_size = 248;
inline constexpr std::size_t tag = 48;          // uint32
inline constexpr std::size_t handle_id = 256;   // int32
inline constexpr std::size_t handle_extra = 260; // int32
inline constexpr std::size_t agent_data = 264;  // 4 x int64
inline constexpr std::uint32_t kTag = 0x87654321u;
} // namespace handle_reply

namespace delete_notice { // types 2..5
inline constexpr std::size_t reserved = 360; // int32
}

namespace post { // types 6, 7, 8 and the reply 9
inline constexpr std::size_t handle_extra = 48; // int32
inline constexpr std::size_t handle_id = 52;    // int32
inline constexpr std::size_t priority = 56;     // int32
inline constexpr std::size_t status = 60;       // int32, reply only
inline constexpr std::size_t object = 64;
} // namespace post

namespace info_reply { // type 13
inline constexpr std::size_t values = 48; // 4 x int64
}

namespace action { // types 14, 16, 18
inline constexpr Field app_name{48, 32};
inline constexpr Field arguments{80, 264};
inline constexpr std::size_t callback = 344; // uint64
inline constexpr std::size_t reserved = 360; // int32
} // namespace action

namespace tm_subscribe { // types 20, 21, 22
inline constexpr Field item_name{48, 128};
inline constexpr Field channel_path{176, 128};
inline constexpr std::size_t handle_id = 304;       // int64, done notice
inline constexpr std::size_t error_number = 312;    // int32, reply
inline constexpr std::size_t subscription_id = 316; // int32
} // namespace tm_subscribe

namespace file_subscribe { // types 23, 24, 25
inline constexpr Field file_name{48, 128};
inline constexpr Field path{176, 256};
inline constexpr Field channel_path{432, 128};
inline constexpr Field extra{560, 128};
inline constexpr std::size_t direction = 688;    // uint8: 0 download, 1 upload
inline constexpr std::size_t handle_id = 696;    // int64, done notice
inline constexpr std::size_t transfer_id = 704;  // int32
inline constexpr std::size_t error_number = 708; // int32, reply
} // namespace file_subscribe

namespace status_reply { // type 30
inline constexpr Field text{48, 2048};
}

// Telemetry objects; offsets within the object.
namespace tm {
inline constexpr std::uint32_t kTag = 0x43218765u;
inline constexpr std::uint32_t kData = 1, kAlarm = 2, kEvent = 4;
inline constexpr std::size_t kDataSize = 712, kAlarmSize = 1160, kEventSize = 456;
inline constexpr std::size_t tag = 0;   // uint32
inline constexpr std::size_t kind = 4;  // uint32
inline constexpr Field name{8, 128};
inline constexpr Field description{136, 128};
inline constexpr std::size_t ts_sec = 392;   // int64
inline constexpr std::size_t ts_usec = 400;  // int32
inline constexpr std::size_t priority = 408; // int32
inline constexpr std::size_t severity = 412; // int32

// Data descriptor, 40 bytes: within the data object at 672, within an
// alarm's aux at 1120.
namespace desc {
inline constexpr std::size_t name_ref = 0;  // uint64
inline constexpr std::size_t datatype = 8;  // int32
inline constexpr std::size_t post_sec = 16; // int64
inline constexpr std::size_t post_usec = 24; // int32
inline constexpr std::size_t value = 32;    // double | int32 | address
} // namespace desc
inline constexpr std::int32_t kDouble = 0, kBool = 1, kString = 2;

namespace data {
inline constexpr Field text_value{416, 256};
inline constexpr std::size_t descriptor = 672;
} // namespace data

namespace alarm {
inline constexpr Field aux_name{416, 128};
inline constexpr Field aux_text{544, 256};
inline constexpr Field condition{800, 256};
inline constexpr std::size_t name_ref = 1056;
inline constexpr std::size_t description_ref = 1064;
inline constexpr std::size_t post_sec = 1080;      // int64
inline constexpr std::size_t post_usec = 1088;     // int32
inline constexpr std::size_t post_severity = 1096; // int32
inline constexpr std::size_t active = 1100;        // int32
inline constexpr std::size_t ack = 1104;           // int32
inline constexpr std::size_t aux_ref = 1112;       // uint64, 0 when none
inline constexpr std::size_t aux = 1120;           // data descriptor
} // namespace alarm

namespace event {
inline constexpr std::size_t post_sec = 432;      // int64
inline constexpr std::size_t post_usec = 440;     // int32
inline constexpr std::size_t post_severity = 448; // int32
} // namespace event
} // namespace tm

// Channel records, written in one piece.
namespace tm_record {
inline constexpr std::size_t size = 928;
inline constexpr std::size_t object = 216; // a whole 712-byte data object
} // namespace tm_record

namespace file_record {
inline constexpr std::size_t size = 608;
inline constexpr Field source_path{217, 391};
} // namespace file_record

static_assert(post::object + tm::kAlarmSize <= kMsgSize, "the largest post fits a message");
static_assert(tm_record::object + tm::kDataSize == tm_record::size);
static_assert(file_record::source_path.off + file_record::source_path.width == file_record::size);
// A record goes into the channel with one non-blocking write, which is whole
// or nothing only up to PIPE_BUF bytes.
static_assert(tm_record::size <= PIPE_BUF && file_record::size <= PIPE_BUF);
static_assert(action::arguments.off + action::arguments.width == action::callback);

// ---- Byte access ----

template <typename T>
T get(const std::uint8_t *buf, std::size_t off)
{
    T v;
    std::memcpy(&v, buf + off, sizeof v);
    return v;
}

template <typename T>
void put(std::uint8_t *buf, std::size_t off, T v)
{
    std::memcpy(buf + off, &v, sizeof v);
}

// A text field read without trusting its terminator.
struct Text {
    std::string value;       // up to the first NUL, at most the field width
    bool terminated = false; // a NUL was found inside the field
};

inline Text get_text(const std::uint8_t *buf, Field f)
{
    const char *p = reinterpret_cast<const char *>(buf + f.off);
    std::size_t n = strnlen(p, f.width);
    return {std::string(p, n), n < f.width};
}

// Clears the field and copies at most width - 1 bytes, always terminated.
inline void put_text(std::uint8_t *buf, Field f, std::string_view s)
{
    std::memset(buf + f.off, 0, f.width);
    std::memcpy(buf + f.off, s.data(), s.size() < f.width ? s.size() : f.width - 1);
}

} // namespace sim
