// 32 clients at once against the agent simulator for a few seconds, each
// running a mix of posts, subscriptions, status queries, uploads, downloads
// and actions whose answers only it can recognise: no failure, no answer
// that belongs to another client, and nothing left behind.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "support/agentsim.h"
#include "support/files.h"
#include "support/journal_json.h"
#include "support/isolation.h"
#include "support/process.h"

namespace {

using testsupport::read_file;

namespace fs = std::filesystem;
using testsupport::AgentSim;
using testsupport::ProcessOptions;
using testsupport::ProcessResult;

constexpr int kClients = 32;
constexpr auto kLoadTime = std::chrono::seconds(3);
// Two users of this test run's own share the clients, so that 32 reply
// queues at once stay within each user's default queue budget, which no
// other test shares.
uid_t user_of(int client) { return 300000 + static_cast<uid_t>(getpid() % 100000) * 2 + client % 2; }
constexpr const char *kStatusText = "load agent ok";

void write_owned(const std::string &path, const std::string &content, uid_t owner)
{
    std::ofstream(path, std::ios::binary) << content;
    chown(path.c_str(), owner, owner);
}

class ConcurrencyTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(sim_.ok()) << sim_.start_error();
        ASSERT_EQ(sim_.ctl({"auto", "*", "0"}).status, 0);
        // Both users make channels here; the sticky bit keeps them apart.
        ASSERT_EQ(chmod("/var/eka/sock", 01777), 0);
        // The clients read downloads from where the agent puts them.
        fs::create_directories(sim_.received_dir());
        ASSERT_EQ(chmod(sim_.state_dir().c_str(), 0755), 0);
        ASSERT_EQ(chmod(sim_.received_dir().c_str(), 0755), 0);
        char tmpl[] = "/tmp/rudidu-load-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        tmp_ = tmpl;
        chmod(tmp_.c_str(), 0755);
    }
    void TearDown() override { fs::remove_all(tmp_); }

    ProcessResult rudidu(uid_t user, const std::vector<std::string> &args) const
    {
        const std::string id = std::to_string(user);
        std::vector<std::string> argv = {"setpriv", "--reuid", id, "--regid", id, "--clear-groups",
                                         program_[user % 2]->path()};
        argv.insert(argv.end(), args.begin(), args.end());
        ProcessOptions opts;
        opts.unset = {"RURU_RODEZ"};
        opts.timeout_seconds = 60;
        return testsupport::run_process(argv, opts);
    }

    // One client's work: a rotation of operations, each checked against
    // what only this client can expect, at least once each and until the
    // load time is over.
    void client(int w)
    {
        const uid_t user = user_of(w);
        const std::string me = "c" + std::to_string(w);
        const std::string dir = tmp_ + "/" + me;
        fs::create_directory(dir);
        chown(dir.c_str(), user, user);
        auto fail = [&](const std::string &what, const ProcessResult &r) {
            std::lock_guard lock(mu_);
            ADD_FAILURE() << me << " " << what << ": status " << r.status << "\nout: " << r.out
                          << "\nerr: " << r.err;
        };
        long value = 0; // the item's value as the agent holds it (0 before any post)
        const std::function<void(const std::string &)> ops[] = {
            [&](const std::string &step) {
                value = w * 100000L + static_cast<long>(std::hash<std::string>{}(step) % 1000);
                const ProcessResult r = rudidu(user, {"dataitem", "setval", "-n", "item-" + me, "-t",
                                                      "int", "-v", std::to_string(value)});
                if (r.status != 0)
                    fail("setval", r);
            },
            [&](const std::string &) {
                // The agent answers with the item's last value: ours.
                const ProcessResult r =
                    rudidu(user, {"dataitem", "subscribe", "-n", "item-" + me, "-o", "-T", "30"});
                if (r.status != 0 || r.out != std::to_string(value) + ".000000")
                    fail("subscribe", r);
            },
            [&](const std::string &) {
                const ProcessResult r = rudidu(user, {"utils", "show"});
                if (r.status != 0 || r.out != std::string("\n") + kStatusText + "\n")
                    fail("utils show", r);
            },
            [&](const std::string &step) {
                const std::string up = dir + "/up-" + step;
                write_owned(up, "upload " + step, user);
                const ProcessResult r = rudidu(user, {"file", "subscribe", "-n", up, "-U", "-T", "30"});
                if (r.status != 0 || read_file(sim_.cloud_dir() + "/up-" + step) != "upload " + step)
                    fail("upload", r);
            },
            [&](const std::string &step) {
                write_owned(sim_.cloud_dir() + "/dl-" + step, "download " + step, 0);
                const ProcessResult r =
                    rudidu(user, {"file", "subscribe", "-n", "dl-" + step, "-D", "-p", dir, "-T", "30"});
                if (r.status != 0 || read_file(dir + "/dl-" + step) != "download " + step)
                    fail("download", r);
            },
            [&](const std::string &step) {
                const std::string app = "app-" + step;
                auto action = std::async(std::launch::async, [&] {
                    return rudidu(user, {"action", "subscribe", "-n", app, "-c",
                                         "echo " + step + " > " + dir + "/act"});
                });
                const bool registered =
                    sim_.wait_journal(
                            [&](const std::string &l) {
                                return testsupport::is_type(l, "APP_ACTION_REGISTRATION_REQUEST") &&
                                       testsupport::json_field(l, "app_name") == app;
                            },
                            60000)
                        .has_value();
                if (registered)
                    sim_.ctl({"action", app});
                const ProcessResult r = action.get();
                if (!registered || r.status != 0 || read_file(dir + "/act") != step + "\n")
                    fail("action", r);
            },
        };
        constexpr int kOps = sizeof ops / sizeof ops[0];
        // Each client starts at another operation, so that all kinds run at once.
        const auto until = start_ + kLoadTime;
        for (int n = 0; n < kOps || std::chrono::steady_clock::now() < until; ++n) {
            ops[(w + n) % kOps](me + "-" + std::to_string(n));
            ++operations_;
        }
    }

    AgentSim sim_{{"--status-text", kStatusText}};
    // The rudidu that each of the two users runs, by uid % 2.
    std::optional<testsupport::ProgramForUser> program_[2];
    std::string tmp_;
    std::mutex mu_;
    std::atomic<int> operations_{0};
    std::chrono::steady_clock::time_point start_;
};

TEST_F(ConcurrencyTest, ClientsGetOnlyTheirOwnAnswersAndLeaveNothing)
{
    if (!testsupport::may_act_as(user_of(0)) || !testsupport::may_act_as(user_of(1)))
        GTEST_SKIP() << "the clients must run as users of their own";
    for (int client : {0, 1}) {
        const uid_t user = user_of(client);
        program_[user % 2].emplace(testsupport::program_path("RUDIDU_BIN"), user);
        if (program_[user % 2]->path().empty())
            GTEST_SKIP() << program_[user % 2]->why();
    }
    start_ = std::chrono::steady_clock::now();
    std::vector<std::thread> clients;
    for (int w = 0; w < kClients; ++w)
        clients.emplace_back([this, w] { client(w); });
    for (auto &t : clients)
        t.join();
    RecordProperty("operations", operations_.load());
    EXPECT_EQ(testsupport::client_leftovers(), std::vector<std::string>{});
    // Every client said goodbye: once the agent has read every reply
    // queue's delete notice, it holds no client any more.
    std::size_t opened = 0;
    for (const auto &l : sim_.journal())
        opened += testsupport::is_type(l, "APP_HANDLE_REQUEST");
    EXPECT_TRUE(sim_.wait_journal_count(
        [](const std::string &l) { return testsupport::is_type(l, "APP_REPLY_QUEUE_DELETE_REQUEST"); },
        opened));
    EXPECT_EQ(sim_.ctl({"clients"}).out, "");
}

} // namespace
