// Helpers shared by the fuzz targets: reading the input, the shell stand-in
// and the check that a run left nothing behind.
#pragma once

#include <cstddef>
#include <cstdint>

#include "eka_agent.h"
#include "support/agent.h"

namespace fuzz {

// Takes bytes from the front of the input; past its end it gives zeros.
class Input {
public:
    Input(const uint8_t *data, std::size_t size) : data_(data), size_(size) {}

    uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
    std::size_t left() const { return size_ - pos_; }
    const uint8_t *rest() const { return data_ + pos_; }
    // Up to n bytes; returns how many were taken.
    std::size_t take(std::size_t n, const uint8_t **out)
    {
        if (n > left())
            n = left();
        *out = data_ + pos_;
        pos_ += n;
        return n;
    }

private:
    const uint8_t *data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

// Adds the rest of the input to the script as replies, cut into whole
// messages, leaving room for `keep` more; always at least one reply, an
// empty one when nothing is left.
void add_replies(Script &script, Input &in, int keep = 0);

// While a target runs, system() does not start a shell: it only reads the
// command line and reports this status (outside a target it runs as usual).
struct Shell {
    static void enter(int status);
    static void leave();
};

// The handle that runs share, obtained from the well-behaved agent when no
// handle is held. Keeping it saves two exchanges per run; drain() after
// each run keeps one run's replies from reaching the next.
agent_handle *handle();
// Takes whatever waits in the handle's queues. Call it once the agent has
// settled.
void drain(const agent_handle *handle);

// The names of the client queues that a handle holds, taken before the
// handle is released.
struct QueueNames {
    char names[EKA_SLOT_COUNT][sizeof(queue_slot{}.name)];
    int count;
};
QueueNames queue_names(const agent_handle *handle);

// Each of these ends the process (a finding) when something is left:
// a queue that was held, or one of the process's naming (call it with no
// handle held);
void expect_released(const QueueNames &held);
// a channel of one of the item names;
void expect_no_channels(const char *const *names, std::size_t count);
// a file in the directory (a download's partial or temporary file).
void expect_empty_dir(const char *path);

// A directory for files of this process, removed at exit.
const char *scratch_dir();

} // namespace fuzz
