// The diagnostic hook: by default every diagnostic line goes to standard
// output as before; with a handler each line goes to it instead, whole and
// without its line end, and nothing reaches standard output.
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "eka_agent.h"
#include "eka_platform.h"
#include "platform/diagnostic.h"
#include "support/stdout_watch.h"

namespace {

using testsupport::StdoutWatch;

// Handler calls can come from several threads at once, so got is only touched while holding mu.
struct Lines {
    std::mutex mu;
    std::vector<std::string> got;
};

// The handler receives each line along with the ctx given to eka_set_diagnostic_handler, which
// here is always a Lines.
void collect(const char *line, void *ctx)
{
    auto *lines = static_cast<Lines *>(ctx);
    std::lock_guard lock(lines->mu);
    lines->got.emplace_back(line);
}

// Failing calls of the library and of the platform layer, each with what
// it prints: lines written with a line end, a text without one, a
// formatted line that keeps its trailing blank.
struct Case {
    const char *what;
    void (*call)();
    const char *printed;      // on standard output by default
    // Line ends are removed. "one\n\ntwo\n " gives "one", "", "two", with the blank remainder
    // dropped, while a trailing blank inside a line stays.
    std::vector<std::string> lines; // to the handler
};

const Case kCases[] = {
    {"library line", [] { EXPECT_EQ(eka_tm_create("DATA-TM", "x"), nullptr); },
     "Not a valid telemetry type\n", {"Not a valid telemetry type"}},
    {"platform line", [] { char buf[32]; EXPECT_EQ(eka_get_q_name(buf, sizeof buf, 9, 0), nullptr); },
     "Error: invalid msg queue prefix\n", {"Error: invalid msg queue prefix"}},
    {"formatted line with trailing blank",
     [] {
         agent_handle handle{};
         // A value-initialized handle; the expected result and line come from the missing path.
         EXPECT_EQ(eka_file_upload(&handle, "/nonexistent/f", nullptr), EKA_ERR_BAD_PARAM);
     },
     "eka_file_upload: Error: /nonexistent/f file does not exists or does not have read permission \n",
     {"eka_file_upload: Error: /nonexistent/f file does not exists or does not have read permission "}},
    {"text without line end", [] { eka::diagnostic::text("no line end"); }, "no line end", {"no line end"}},
    {"several lines, blank remainder dropped", [] { eka::diagnostic::print("one\n\ntwo\n "); },
     "one\n\ntwo\n ", {"one", "", "two"}},
};

class DiagnosticTest : public ::testing::TestWithParam<Case> {
protected:
    // Restoring the default handler keeps a later diagnostic from calling collect with a Lines
    // that has gone out of scope.
    void TearDown() override { eka_set_diagnostic_handler(nullptr, nullptr); }
};

TEST_P(DiagnosticTest, DefaultGoesToStandardOutputUnchanged)
{
    StdoutWatch out;
    // Without a handler, each call's output must match printed byte for byte.
    GetParam().call();
    EXPECT_EQ(out.stop(), GetParam().printed);
}

TEST_P(DiagnosticTest, HandlerGetsEachLineAndStandardOutputNothing)
{
    Lines lines;
    eka_set_diagnostic_handler(collect, &lines);
    StdoutWatch out;
    GetParam().call();
    EXPECT_EQ(out.stop(), "");
    EXPECT_EQ(lines.got, GetParam().lines);
}

TEST_P(DiagnosticTest, NullHandlerRestoresStandardOutput)
{
    Lines lines;
    eka_set_diagnostic_handler(collect, &lines);
    // A null handler restores standard output even when a context is passed with it.
    eka_set_diagnostic_handler(nullptr, &lines);
    StdoutWatch out;
    GetParam().call();
    EXPECT_EQ(out.stop(), GetParam().printed);
    EXPECT_TRUE(lines.got.empty());
}

INSTANTIATE_TEST_SUITE_P(Lines, DiagnosticTest, ::testing::ValuesIn(kCases),
                         [](const auto &info) {
                             std::string name;
                             // Parameter names may hold only letters, digits and underscores, so
                             // "library line" becomes "library_line".
                             for (const char *c = info.param.what; *c; ++c)
                                 name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
                             return name;
                         });

TEST(DiagnosticHandler, LongLineArrivesWhole)
{
    Lines lines;
    eka_set_diagnostic_handler(collect, &lines);
    // A path of over 3000 bytes must still reach the handler as one line, with its trailing blank
    // kept.
    const std::string path = "/nonexistent/" + std::string(3000, 'p');
    eka::diagnostic::print("failed: %s \n", path.c_str());
    // The handler is reset before the ASSERT, which would otherwise return early and leave it set.
    eka_set_diagnostic_handler(nullptr, nullptr);
    ASSERT_EQ(lines.got.size(), 1u);
    EXPECT_EQ(lines.got[0], "failed: " + path + " ");
}

TEST(DiagnosticHandler, KeepsErrno)
{
    Lines lines;
    eka_set_diagnostic_handler(collect, &lines);
    // The errno value set before the calls must survive both line and print.
    errno = ENOSPC;
    eka::diagnostic::line("a line");
    eka::diagnostic::print("%d\n", 1);
    eka_set_diagnostic_handler(nullptr, nullptr);
    EXPECT_EQ(errno, ENOSPC);
}

// Lines from several threads at once each arrive whole.
TEST(DiagnosticHandler, ThreadsDeliverWholeLines)
{
    Lines lines;
    eka_set_diagnostic_handler(collect, &lines);
    constexpr int kThreads = 4, kEach = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < kEach; ++i)
                eka::diagnostic::print("thread %d line %d\n", t, i);
        });
    for (auto &th : threads)
        th.join();
    eka_set_diagnostic_handler(nullptr, nullptr);
    // 4 threads of 500 lines make 2000. A line mixed from two threads would fail the sscanf match
    // or break one thread's order.
    ASSERT_EQ(lines.got.size(), static_cast<size_t>(kThreads * kEach));
    std::vector<int> next(kThreads, 0);
    for (const auto &l : lines.got) {
        int t = -1, i = -1;
        ASSERT_EQ(std::sscanf(l.c_str(), "thread %d line %d", &t, &i), 2) << l;
        ASSERT_GE(t, 0);
        ASSERT_LT(t, kThreads);
        // next[t] holds the index that thread t's next line must carry.
        EXPECT_EQ(i, next[t]++) << "lines of one thread arrive in order";
    }
}

} // namespace
