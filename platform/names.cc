// Writing and reading back the names of client queues and channels. The
// sweep of leftovers trusts a name only as far as this reading goes, so
// anything that is not exactly our naming reads as "not ours" (id 0).
#include "platform/names.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <unistd.h>

#include "eka_platform.h"
#include "platform/diagnostic.h"

namespace {

// Name prefix of each client queue slot.
constexpr std::string_view kQueuePrefix[] = {"voza_s", "voza_a", "voza_d", "voza_f"};
constexpr uint32_t kQueueSlots = sizeof kQueuePrefix / sizeof kQueuePrefix[0];
// "voza_" and the slot letter: every prefix has this shape.
constexpr std::size_t kPrefixLen = 6;
static_assert(kQueuePrefix[0].size() == kPrefixLen && kQueuePrefix[3].size() == kPrefixLen);
// A 32-bit number in hexadecimal.
constexpr std::size_t kMaxDigits = 8;

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Reads lower-case hexadecimal digits at s, at least one and at most eight;
// the position after them, or null.
const char *scan_hex(const char *s, uint32_t &value)
{
    value = 0;
    const char *start = s;
    while (is_hex(*s) && static_cast<std::size_t>(s - start) < kMaxDigits) {
        value = value * 16 + static_cast<uint32_t>(*s <= '9' ? *s - '0' : *s - 'a' + 10);
        ++s;
    }
    return s == start ? nullptr : s;
}

pid_t as_pid(uint32_t value)
{
    return value > 0 && value <= static_cast<uint32_t>(INT_MAX) ? static_cast<pid_t>(value) : 0;
}

eka::names::Ids own_ids(int32_t number)
{
    return {static_cast<uint32_t>(getppid()), static_cast<uint32_t>(getpid()),
            static_cast<uint32_t>(number)};
}

} // namespace

namespace eka::names {

bool format_queue(char *buf, std::size_t len, uint32_t slot, const Ids &ids)
{
    if (slot >= kQueueSlots || buf == nullptr || len < 2)
        return false;
    std::snprintf(buf, len - 1, "/%s_%x_%x_%x", kQueuePrefix[slot].data(),
                  static_cast<unsigned>(ids.ppid), static_cast<unsigned>(ids.pid),
                  static_cast<unsigned>(ids.number));
    return true;
}

void format_channel(char *buf, std::size_t len, const char *dir, const char *name, const Ids &ids)
{
    std::memset(buf, 0, len);
    std::snprintf(buf, len - 1, "/%s/%s-%x-%x-%x", dir, name, static_cast<unsigned>(ids.ppid),
                  static_cast<unsigned>(ids.pid), static_cast<unsigned>(ids.number));
}

pid_t queue_creator(const char *entry)
{
    // Compared here rather than by strncmp: this runs on every handle, and a
    // C library function first called costs a symbol lookup.
    bool ours = false;
    for (const std::string_view prefix : kQueuePrefix) {
        std::size_t i = 0;
        while (i < prefix.size() && entry[i] == prefix[i])
            ++i;
        ours = ours || i == prefix.size();
    }
    if (!ours || entry[kPrefixLen] != '_')
        return 0;
    Ids ids{};
    const char *s = scan_hex(entry + kPrefixLen + 1, ids.ppid);
    if (s == nullptr || *s != '_' || (s = scan_hex(s + 1, ids.pid)) == nullptr || *s != '_')
        return 0;
    ++s;
    if (*s != '\0' && ((s = scan_hex(s, ids.number)) == nullptr || *s != '\0'))
        return 0;
    return as_pid(ids.pid);
}

pid_t channel_creator(const char *entry)
{
    std::size_t end = std::strlen(entry);
    uint32_t fields[3] = {};
    for (int i = 2; i >= 0; --i) {
        std::size_t start = end;
        while (start > 0 && is_hex(entry[start - 1]))
            --start;
        if (start == end || end - start > kMaxDigits || start == 0 || entry[start - 1] != '-')
            return 0;
        char digits[kMaxDigits + 1] = {};
        std::memcpy(digits, entry + start, end - start);
        scan_hex(digits, fields[i]);
        end = start - 1;
    }
    return as_pid(fields[1]);
}

} // namespace eka::names

extern "C" {

char *eka_get_q_name(char *buf, uint64_t len, uint32_t slot, int32_t number)
{
    if (slot >= kQueueSlots) {
        eka::diagnostic::line("Error: invalid msg queue prefix");
        return nullptr;
    }
    // The name is cut to len - 2 characters; a buffer shorter than 2 bytes
    // cannot hold any name.
    if (!eka::names::format_queue(buf, static_cast<std::size_t>(len), slot, own_ids(number)))
        return nullptr;
    return buf;
}

char *eka_get_channel_name(char *buf, uint64_t len, const char *dir, int32_t number,
                           const char *name)
{
    if (buf == nullptr || name == nullptr || dir == nullptr || len == 0)
        return nullptr;
    eka::names::format_channel(buf, static_cast<std::size_t>(len), dir, name, own_ids(number));
    return buf;
}

} // extern "C"
