// The built binary against a simulator that behaves as a crashing or
// hostile agent would: channel records cut short, and downloads that name
// something other than a plain file as the file received.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <sys/stat.h>
#include <vector>

#include <gtest/gtest.h>

#include "support/agentsim.h"
#include "support/journal_json.h"
#include "support/process.h"

namespace {

namespace fs = std::filesystem;
using testsupport::AgentSim;
using testsupport::is_type;
using testsupport::ProcessOptions;
using testsupport::ProcessResult;
using testsupport::run_rudidu;
using Clock = std::chrono::steady_clock;

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const std::string &path, const std::string &content)
{
    std::ofstream(path, std::ios::binary) << content;
}

std::set<std::string> names_in(const std::string &dir)
{
    std::set<std::string> names;
    for (const auto &e : fs::directory_iterator(dir))
        names.insert(e.path().filename().string());
    return names;
}

class AgentFaultCliTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(sim_.ok()) << sim_.start_error();
        char tmpl[] = "/tmp/rudidu-fault-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        tmp_ = tmpl;
        dest_ = tmp_ + "/dest";
        fs::create_directory(dest_);
        opts_.cwd = tmp_;
        opts_.unset = {"RURU_RODEZ"};
        // Far beyond every -T below: a client that overstays is killed and fails.
        opts_.timeout_seconds = 20;
    }
    void TearDown() override { fs::remove_all(tmp_); }

    ProcessResult rudidu(const std::vector<std::string> &args) { return run_rudidu(args, opts_); }

    void ctl(const std::vector<std::string> &words)
    {
        const ProcessResult r = sim_.ctl(words);
        ASSERT_EQ(r.status, 0) << r.err;
    }

    AgentSim sim_;
    std::string tmp_, dest_;
    ProcessOptions opts_;
};

// An agent that dies half-way through a record: the caller's -T bounds the
// whole record, which ends as a time-out; nothing of it is used and the
// post-command does not run.
TEST_F(AgentFaultCliTest, ShortRecordEndsAsATimeOut)
{
    write_file(sim_.cloud_dir() + "/fw.bin", "firmware");
    write_file(tmp_ + "/notes.txt", "notes");
    ctl({"short-record", "100"});
    ctl({"auto", "temp", "0"});
    const struct {
        const char *what;
        std::vector<std::string> args;
        std::string out, err;
    } rows[] = {
        {"data-item subscription", {"dataitem", "subscribe", "-n", "temp", "-o"},
         "eka_tm_subscribe: timed out \n", "ERROR: Subscribe data item \"temp\" failed!\n"},
        {"upload", {"file", "subscribe", "-n", "notes.txt", "-U"}, "eka_file_upload: timed out\n",
         "ERROR: Subscribe file \"notes.txt\" upload failed!\n"},
        {"download", {"file", "subscribe", "-n", "fw.bin", "-D", "-p", dest_}, "eka_file_download: timed out \n",
         "ERROR: Subscribe file \"" + dest_ + "/fw.bin\" download failed!\n"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        std::vector<std::string> args = row.args;
        args.insert(args.end(), {"-T", "1", "-c", "touch ran"});
        const auto start = Clock::now();
        const ProcessResult r = rudidu(args);
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.status, 8); // -1016
        EXPECT_EQ(r.out, row.out);
        EXPECT_EQ(r.err, row.err);
    }
    EXPECT_FALSE(fs::exists(tmp_ + "/ran"));
    EXPECT_TRUE(fs::is_empty(dest_));
    EXPECT_TRUE(fs::is_empty("/var/eka/sock"));
    // Each wait was closed with its done notice.
    EXPECT_TRUE(sim_.wait_journal("APP_TM_SUBSCRIBE_DONE"));
    EXPECT_TRUE(sim_.wait_journal_count([](const std::string &l) { return is_type(l, "APP_FILE_SUBSCRIBE_DONE"); }, 2));
}

// A download copies only a plain file that the agent names: anything else
// fails at once, leaves the old destination as it was and no other file.
TEST_F(AgentFaultCliTest, DownloadRefusesWhatIsNotAPlainFile)
{
    const std::string fifo = tmp_ + "/no-writer", plain = tmp_ + "/plain", link = tmp_ + "/link",
                      sub = tmp_ + "/sub";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    write_file(plain, "from the agent");
    fs::create_symlink(plain, link);
    fs::create_directory(sub);
    const struct {
        const char *what;
        std::string source;
        const char *error;
    } rows[] = {
        {"endless device", "/dev/zero", "Invalid argument"},
        {"FIFO without a writer", fifo, "Invalid argument"},
        {"symbolic link", link, "Too many levels of symbolic links"},
        {"directory", sub, "Is a directory"},
    };
    const std::string destination = dest_ + "/fw.bin";
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        write_file(destination, "old content");
        ctl({"file-source", "fw.bin", row.source});
        const auto start = Clock::now();
        const ProcessResult r = rudidu({"file", "subscribe", "-n", "fw.bin", "-D", "-p", dest_, "-T", "2",
                                        "-c", "touch ran"});
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.status, 24); // -1000
        EXPECT_EQ(r.out, "failed to copy file to destination dir [ " + dest_ + "]. Error " + row.error + " \n");
        EXPECT_EQ(r.err, "ERROR: Subscribe file \"" + destination + "\" download failed!\n");
        EXPECT_TRUE(read_file(destination) == "old content");
        EXPECT_EQ(names_in(dest_), std::set<std::string>{"fw.bin"});
    }
    EXPECT_FALSE(fs::exists(tmp_ + "/ran"));

    // A plain file replaces the old destination whole.
    ctl({"file-source", "fw.bin", plain});
    const ProcessResult r = rudidu({"file", "subscribe", "-n", "fw.bin", "-D", "-p", dest_, "-T", "2"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(read_file(destination), "from the agent");
    EXPECT_EQ(names_in(dest_), std::set<std::string>{"fw.bin"});
}

} // namespace
