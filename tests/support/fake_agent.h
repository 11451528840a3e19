// An in-process agent stand-in for library tests: a thread that owns the
// agent request queue "/duv_ovo_d", records every message it receives and
// answers through a scripted responder. Use it only inside the hermetic
// namespace that CTest gives each test.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/wire.h"

namespace testsupport {

class FakeAgent {
public:
    // Called on the agent thread for every message received (after it has
    // been recorded). The default responder is default_respond().
    using Responder = std::function<void(const eka_msg &request, FakeAgent &agent)>;

    // Values the default responder hands out.
    static constexpr int64_t kSlot0ClientId = 100;
    static constexpr int64_t kSlot1ClientId = 101;
    static constexpr int32_t kHandleId = 7;
    static constexpr int32_t kHandleExtra = 9;

    // Creates "/duv_ovo_d" (maxmsg 10, msgsize 2096) and starts the thread.
    explicit FakeAgent(Responder responder = nullptr);
    // Stops the thread and unlinks the queue.
    ~FakeAgent();
    FakeAgent(const FakeAgent &) = delete;
    FakeAgent &operator=(const FakeAgent &) = delete;

    void set_responder(Responder responder);

    // Answers: 0 -> 1 (ids above), 12 -> 13 (values 1..4), 27 -> 28,
    // 29 -> 30 (status text "agent ok", result 0), 6/7/8 -> 9 (status 0),
    // 14 -> 15 (result 0, client id kSlot1ClientId), 16 -> 17 (result 0).
    // Delete notices and done notices get no answer.
    void default_respond(const eka_msg &request);

    // Send a message to the client's slot 0 queue (the reply_queue of the
    // last handle request) or slot 1 queue (reply_queue of the last
    // registration), or to any queue by name.
    void reply_slot0(const eka_msg &msg);
    void reply_slot1(const eka_msg &msg);
    void send_to(const std::string &queue_name, const eka_msg &msg);

    // Write raw bytes into a channel (FIFO) the client named in a request.
    static bool write_channel(const std::string &path, const void *data, size_t len);

    // Messages received so far, in order.
    std::vector<eka_msg> received() const;
    // Those of one type, in order.
    std::vector<eka_msg> received_of(int32_t type) const;
    // Waits until at least count messages have arrived; false on time-out.
    bool wait_for(size_t count, int timeout_ms = 5000) const;

    std::string slot0_name() const;
    std::string slot1_name() const;

    // A message of the given type with every other byte zero.
    static eka_msg make(int32_t type);

private:
    void loop();

    int queue_ = -1;
    std::thread thread_;
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::vector<eka_msg> received_;
    Responder responder_;
    std::string slot0_, slot1_;
    bool stopping_ = false;
};

} // namespace testsupport
