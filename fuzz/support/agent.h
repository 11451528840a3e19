// The agent side of the fuzz targets: a thread of this process that owns
// "/duv_ovo_d", takes every request the client sends and answers it. One
// request type at a time may be armed with a script (the fuzzed replies
// and channel record); every other request gets a well-behaved answer.
// Run the targets only in a private IPC and mount namespace
// (tests/hermetic.sh): the agent queue and /var/eka/sock are fixed names.
#pragma once

#include <cstddef>
#include <cstdint>

#include "agent/wire.h"

namespace fuzz {

// The replies and the channel record that answer one request.
struct Script {
    static constexpr int kMaxReplies = 4; // the action queue holds 5

    int32_t request_type = -1;
    int reply_count = 0;
    uint8_t replies[kMaxReplies][eka::wire::kMsgSize];
    std::size_t lengths[kMaxReplies];
    // Written whole into the request's channel before the first reply; a
    // well-behaved record when empty.
    uint8_t record[sizeof(eka::wire::tm_channel_record)];
    std::size_t record_length = 0;
    // Execute requests carry the callback of the registration they answer,
    // as a faithful agent hands it back.
    bool return_callback = false;

    // Appends one reply of up to a message's size; false when full.
    bool add_reply(const void *bytes, std::size_t length);
    bool add_reply(const eka_msg &msg) { return add_reply(&msg, sizeof msg); }
    void set_record(const void *bytes, std::size_t length);
};

class Agent {
public:
    // Creates "/duv_ovo_d" and starts the thread on first use. Ends the
    // process when the queue exists already: that is some other agent.
    static Agent &get();

    // The next request of script.request_type is answered with the script.
    void arm(const Script &script);
    // Returns once every request sent so far has been handled, scripts
    // included; disarms a script that no request took.
    void settle();
    // Answer a registration with an invocation of the registered name as
    // well (the command line runs action subscriptions to the end).
    void set_invoke_on_register(bool on);

    // A message of the given type with every other byte zero.
    static eka_msg make(int32_t type);

private:
    Agent();
    void loop();
    void answer(const eka_msg &request);
    void play(const eka_msg &request, const Script &script);
    void write_channel(const eka_msg &request, const void *record, std::size_t length);
    void write_default_record(const eka_msg &request);
    const char *reply_queue_for(const eka_msg &request) const;

    int queue_ = -1;
};

// Sends bytes whole to the named queue without blocking; false when the
// queue is missing or full.
bool send_to(const char *queue_name, const void *bytes, std::size_t length);

} // namespace fuzz
