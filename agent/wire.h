// Wire records shared with the agent: protocol messages, the handle image,
// telemetry objects and channel records. Every layout here is protocol:
// offsets and sizes are fixed to the byte and pinned below.
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "eka_agent.h"

namespace eka::wire {

inline constexpr const char *kAgentQueueName = "/duv_ovo_d";
inline constexpr const char *kChannelDir = "/var/eka/sock";
// Equals sizeof(eka_msg), pinned below: 4 + 4 + 32 + 8 header bytes plus the 2048-byte body gives
// 2096.
inline constexpr std::size_t kMsgSize = 2096;
inline constexpr long kAgentQueueMaxMsg = 10;
inline constexpr long kReplyQueueMaxMsg = 10;
inline constexpr long kActionQueueMaxMsg = 5;
inline constexpr std::size_t kQueueNameBuf = 31;    // eka_get_q_name buffer
inline constexpr std::size_t kChannelPathBuf = 128; // eka_get_channel_name buffer
inline constexpr uint32_t kClientQueueMode = 0600;  // the client's own queues
// The process umask may clear bits from this mode; for example, a umask of 022 leaves 0640.
inline constexpr uint32_t kChannelMode = 0660;      // channels, before the umask

// The values are wire numbers and have gaps (10, 11, 19, 26). The four delete notices are not
// numbered in slot order, which is why kDeleteTypeBySlot below maps slot 0 to 5, 1 to 2, 2 to 4
// and 3 to 3.
enum MsgType : int32_t {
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

// Delete notice type per slot index 0..3.
inline constexpr int32_t kDeleteTypeBySlot[EKA_SLOT_COUNT] = {
    APP_REPLY_QUEUE_DELETE_REQUEST, APP_ACTION_QUEUE_DELETE_REQUEST,
    APP_SLOT2_QUEUE_DELETE_REQUEST, APP_SLOT3_QUEUE_DELETE_REQUEST};

// ---- Telemetry objects ----

struct eka_tm_data_desc {
    // Carries an address as a 64-bit value; take_record points it at the caller's own name.
    uint64_t name_ref; // address of the owning object's name
    // Selects which member of value is meaningful; take_record gives an address only for
    // EKA_TM_STRING.
    int32_t datatype;
    // Explicit padding keeps post_sec at offset 16 and value at 32, so the layout does not rest on
    // compiler padding.
    int32_t pad0;
    int64_t post_sec;
    int32_t post_usec;
    int32_t pad1;
    // Eight bytes at offset 32. A flag writes only the first four, so the other four keep whatever
    // they held before.
    union {
        double number;    // EKA_TM_DOUBLE
        int32_t flag;     // EKA_TM_BOOL: first four bytes only
        uint64_t address; // EKA_TM_STRING: address of text_value
    } value;
};

} // namespace eka::wire

// Common header of every telemetry object (bytes 0..415).
struct eka_tm_object {
    // Both eka_tm_post and eka_tm_subscribe compare this with EKA_TM_OBJECT_TAG before using the
    // object.
    uint32_t tag;
    // Chooses the full struct (data, alarm or event) that the object is cast to, and so how many
    // bytes are posted.
    uint32_t kind;
    char name[128];
    char description[128];
    char reserved[128];
    int64_t ts_sec;
    int32_t ts_usec;
    // Pads the 4-byte ts_usec at 400 so that priority lands at 408.
    int32_t pad0;
    // Sent in the post message body rather than inside the object's descriptor.
    int32_t priority;
    // Copied into post_severity for alarms and events; data objects have no such field.
    int32_t severity;
};

namespace eka::wire {

// 416 header bytes, 256 text bytes and a 40-byte descriptor give 712.
struct eka_tm_data {
    eka_tm_object hdr;
    // When the datatype is string, desc.value.address points here.
    char text_value[256];
    eka_tm_data_desc desc;
};

// The header and three text fields take 416 + 128 + 256 + 256 = 1056 bytes, and the 104-byte
// descriptor ends at 1160.
struct eka_tm_alarm {
    eka_tm_object hdr;
    char aux_name[128];
    char aux_text[256];
    char condition[256];
    // alarm descriptor (eka_tm_alarm_desc), bytes 1056..1159
    uint64_t name_ref;
    uint64_t description_ref;
    uint64_t spare;
    int64_t post_sec;
    int32_t post_usec;
    int32_t pad0;
    int32_t post_severity;
    int32_t active;
    int32_t ack;
    int32_t pad1;
    // Holds a 64-bit address, as name_ref does; zero means there is none.
    uint64_t aux_ref; // 0, or the address of aux
    eka_tm_data_desc aux;
};

// The header and a 40-byte descriptor give 456 bytes, the smallest post.
struct eka_tm_event {
    eka_tm_object hdr;
    // event descriptor (eka_tm_event_desc), bytes 416..455
    uint64_t name_ref;
    uint64_t description_ref;
    int64_t post_sec;
    int32_t post_usec;
    int32_t pad0;
    int32_t post_severity;
    int32_t pad1;
};

// eka_tm_post uses these as copy lengths. Each is tied to its struct size by the asserts below, so
// a field change fails the build instead of shifting the wire bytes.
inline constexpr std::size_t kDataSize = 712;
inline constexpr std::size_t kAlarmSize = 1160;
inline constexpr std::size_t kEventSize = 456;

// ---- Protocol message ----

// Body of types 14, 16, 18 (registration, unregistration, execute).
struct body_action {
    char app_name[32];
    char arguments[264];
    // A 64-bit value at message byte 344.
    uint64_t callback;
    uint8_t pad0[8];
    int32_t reserved;
};

// Body of the queue delete notices 2..5.
struct body_delete {
    // 312 pad bytes put reserved at message byte 48 + 312 = 360, the same byte as body_action's
    // reserved (32 + 264 + 8 + 8 = 312).
    uint8_t pad0[312];
    int32_t reserved;
};

// Body of the post requests 6, 7, 8 and the post response 9.
struct body_post {
    // handle_extra comes before handle_id here, the reverse of their order in agent_handle (208,
    // then 212).
    int32_t handle_extra;
    int32_t handle_id;
    int32_t priority;
    // The agent fills this in the response; map_post_status turns it into a result code.
    int32_t status; // response only
    // Sized for the largest object, the alarm; data and event posts fill only a prefix.
    uint8_t object[kAlarmSize];
};

// Body of types 20, 21, 22.
struct body_tm_subscribe {
    char item_name[128];
    char channel_path[128];
    // Starts at body offset 256, already 8-aligned, so no pad is needed: message byte 304.
    int64_t handle_id; // done notice
    int32_t error_number;
    int32_t subscription_id;
};

// Body of types 23, 24, 25.
struct body_file_subscribe {
    char file_name[128];
    char path[256];
    char channel_path[128];
    char extra[128];
    // Holds one of kDirectionDownload or kDirectionUpload below.
    uint8_t transfer_direction; // 0 download, 1 upload
    uint8_t pad0[7];
    int64_t handle_id; // done notice
    int32_t transfer_id;
    int32_t error_number;
};

inline constexpr uint8_t kDirectionDownload = 0;
inline constexpr uint8_t kDirectionUpload = 1;

} // namespace eka::wire

// A 48-byte header followed by one 2048-byte body; msg_type decides which union member is read.
struct eka_msg {
    int32_t msg_type;
    int32_t result;
    char reply_queue[32];
    int64_t client_id;
    union {
        // Fixes the union at 2048 bytes; every other member must fit inside it, the largest post
        // ending at 1224.
        uint8_t raw[2048];
        agent_handle handle;     // type 1: the agent's handle image
        int64_t info[4];         // type 13
        char status_text[2048];  // type 30
        eka::wire::body_delete del;
        eka::wire::body_post post;
        eka::wire::body_action action;
        eka::wire::body_tm_subscribe tm_sub;
        eka::wire::body_file_subscribe file_sub;
    } body;
};

namespace eka::wire {

// ---- Channel records ----

struct tm_channel_record {
    // The object starts right after these 216 bytes: 216 + 712 = 928.
    uint8_t head[216]; // not read by the client
    eka_tm_data object;
};

struct file_channel_record {
    uint8_t head[217];
    // Starts at the odd offset 217, which is fine for chars; 217 + 391 = 608. A reader must bound
    // its length by the field, not by a terminator.
    char source_path[391]; // may arrive unterminated
};

// ---- Layout checks ----

template <typename T>
inline constexpr bool kPlainRecord = std::is_standard_layout_v<T> && std::is_trivially_copyable_v<T>;

// Standard layout keeps offsetof meaningful and trivial copyability allows memcpy; both properties
// are required of every record that crosses the wire.
static_assert(kPlainRecord<queue_slot> && sizeof(queue_slot) == 48);
static_assert(offsetof(queue_slot, queue) == 0);
static_assert(offsetof(queue_slot, client_id) == 8);
static_assert(offsetof(queue_slot, name) == 16);

// Two 8-byte fields, four 48-byte slots (16 + 4 × 48 = 208), two ints and 32 bytes of agent_data
// give 248.
static_assert(kPlainRecord<agent_handle> && sizeof(agent_handle) == 248);
static_assert(offsetof(agent_handle, tag) == 0);
static_assert(offsetof(agent_handle, agent_queue) == 8);
static_assert(offsetof(agent_handle, slots) == 16);
// Slot k begins at 16 + 48 × k.
static_assert(offsetof(agent_handle, slots[1]) == 64);
static_assert(offsetof(agent_handle, slots[2]) == 112);
static_assert(offsetof(agent_handle, slots[3]) == 160);
static_assert(offsetof(agent_handle, handle_id) == 208);
static_assert(offsetof(agent_handle, handle_extra) == 212);
static_assert(offsetof(agent_handle, agent_data) == 216);

static_assert(kPlainRecord<eka_tm_object> && sizeof(eka_tm_object) == 416);
static_assert(offsetof(eka_tm_object, tag) == 0);
static_assert(offsetof(eka_tm_object, kind) == 4);
static_assert(offsetof(eka_tm_object, name) == 8);
static_assert(offsetof(eka_tm_object, description) == 136);
static_assert(offsetof(eka_tm_object, reserved) == 264);
static_assert(offsetof(eka_tm_object, ts_sec) == 392);
static_assert(offsetof(eka_tm_object, ts_usec) == 400);
static_assert(offsetof(eka_tm_object, priority) == 408);
static_assert(offsetof(eka_tm_object, severity) == 412);

static_assert(kPlainRecord<eka_tm_data_desc> && sizeof(eka_tm_data_desc) == 40);
static_assert(offsetof(eka_tm_data_desc, name_ref) == 0);
static_assert(offsetof(eka_tm_data_desc, datatype) == 8);
static_assert(offsetof(eka_tm_data_desc, post_sec) == 16);
static_assert(offsetof(eka_tm_data_desc, post_usec) == 24);
static_assert(offsetof(eka_tm_data_desc, value) == 32);

static_assert(kPlainRecord<eka_tm_data> && sizeof(eka_tm_data) == kDataSize);
static_assert(offsetof(eka_tm_data, text_value) == 416);
static_assert(offsetof(eka_tm_data, desc) == 672);
static_assert(offsetof(eka_tm_data, desc.name_ref) == 672);
static_assert(offsetof(eka_tm_data, desc.datatype) == 680);
static_assert(offsetof(eka_tm_data, desc.post_sec) == 688);
static_assert(offsetof(eka_tm_data, desc.post_usec) == 696);
static_assert(offsetof(eka_tm_data, desc.value) == 704);

static_assert(kPlainRecord<eka_tm_alarm> && sizeof(eka_tm_alarm) == kAlarmSize);
static_assert(offsetof(eka_tm_alarm, aux_name) == 416);
static_assert(offsetof(eka_tm_alarm, aux_text) == 544);
static_assert(offsetof(eka_tm_alarm, condition) == 800);
static_assert(offsetof(eka_tm_alarm, name_ref) == 1056);
static_assert(offsetof(eka_tm_alarm, description_ref) == 1064);
static_assert(offsetof(eka_tm_alarm, spare) == 1072);
static_assert(offsetof(eka_tm_alarm, post_sec) == 1080);
static_assert(offsetof(eka_tm_alarm, post_usec) == 1088);
static_assert(offsetof(eka_tm_alarm, post_severity) == 1096);
static_assert(offsetof(eka_tm_alarm, active) == 1100);
static_assert(offsetof(eka_tm_alarm, ack) == 1104);
static_assert(offsetof(eka_tm_alarm, aux_ref) == 1112);
static_assert(offsetof(eka_tm_alarm, aux) == 1120);

static_assert(kPlainRecord<eka_tm_event> && sizeof(eka_tm_event) == kEventSize);
static_assert(offsetof(eka_tm_event, name_ref) == 416);
static_assert(offsetof(eka_tm_event, description_ref) == 424);
static_assert(offsetof(eka_tm_event, post_sec) == 432);
static_assert(offsetof(eka_tm_event, post_usec) == 440);
static_assert(offsetof(eka_tm_event, post_severity) == 448);

// Any size change here also moves kMsgSize, which the queues use as their message size.
static_assert(kPlainRecord<eka_msg> && sizeof(eka_msg) == kMsgSize);
static_assert(offsetof(eka_msg, msg_type) == 0);
static_assert(offsetof(eka_msg, result) == 4);
static_assert(offsetof(eka_msg, reply_queue) == 8);
static_assert(offsetof(eka_msg, client_id) == 40);
static_assert(offsetof(eka_msg, body) == 48);
// type 1
static_assert(offsetof(eka_msg, body.handle.tag) == 48);
static_assert(offsetof(eka_msg, body.handle.handle_id) == 256);
static_assert(offsetof(eka_msg, body.handle.handle_extra) == 260);
static_assert(offsetof(eka_msg, body.handle.agent_data) == 264);
// types 2..5
static_assert(offsetof(eka_msg, body.del.reserved) == 360);
// types 6..9
static_assert(offsetof(eka_msg, body.post.handle_extra) == 48);
static_assert(offsetof(eka_msg, body.post.handle_id) == 52);
static_assert(offsetof(eka_msg, body.post.priority) == 56);
static_assert(offsetof(eka_msg, body.post.status) == 60);
static_assert(offsetof(eka_msg, body.post.object) == 64);
// 1224 bytes from offset 64, the last at 1223, well inside the 2096-byte message.
static_assert(64 + kAlarmSize - 1 == 1223); // the largest post ends at byte 1223
// type 13
static_assert(offsetof(eka_msg, body.info) == 48);
// types 14, 16, 18
static_assert(offsetof(eka_msg, body.action.app_name) == 48);
static_assert(offsetof(eka_msg, body.action.arguments) == 80);
static_assert(offsetof(eka_msg, body.action.callback) == 344);
static_assert(offsetof(eka_msg, body.action.reserved) == 360);
// types 20..22
static_assert(offsetof(eka_msg, body.tm_sub.item_name) == 48);
// 48 + 128 = 176, then 176 + 128 = 304 for handle_id.
static_assert(offsetof(eka_msg, body.tm_sub.channel_path) == 176);
static_assert(offsetof(eka_msg, body.tm_sub.handle_id) == 304);
static_assert(offsetof(eka_msg, body.tm_sub.error_number) == 312);
static_assert(offsetof(eka_msg, body.tm_sub.subscription_id) == 316);
// types 23..25
static_assert(offsetof(eka_msg, body.file_sub.file_name) == 48);
static_assert(offsetof(eka_msg, body.file_sub.path) == 176);
static_assert(offsetof(eka_msg, body.file_sub.channel_path) == 432);
static_assert(offsetof(eka_msg, body.file_sub.extra) == 560);
// 560 + 128 = 688; seven pad bytes then bring handle_id to the 8-aligned byte 696.
static_assert(offsetof(eka_msg, body.file_sub.transfer_direction) == 688);
static_assert(offsetof(eka_msg, body.file_sub.handle_id) == 696);
static_assert(offsetof(eka_msg, body.file_sub.transfer_id) == 704);
static_assert(offsetof(eka_msg, body.file_sub.error_number) == 708);
// type 30
static_assert(offsetof(eka_msg, body.status_text) == 48);

// The record begins with a 216-byte head, so object starts at 216 and takes the remaining 712
// bytes.
static_assert(kPlainRecord<tm_channel_record> && sizeof(tm_channel_record) == 928);
static_assert(offsetof(tm_channel_record, object) == 216);
static_assert(kPlainRecord<file_channel_record> && sizeof(file_channel_record) == 608);
static_assert(offsetof(file_channel_record, source_path) == 217);
// The agent writes a record with one write: up to PIPE_BUF bytes go into a
// FIFO whole or not at all, also without blocking, so no record arrives cut.
static_assert(sizeof(tm_channel_record) <= PIPE_BUF && sizeof(file_channel_record) <= PIPE_BUF);

} // namespace eka::wire
