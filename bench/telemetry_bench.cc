// Posting a data item to the agent, against the floor set by the queues
// themselves: a raw 2096-byte request/reply over the same two queues.
//
// Run it inside its own IPC namespace so that "/duv_ovo_d" is private:
//   tests/hermetic.sh build/bench/telemetry_bench
//
// The post waits in slices and looks at the agent's queue between them; a
// reply within the slice must cost no more than the round trip itself. The
// check: the post stays within kMaxPostRatio of the raw round trip measured
// in the same run, or the program exits with status 1.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mqueue.h>
#include <thread>
#include <vector>

#include "agent/wire.h"
#include "eka_agent.h"

namespace {

using namespace eka::wire;

constexpr int32_t kPingType = 100; // not a protocol type: the raw round trip
constexpr int32_t kStopType = -1;
constexpr double kMaxPostRatio = 1.1;

// A minimal agent: owns the request queue, hands out a handle, answers
// every post with an acceptance and every ping with a reply of the same
// size on the client's reply queue.
class AgentPeer {
public:
    AgentPeer()
    {
        mq_attr attr{};
        attr.mq_maxmsg = kAgentQueueMaxMsg;
        attr.mq_msgsize = kMsgSize;
        mq_unlink(kAgentQueueName);
        queue_ = mq_open(kAgentQueueName, O_RDWR | O_CREAT | O_EXCL, 0600, &attr);
        if (queue_ >= 0)
            thread_ = std::thread([this] { serve(); });
    }
    ~AgentPeer()
    {
        if (queue_ < 0)
            return;
        eka_msg stop;
        std::memset(&stop, 0, sizeof stop);
        stop.msg_type = kStopType;
        mq_send(queue_, reinterpret_cast<const char *>(&stop), sizeof stop, 0);
        thread_.join();
        if (reply_ >= 0)
            mq_close(reply_);
        mq_close(queue_);
        mq_unlink(kAgentQueueName);
    }
    bool ok() const { return queue_ >= 0; }

private:
    void serve()
    {
        eka_msg m;
        for (;;) {
            if (mq_receive(queue_, reinterpret_cast<char *>(&m), sizeof m, nullptr) < 0)
                continue;
            switch (m.msg_type) {
            case kStopType:
                return;
            case APP_HANDLE_REQUEST:
                if (reply_ >= 0)
                    mq_close(reply_);
                reply_ = mq_open(m.reply_queue, O_WRONLY);
                m.msg_type = APP_HANDLE_RESPONSE;
                m.client_id = 1;
                m.body.handle.tag = EKA_AGENT_HANDLE_TAG;
                m.body.handle.handle_id = 1;
                m.body.handle.handle_extra = 1;
                break;
            case APP_TM_POST_DATA_REQUEST:
            case APP_TM_POST_ALARM_REQUEST:
            case APP_TM_POST_EVENT_REQUEST:
                m.msg_type = APP_TM_POST_RESPONSE;
                m.body.post.status = 0;
                break;
            case kPingType:
                break;
            default: // delete notices: no answer
                continue;
            }
            mq_send(reply_, reinterpret_cast<const char *>(&m), sizeof m, 0);
        }
    }

    mqd_t queue_ = -1;
    mqd_t reply_ = -1;
    std::thread thread_;
};

// One peer and one handle for every benchmark of the run, so that both
// measure the same two endpoints.
struct Endpoints {
    AgentPeer peer;
    agent_handle *handle = nullptr;
    Endpoints()
    {
        if (peer.ok())
            handle = eka_gethandle();
    }
    ~Endpoints()
    {
        if (handle)
            eka_delete_handle(handle);
    }
};

Endpoints &endpoints()
{
    static Endpoints e;
    return e;
}

void BM_RawQueuePingPong(benchmark::State &state)
{
    agent_handle *h = endpoints().handle;
    if (h == nullptr) {
        state.SkipWithError("no agent endpoint (run under tests/hermetic.sh)");
        return;
    }
    const auto agent = static_cast<mqd_t>(h->agent_queue);
    const auto reply = static_cast<mqd_t>(h->slots[EKA_SLOT_REPLY].queue);
    eka_msg m;
    std::memset(&m, 0, sizeof m);
    m.msg_type = kPingType;
    for (auto _ : state) {
        if (mq_send(agent, reinterpret_cast<const char *>(&m), sizeof m, 0) != 0 ||
            mq_receive(reply, reinterpret_cast<char *>(&m), sizeof m, nullptr) !=
                static_cast<ssize_t>(sizeof m)) {
            state.SkipWithError("queue round trip failed");
            return;
        }
        benchmark::DoNotOptimize(m);
    }
}


void BM_TmPostData(benchmark::State &state)
{
    agent_handle *h = endpoints().handle;
    if (h == nullptr) {
        state.SkipWithError("no agent endpoint (run under tests/hermetic.sh)");
        return;
    }
    eka_tm_object *obj = eka_tm_create("data-tm", "temperature");
    eka_tm_setvalue_double(obj, "data", 21.5);
    for (auto _ : state) {
        if (eka_tm_post(h, obj, 0, nullptr) != EKA_OK) {
            state.SkipWithError("post failed");
            break;
        }
    }
    eka_tm_destroy(obj);
}
// The two run in alternating rounds; each round's post is set against the
// round trip measured just before it, and the median of those ratios is
// judged: on a shared machine, load comes in bursts that would otherwise
// fall on one of the two only.
constexpr int kRounds = 9;
constexpr double kRoundSeconds = 0.3;

// Keeps the real time per iteration of each run, in the order run.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &run : runs) {
            if (run.error_occurred || run.iterations == 0)
                continue;
            const double each = run.real_accumulated_time / static_cast<double>(run.iterations);
            if (run.benchmark_name().rfind("BM_RawQueuePingPong", 0) == 0)
                raw.push_back(each);
            else if (run.benchmark_name().rfind("BM_TmPostData", 0) == 0)
                post.push_back(each);
        }
    }
    std::vector<double> raw, post;
};

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    for (int round = 0; round < kRounds; ++round) {
        benchmark::RegisterBenchmark("BM_RawQueuePingPong", BM_RawQueuePingPong)
            ->UseRealTime()
            ->MinTime(kRoundSeconds);
        benchmark::RegisterBenchmark("BM_TmPostData", BM_TmPostData)->UseRealTime()->MinTime(kRoundSeconds);
    }
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    if (reporter.raw.empty() || reporter.raw.size() != reporter.post.size())
        return 0; // filtered out, or no endpoint: nothing to compare
    std::vector<double> ratios;
    for (std::size_t i = 0; i < reporter.raw.size(); ++i)
        ratios.push_back(reporter.post[i] / reporter.raw[i]);
    const double ratio = median(ratios);
    std::printf("median of %zu rounds: post %.2f us, raw queue round trip %.2f us, ratio %.3f (limit %.2f)\n",
                ratios.size(), median(reporter.post) * 1e6, median(reporter.raw) * 1e6, ratio, kMaxPostRatio);
    return ratio <= kMaxPostRatio ? 0 : 1;
}
