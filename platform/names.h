// The names of client queues and channels, in one place: how they are
// written and how a listing's entry is read back. A name carries the
// creating process's parent id, its own id and a number, each in lower-case
// hexadecimal: "/voza_<s|a|d|f>_<ppid>_<pid>_<n>" for a queue and
// "<dir>/<name>-<ppid>-<pid>-<n>" for a channel.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

namespace eka::names {

// The ids written into a name.
struct Ids {
    uint32_t ppid;
    uint32_t pid;
    uint32_t number;
};

// Writes the queue name of slot (0 to 3) into buf, at most len - 1 bytes
// with the terminator, as eka_get_q_name does. False for another slot or a
// buffer shorter than 2 bytes; buf is then untouched.
bool format_queue(char *buf, std::size_t len, uint32_t slot, const Ids &ids);

// Writes "/<dir>/<name>-<ppid>-<pid>-<n>" into buf, cleared first, at most
// len - 1 bytes with the terminator, as eka_get_channel_name does (len > 0).
void format_channel(char *buf, std::size_t len, const char *dir, const char *name,
                    const Ids &ids);

// The creating process's id in the entry of /dev/mqueue (no leading "/"),
// or 0 when the entry is not a client queue's name. The last number may be
// cut short or missing where a name reached its length limit.
pid_t queue_creator(const char *entry);

// The creating process's id in the entry of the channel directory, read
// from the end (the channel's own name may contain '-'), or 0 when the
// entry is not a channel's name.
pid_t channel_creator(const char *entry);

} // namespace eka::names
