// The channel of one subscription or transfer: a FIFO in the channel
// directory through which the agent sends its one record after a long wait.
#pragma once

#include <cstddef>
#include <type_traits>

#include "agent/liveness.h"
#include "agent/wire.h"
#include "eka_common.h"

namespace eka {

// Owns the channel's path and descriptor. What it created is closed and
// removed on every path when it goes (the path only after a successful
// close, as the descriptor may still be in use otherwise).
class Channel {
public:
    Channel() = default;
    ~Channel() { remove(); }
    Channel(const Channel &) = delete;
    Channel &operator=(const Channel &) = delete;

    // Forms the path for an item or file name, number 0. A "/" in the name
    // becomes "_" in the path, so that a name such as "../../tmp/x" cannot
    // put the channel outside the channel directory; the name sent to the
    // agent stays as given. False when no path results.
    bool name_for(const char *name);

    // Makes the FIFO and opens it read-write (the client holds its own
    // writing end, so the agent closing its end cannot cut a record short).
    // 0, or the platform's result with errno explaining it; a FIFO that was
    // made but could not be opened is removed again.
    int create();

    // The path as formed: the whole buffer, zero beyond the text.
    const char *path() const { return path_; }
    // Copies the whole path buffer into a request's field.
    void copy_path_to(char (&field)[wire::kChannelPathBuf]) const;

    // Waits for one record with the caller's time-out (null: no limit): the
    // bytes read, EKA_CHANNEL_TIMEOUT, 0 after end of file, or negative on
    // failure. The record reads as all zero unless bytes arrived, and after
    // a failure.
    template <typename Record>
    int read(Record &record, const eka_timeval *timeout)
    {
        static_assert(std::is_trivially_copyable_v<Record>);
        return read(&record, sizeof record, timeout);
    }

    // The same, waiting for the record's first bytes in slices of at most
    // a second and ending with kAgentGone when the agent went away
    // meanwhile (the record then reads as all zero).
    template <typename Record>
    int read(Record &record, const eka_timeval *timeout, const Watch &watch)
    {
        static_assert(std::is_trivially_copyable_v<Record>);
        return read_watched(&record, sizeof record, timeout, watch);
    }

    // Closes the channel and removes its path; nothing when not open.
    void remove();

private:
    int read(void *record, std::size_t size, const eka_timeval *timeout);
    int read_watched(void *record, std::size_t size, const eka_timeval *timeout,
                     const Watch &watch);

    char path_[wire::kChannelPathBuf] = {};
    int fd_ = -1;
};

} // namespace eka
