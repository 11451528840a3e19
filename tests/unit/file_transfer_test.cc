// File download and upload against the in-process fake agent: request and
// done-notice fields, the agent's refusals, time-outs, the copy into the
// destination directory, argument checks and the channel's removal.
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <fstream>
#include <mqueue.h>
#include <mutex>
#include <pthread.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "agent/wire.h"
#include "eka_agent.h"
#include "support/fake_agent.h"
#include "support/files.h"

namespace {

using testsupport::read_file;
using testsupport::write_file;

namespace fs = std::filesystem;
using namespace eka::wire;
using testsupport::FakeAgent;

// Channels are created under this directory, and the requests name them with a leading double
// slash ("//var/eka/sock/..."). TearDown expects it to be empty after every test, so a test must
// not leave a channel behind.
constexpr const char *kChannelDirPath = "/var/eka/sock";

// What the fake agent does with a file request.
struct FileScript {
    bool answer = true;              // send a response at all
    // If this is set to any other type, the call reports an invalid message and fails. No
    // completion record is written in that case.
    int32_t response_type = APP_FILE_SUBSCRIBE_RESPONSE;
    // When this is non-zero it is the refusal code, and the call returns it unchanged. No
    // completion record is written.
    int32_t result = 0;
    // When this is non-zero, the call prints its strerror text (ENOENT gives "No such file or
    // directory"). When it is zero, the refusal is silent.
    int32_t error_number = 0;
    // The done notice echoes this value back. In the download-without-directory test, a value of
    // zero goes with no done notice at all.
    int32_t transfer_id = 0;
    bool write_record = true;        // write the completion record
    std::string source_path;         // its source_path
    bool terminate_source = true;    // false: fill the field without a NUL
};

// Returns what f wrote to stdout through gtest's internal capture. Any EXPECTs inside f still
// report normally.
template <typename F>
std::string stdout_of(F &&f)
{
    testing::internal::CaptureStdout();
    f();
    return testing::internal::GetCapturedStdout();
}

// A directory path of exactly `length` characters below `base`, created.
std::string make_dir_of_length(const std::string &base, std::size_t length)
{
    // Each step adds a component of at most 200 characters, and creates it below the one before.
    // For example, a 20-character base and length 300 gives 20 → 221 → 300.
    std::string path = base;
    while (path.size() < length) {
        const std::size_t left = length - path.size() - 1; // room after "/"
        const std::size_t part = std::min<std::size_t>(left, 200);
        path += "/" + std::string(part == 0 ? 1 : part, 'd');
        fs::create_directory(path);
    }
    return path;
}

// Each test gets a fresh handle, a private temporary directory and a scripted fake agent.
class FileTransferTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/rudidu-transfer-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        tmp_ = tmpl;
        // The responder is installed before eka_gethandle, so the handle exchange already goes
        // through respond. There it falls through to default_respond.
        agent_.set_responder([this](const eka_msg &m, FakeAgent &a) { respond(m, a); });
        handle_ = eka_gethandle();
        ASSERT_NE(handle_, nullptr);
    }

    void TearDown() override
    {
        // The handle is deleted before the channel directory is checked. remove_all then clears
        // whatever the test put under tmp_.
        if (handle_ != nullptr)
            eka_delete_handle(handle_);
        // Every transfer removes its channel, whatever the outcome.
        EXPECT_TRUE(fs::is_empty(kChannelDirPath));
        fs::remove_all(tmp_);
    }

    // This runs on the agent's thread. Only file requests follow the script; every other message
    // gets the fake agent's default answer.
    void respond(const eka_msg &m, FakeAgent &a)
    {
        if (m.msg_type != APP_FILE_SUBSCRIBE_REQUEST)
            return a.default_respond(m);
        FileScript script;
        {
            // Tests may change script_ between calls, so a copy is taken under mu_.
            std::lock_guard lock(mu_);
            script = script_;
        }
        // Without a reply the client's response wait runs out. That is how the silent-agent
        // time-out is produced.
        if (!script.answer)
            return;
        eka_msg r = FakeAgent::make(script.response_type);
        r.result = script.result;
        r.body.file_sub.error_number = script.error_number;
        r.body.file_sub.transfer_id = script.transfer_id;
        a.reply_slot0(r);
        {
            std::lock_guard lock(mu_);
            // The flag is set only after the reply is queued. The interrupter in the channel-wait
            // test starts signalling once it sees this flag.
            responded_ = true;
        }
        responded_cv_.notify_all();
        // A completion record is written only for a successful response. Refusals, wrong types and
        // write_record == false leave the channel unwritten, so the client's channel wait has
        // nothing to read.
        if (script.response_type != APP_FILE_SUBSCRIBE_RESPONSE || script.result != 0 ||
            !script.write_record)
            return;
        file_channel_record record;
        // Every byte except source_path is filled with 'h'. source_path is zeroed and then gets
        // the script's path, cut to the field's size.
        std::memset(&record, 'h', sizeof record);
        std::memset(record.source_path, 0, sizeof record.source_path);
        std::memcpy(record.source_path, script.source_path.data(),
                    std::min(script.source_path.size(), sizeof record.source_path));
        // An unterminated field is only meaningful if the path fills it exactly, leaving no zero
        // byte behind.
        if (!script.terminate_source) {
            ASSERT_EQ(script.source_path.size(), sizeof record.source_path);
        }
        // The record goes to whatever channel path the request named, so the test also exercises
        // the name the client built.
        FakeAgent::write_channel(m.body.file_sub.channel_path, &record, sizeof record);
    }

    void script(const FileScript &s)
    {
        std::lock_guard lock(mu_);
        script_ = s;
    }

    // Returns copies of every message of that type the agent has received so far, in arrival
    // order.
    std::vector<eka_msg> sent(int32_t type) const { return agent_.received_of(type); }

    // The done notice goes out after the call's own wait; it may still be on
    // its way to the agent thread.
    bool done_notice_arrives(std::size_t messages_before_done) const
    {
        // The count includes the handle request from SetUp. For example, after one download, the
        // handle request plus the file request is 2, and the done notice makes 3.
        return agent_.wait_for(messages_before_done + 1, 2000);
    }

    // Waits until the agent has sent a response to a file request.
    bool response_sent()
    {
        std::unique_lock lock(mu_);
        // Waits up to 5 seconds and returns false if no response was sent. responded_ is reset
        // only by the channel-wait test before each of its cases.
        return responded_cv_.wait_for(lock, std::chrono::seconds(5), [this] { return responded_; });
    }

    // One more exchange on slot 0: once it is answered, the agent has seen
    // every message sent before it.
    void sync_with_agent()
    {
        agent_info info;
        // Slot 0 is answered in order, so a reply here shows the agent has seen every earlier
        // message. Only then can a test check that something was not sent.
        ASSERT_EQ(eka_getinfo(handle_, &info), 0);
    }

    std::string source_file(const std::string &content)
    {
        // The name is always the same, so a second call overwrites the first file.
        const std::string path = tmp_ + "/source.bin";
        write_file(path, content);
        return path;
    }

    std::string dest_dir()
    {
        const std::string dir = tmp_ + "/dest";
        fs::create_directory(dir);
        return dir;
    }

    FakeAgent agent_;
    agent_handle *handle_ = nullptr;
    std::string tmp_;
    // Guards script_ and responded_, which the test thread and the agent thread both touch.
    std::mutex mu_;
    std::condition_variable responded_cv_;
    bool responded_ = false;
    FileScript script_;
};

// Everything of the request but the three fields the done notice changes.
void expect_same_request_body(const eka_msg &request, const eka_msg &done)
{
    EXPECT_EQ(done.client_id, request.client_id);
    // Compares only the bytes of body_file_subscribe that lie before handle_id. Fields from
    // handle_id onward may differ.
    EXPECT_EQ(0, std::memcmp(&done.body.file_sub, &request.body.file_sub,
                             offsetof(body_file_subscribe, handle_id)));
}

TEST_F(FileTransferTest, DownloadSendsTheRequestCopiesTheFileAndClosesTheTransfer)
{
    const std::string dir = dest_dir();
    FileScript s;
    s.transfer_id = 9;
    s.source_path = source_file("firmware image");
    script(s);
    handle_->handle_id = -1; // widened with its sign in the done notice

    // A successful transfer prints nothing.
    EXPECT_EQ(stdout_of([&] { EXPECT_EQ(eka_file_download(handle_, "fw.bin", dir.c_str(), nullptr), 0); }), "");
    EXPECT_EQ(read_file(dir + "/fw.bin"), "firmware image");

    // 2 is the handle request plus the file request; the done notice is the third message.
    ASSERT_TRUE(done_notice_arrives(2));
    const auto requests = sent(APP_FILE_SUBSCRIBE_REQUEST);
    ASSERT_EQ(requests.size(), 1u);
    const eka_msg &req = requests[0];
    EXPECT_EQ(req.client_id, FakeAgent::kSlot0ClientId);
    EXPECT_STREQ(req.body.file_sub.file_name, "fw.bin");
    EXPECT_EQ(std::string(req.body.file_sub.path), dir);
    // The expected channel is the file name, then the parent pid and the pid in hex, then 0. For
    // example, ppid 0x1a2 and pid 0x3b4 give "//var/eka/sock/fw.bin-1a2-3b4-0".
    const std::string channel = "//var/eka/sock/fw.bin-" + [] {
        char ids[64];
        std::snprintf(ids, sizeof ids, "%x-%x-0", static_cast<unsigned>(getppid()),
                      static_cast<unsigned>(getpid()));
        return std::string(ids);
    }();
    EXPECT_EQ(std::string(req.body.file_sub.channel_path), channel);
    // A download carries no extra text.
    EXPECT_EQ(req.body.file_sub.extra[0], '\0');
    EXPECT_EQ(req.body.file_sub.transfer_direction, kDirectionDownload);

    const auto done = sent(APP_FILE_SUBSCRIBE_DONE);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].body.file_sub.handle_id, -1);
    EXPECT_EQ(done[0].body.file_sub.transfer_id, 9);
    expect_same_request_body(req, done[0]);
}

// With no directory the request's path field is empty and nothing is copied. The script's transfer
// id stays at 0.
TEST_F(FileTransferTest, DownloadWithoutDirectoryCopiesNothingAndSendsNoDoneForIdZero)
{
    FileScript s;
    s.source_path = source_file("x");
    script(s);
    EXPECT_EQ(eka_file_download(handle_, "fw.bin", nullptr, nullptr), 0);
    EXPECT_EQ(sent(APP_FILE_SUBSCRIBE_REQUEST)[0].body.file_sub.path[0], '\0');
    // The agent must be shown to have seen everything before the test can check that no done
    // notice came.
    sync_with_agent();
    EXPECT_TRUE(sent(APP_FILE_SUBSCRIBE_DONE).empty());
}

// The name goes into the request as given, but the channel must stay one component inside the
// channel directory.
TEST_F(FileTransferTest, NameWithSlashKeepsTheChannelInTheChannelDirectory)
{
    script(FileScript{});
    EXPECT_EQ(eka_file_download(handle_, "../../tmp/fw.bin", nullptr, nullptr), 0);
    const eka_msg req = sent(APP_FILE_SUBSCRIBE_REQUEST).at(0);
    EXPECT_STREQ(req.body.file_sub.file_name, "../../tmp/fw.bin");
    const std::string channel = req.body.file_sub.channel_path;
    const std::string prefix = "//var/eka/sock/";
    ASSERT_EQ(channel.compare(0, prefix.size(), prefix), 0) << channel;
    // No slash may remain after the prefix, so the "../" parts cannot lead the channel elsewhere.
    EXPECT_EQ(channel.find('/', prefix.size()), std::string::npos) << channel;
}

TEST_F(FileTransferTest, CopyTakesAnUnterminatedSourcePathOnlyUpToItsField)
{
    // A real file whose path fills the whole 391-byte field.
    const std::string dir = make_dir_of_length(tmp_, 300);
    // The directory has 300 characters, so the file name gets 391 - 300 - 1 = 90 's' characters
    // and the path exactly fills the field.
    const std::string source = dir + "/" + std::string(391 - dir.size() - 1, 's');
    ASSERT_EQ(source.size(), 391u);
    write_file(source, "payload");
    FileScript s;
    s.source_path = source;
    // The record then has no zero byte in source_path. The copy must read only the field's 391
    // bytes to find the real file.
    s.terminate_source = false;
    script(s);
    const std::string dest = dest_dir();
    EXPECT_EQ(eka_file_download(handle_, "fw.bin", dest.c_str(), nullptr), 0);
    EXPECT_EQ(read_file(dest + "/fw.bin"), "payload");
}

TEST_F(FileTransferTest, DownloadOfAMissingSourceReportsTheCopyFailure)
{
    const std::string dir = dest_dir();
    FileScript s;
    // The record names a file that does not exist, so the copy into dir fails after a successful
    // response.
    s.source_path = tmp_ + "/missing";
    script(s);
    int rc = 0;
    EXPECT_EQ(stdout_of([&] { rc = eka_file_download(handle_, "fw.bin", dir.c_str(), nullptr); }),
              "failed to copy file to destination dir [ " + dir + "]. Error No such file or directory \n");
    EXPECT_EQ(rc, EKA_ERR_FAILED);
}

TEST_F(FileTransferTest, AgentRefusalIsReturnedWithTheErrorText)
{
    const std::string dir = dest_dir();
    const std::string upload = source_file("data");
    FileScript s;
    // A refusal: result 5 with ENOENT. No completion record is written.
    s.result = 5;
    s.error_number = ENOENT;
    s.transfer_id = 4;
    script(s);
    int rc = 0;
    // The upload reports the refusal with the download's text.
    const std::string expected = "eka_file_download: failed with error No such file or directory \n";
    EXPECT_EQ(stdout_of([&] { rc = eka_file_download(handle_, "fw.bin", dir.c_str(), nullptr); }), expected);
    EXPECT_EQ(rc, 5);
    EXPECT_EQ(stdout_of([&] { rc = eka_file_upload(handle_, upload.c_str(), nullptr); }), expected);
    EXPECT_EQ(rc, 5);

    // With the error number at 0, the refusal is returned silently but still gives 5.
    s.error_number = 0;
    script(s);
    EXPECT_EQ(stdout_of([&] { rc = eka_file_upload(handle_, upload.c_str(), nullptr); }), "");
    EXPECT_EQ(rc, 5);

    EXPECT_FALSE(fs::exists(dir + "/fw.bin"));
    sync_with_agent();
    // A refused transfer sends no done notice.
    EXPECT_TRUE(sent(APP_FILE_SUBSCRIBE_DONE).empty());
}

TEST_F(FileTransferTest, ResponseOfAnotherTypeFails)
{
    FileScript s;
    // The response type does not match, so its result field is never looked at. Both calls return
    // EKA_ERR_FAILED.
    s.response_type = APP_TM_SUBSCRIBE_RESPONSE;
    script(s);
    int rc = 0;
    EXPECT_EQ(stdout_of([&] { rc = eka_file_download(handle_, "fw.bin", nullptr, nullptr); }),
              "eka_file_download : Invalid message received 21 \n");
    EXPECT_EQ(rc, EKA_ERR_FAILED);
    const std::string upload = source_file("data");
    EXPECT_EQ(stdout_of([&] { rc = eka_file_upload(handle_, upload.c_str(), nullptr); }),
              "eka_file_upload : Invalid message received 21 \n");
    EXPECT_EQ(rc, EKA_ERR_FAILED);
}

TEST_F(FileTransferTest, ChannelWaitTimeOutCopiesNothingAndStillClosesTheTransfer)
{
    const std::string dir = dest_dir();
    const std::string upload = source_file("data");
    FileScript s;
    s.transfer_id = 4;
    // The response is sent, but no completion record is written, so only the channel wait can end
    // the call.
    s.write_record = false;
    script(s);
    // Long enough for the agent's response; only the channel wait runs out.
    const eka_timeval short_wait{0, 200'000};
    int rc = 0;
    EXPECT_EQ(stdout_of([&] { rc = eka_file_download(handle_, "fw.bin", dir.c_str(), &short_wait); }),
              "eka_file_download: timed out \n");
    EXPECT_EQ(rc, EKA_ERR_TIMEOUT);
    EXPECT_FALSE(fs::exists(dir + "/fw.bin"));
    // The done notice still follows a timed-out channel wait.
    ASSERT_TRUE(done_notice_arrives(2));

    EXPECT_EQ(stdout_of([&] { rc = eka_file_upload(handle_, upload.c_str(), &short_wait); }),
              "eka_file_upload: timed out\n");
    EXPECT_EQ(rc, EKA_ERR_TIMEOUT);
    // 4 counts the handle request, the download request, its done notice and the upload request.
    ASSERT_TRUE(done_notice_arrives(4));
    EXPECT_EQ(sent(APP_FILE_SUBSCRIBE_DONE).size(), 2u);
}

// A response shorter than the protocol's fills only the front of the
// buffer: no transfer id of an earlier response may be taken from it.
TEST_F(FileTransferTest, ShortResponseCarriesNoEarlierTransferId)
{
    // The first download leaves transfer id 9 in the client's response buffer.
    FileScript s;
    s.transfer_id = 9;
    script(s);
    ASSERT_EQ(eka_file_download(handle_, "fw.bin", nullptr, nullptr), 0);
    ASSERT_TRUE(done_notice_arrives(2));

    // The new responder sends only the 4-byte type, then a zeroed record so the channel wait
    // completes.
    agent_.set_responder([](const eka_msg &m, FakeAgent &a) {
        if (m.msg_type != APP_FILE_SUBSCRIBE_REQUEST)
            return a.default_respond(m);
        const mqd_t slot0 = mq_open(a.slot0_name().c_str(), O_WRONLY);
        const int32_t type = APP_FILE_SUBSCRIBE_RESPONSE;
        mq_send(slot0, reinterpret_cast<const char *>(&type), sizeof type, 0);
        mq_close(slot0);
        file_channel_record record;
        std::memset(&record, 0, sizeof record);
        FakeAgent::write_channel(m.body.file_sub.channel_path, &record, sizeof record);
    });
    EXPECT_EQ(eka_file_download(handle_, "fw.bin", nullptr, nullptr), 0);
    sync_with_agent();
    // Still only the first done notice. Had the 9 been kept, a second one would have been sent.
    EXPECT_EQ(sent(APP_FILE_SUBSCRIBE_DONE).size(), 1u);
}

TEST_F(FileTransferTest, SilentAgentTimesOutTheResponse)
{
    FileScript s;
    s.answer = false;
    script(s);
    // No response ever comes, so the response wait itself times out and the channel is never read.
    const eka_timeval short_wait{0, 100'000};
    int rc = 0;
    EXPECT_EQ(stdout_of([&] { rc = eka_file_download(handle_, "fw.bin", nullptr, &short_wait); }),
              "eka_file_download : failed to receive APP_FILE_SUBSCRIBE_RESPONSE message error -1016 \n");
    EXPECT_EQ(rc, EKA_ERR_TIMEOUT);
}

// A failed channel wait means the agent's completion never came: the
// transfer fails (upload, and download with or without a directory) and
// nothing is copied.
TEST_F(FileTransferTest, FailedChannelWaitFailsTheTransferAndCopiesNothing)
{
    const std::string dir = dest_dir();
    const std::string upload = source_file("data");
    FileScript s;
    s.transfer_id = 3;
    s.write_record = false;
    script(s);

    // A handler must be installed, because SIGUSR1's default action would end the process.
    struct sigaction action {};
    action.sa_handler = [](int) {};
    struct sigaction previous {};
    ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);
    const pthread_t waiter = pthread_self();
    // A 20-second limit ensures that only the signal, and not the time, ends each wait.
    const eka_timeval limit{20, 0};
    struct Case {
        const char *what;
        std::function<int()> transfer;
        const char *out;
    };
    const Case cases[] = {
        {"download into a directory", [&] { return eka_file_download(handle_, "fw.bin", dir.c_str(), &limit); },
         "eka_file_download: error waiting on channel\n"},
        {"download without a directory", [&] { return eka_file_download(handle_, "fw.bin", nullptr, &limit); },
         "eka_file_download: error waiting on channel\n"},
        {"upload", [&] { return eka_file_upload(handle_, upload.c_str(), &limit); },
         "eka_file_upload: error waiting on channel\n"},
    };
    // The baseline includes the handle request and anything sent before the loop.
    std::size_t messages = agent_.received().size();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        {
            std::lock_guard lock(mu_);
            // Reset so this case's interrupter waits for this case's own response, not the
            // previous one.
            responded_ = false;
        }
        std::atomic<bool> finished{false};
        // Interrupt the wait once the response is on its way; a signal during
        // the channel wait makes it fail.
        std::thread interrupter([&] {
            // If no response comes within 5 seconds, no signal is sent and the case fails on its
            // expectations.
            if (!response_sent())
                return;
            // Signals are repeated until the call returns, because one signal may arrive before
            // the channel wait has begun.
            while (!finished) {
                pthread_kill(waiter, SIGUSR1);
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
        int rc = 0;
        const std::string out = stdout_of([&] { rc = c.transfer(); });
        // The interrupter is stopped and joined before the next case resets responded_.
        finished = true;
        interrupter.join();
        EXPECT_EQ(out, c.out);
        EXPECT_EQ(rc, EKA_ERR_FAILED);
        // The request and the done notice that closes the transfer.
        messages += 2;
        // done_notice_arrives adds one itself. For example, starting from 1 the first case makes 3
        // and passes 2.
        EXPECT_TRUE(done_notice_arrives(messages - 1));
    }
    sigaction(SIGUSR1, &previous, nullptr);
    // None of the three failed transfers copied anything into dir.
    EXPECT_TRUE(fs::is_empty(dir));
}

// The request keeps 127 characters of the name and 255 of the directory,
// but the copy goes to the whole directory and name that were accepted.
TEST_F(FileTransferTest, DownloadLengthLimits)
{
    FileScript s;
    s.source_path = source_file("content");
    script(s);
    const std::string name128(128, 'n'), name129(129, 'n');
    // Both the name (128) and the directory (256) are one character past what the request fields
    // keep, yet both are accepted.
    const std::string dir256 = make_dir_of_length(tmp_, 256);
    ASSERT_EQ(dir256.size(), 256u);
    EXPECT_EQ(eka_file_download(handle_, name128.c_str(), dir256.c_str(), nullptr), 0);
    const eka_msg req = sent(APP_FILE_SUBSCRIBE_REQUEST).at(0);
    EXPECT_EQ(std::string(req.body.file_sub.file_name), name128.substr(0, 127));
    EXPECT_EQ(std::string(req.body.file_sub.path), dir256.substr(0, 255));
    // The copy uses the full name and directory, not the truncated request fields.
    EXPECT_EQ(read_file(dir256 + "/" + name128), "content");

    const std::string dir257 = dir256 + "x"; // does not exist: refused for its length first
    const std::string too_big = "eka_file_download:Error: file or path name too big\n";
    // A null directory with a 129-character name, a 256-character directory with that name, and a
    // 257-character directory with a short name are all refused.
    for (const char *dir : {static_cast<const char *>(nullptr), dir256.c_str(), dir257.c_str()}) {
        const char *name = dir == dir257.c_str() ? "fw.bin" : name129.c_str();
        int rc = 0;
        EXPECT_EQ(stdout_of([&] { rc = eka_file_download(handle_, name, dir, nullptr); }), too_big);
        EXPECT_EQ(rc, EKA_ERR_BAD_PARAM);
    }
    // Only the first call reached the agent, so length refusals come before any request.
    EXPECT_EQ(sent(APP_FILE_SUBSCRIBE_REQUEST).size(), 1u);
}

TEST_F(FileTransferTest, DownloadRefusesAnUnusableDirectoryBeforeCreatingAnything)
{
    const std::string file = source_file("x");
    const std::string readonly_dir = tmp_ + "/readonly";
    fs::create_directory(readonly_dir);
    // A read-only directory is the second unusable case, after a regular file and before a path
    // that does not exist.
    chmod(readonly_dir.c_str(), 0500);
    for (const std::string &dir : {file, readonly_dir, tmp_ + "/missing"}) {
        int rc = 0;
        EXPECT_EQ(stdout_of([&] { rc = eka_file_download(handle_, "fw.bin", dir.c_str(), nullptr); }),
                  "eka_file_download:Error: destination directory does not exists or do not have "
                  "write permission " + dir + " \n");
        EXPECT_EQ(rc, EKA_ERR_BAD_PARAM);
    }
    // Write permission is restored before tear-down removes the tree.
    chmod(readonly_dir.c_str(), 0700);
    // Each refusal happened before a channel or request was made.
    EXPECT_TRUE(sent(APP_FILE_SUBSCRIBE_REQUEST).empty());
}

TEST_F(FileTransferTest, NullArgumentsAndBadQueue)
{
    struct Case {
        std::function<int()> call;
        const char *out;
    } cases[] = {
        {[] { return eka_file_download(nullptr, "f", nullptr, nullptr); }, "eka_file_download: Invalid handle\n"},
        {[this] { return eka_file_download(handle_, nullptr, nullptr, nullptr); },
         "eka_file_download: Invalid file name NULL\n"},
        {[] { return eka_file_upload(nullptr, "f", nullptr); }, "eka_file_upload: Invalid handle\n"},
        {[this] { return eka_file_upload_ex(handle_, nullptr, "x", nullptr); },
         "eka_file_upload: Invalid file_path is NULL\n"},
    };
    for (const Case &c : cases) {
        int rc = 0;
        EXPECT_EQ(stdout_of([&] { rc = c.call(); }), c.out);
        EXPECT_EQ(rc, EKA_ERR_FAILED);
    }

    const std::string upload = source_file("x");
    // The real queue is saved so it can be put back for tear-down's eka_delete_handle.
    const int64_t agent_queue = handle_->agent_queue;
    handle_->agent_queue = 0xffffffffLL; // -1 as a 32-bit value
    int rc = 0;
    EXPECT_EQ(stdout_of([&] { rc = eka_file_download(handle_, "f", nullptr, nullptr); }),
              "eka_file_download: invalid agent queue address \n");
    EXPECT_EQ(rc, EKA_ERR_FAILED);
    EXPECT_EQ(stdout_of([&] { rc = eka_file_upload(handle_, upload.c_str(), nullptr); }),
              "eka_file_upload: invalid agent queue address \n");
    EXPECT_EQ(rc, EKA_ERR_FAILED);
    handle_->agent_queue = agent_queue;
}

// A request that cannot be sent: its text ends without a line end, nothing
// is copied and the channel is removed (checked on tear-down).
TEST_F(FileTransferTest, UnsentRequestEndsItsTextWithoutALineEnd)
{
    const std::string dir = dest_dir();
    const std::string upload = source_file("x");
    const int64_t agent_queue = handle_->agent_queue;
    // The send fails with EBADF. The number appears in decimal in the printed error, as
    // 2147483647.
    handle_->agent_queue = 0x7fffffff; // never an open descriptor
    const std::string send_error =
        "Error: failed to send message to Q 2147483647 . errno Bad file descriptor \n";
    int download_rc = 0, upload_rc = 0;
    const std::string download_out =
        stdout_of([&] { download_rc = eka_file_download(handle_, "fw.bin", dir.c_str(), nullptr); });
    const std::string upload_out =
        stdout_of([&] { upload_rc = eka_file_upload(handle_, upload.c_str(), nullptr); });
    // Restored right after the calls, so the handle is whole again before any expectation runs.
    handle_->agent_queue = agent_queue;

    EXPECT_EQ(download_out,
              send_error + "eka_file_download : failed to send APP_FILE_SUBSCRIBE_REQUEST message");
    EXPECT_EQ(download_rc, EKA_ERR_FAILED);
    EXPECT_EQ(upload_out,
              send_error + "eka_file_upload : failed to send APP_FILE_SUBSCRIBE_REQUEST message");
    EXPECT_EQ(upload_rc, EKA_ERR_FAILED);
    EXPECT_FALSE(fs::exists(dir + "/fw.bin"));
}

TEST_F(FileTransferTest, ExistingChannelPathIsRefusedAndLeftAlone)
{
    char path[128];
    std::snprintf(path, sizeof path, "//var/eka/sock/fw.bin-%x-%x-0", static_cast<unsigned>(getppid()),
                  static_cast<unsigned>(getpid()));
    // A FIFO sits at exactly the channel path the first download would choose.
    ASSERT_EQ(mkfifo(path, 0660), 0);
    int rc = 0;
    const std::string out = stdout_of([&] { rc = eka_file_download(handle_, "fw.bin", nullptr, nullptr); });
    // rfind at position 0 is a prefix test: the error text that follows is not fixed.
    EXPECT_EQ(out.rfind(std::string("eka_file_download: failed to create channel ") + path + " ! with error ", 0), 0u)
        << out;
    EXPECT_EQ(rc, EKA_ERR_FAILED);
    // The client must neither remove nor reuse the existing FIFO, and it sends no request.
    EXPECT_TRUE(fs::exists(path));
    EXPECT_TRUE(sent(APP_FILE_SUBSCRIBE_REQUEST).empty());
    // Removed by hand, or tear-down would find the channel directory not empty.
    unlink(path);
}

TEST_F(FileTransferTest, UploadSendsBaseNamePathAndExtraText)
{
    fs::create_directory(tmp_ + "/sub");
    const std::string path = tmp_ + "/sub/notes.txt";
    write_file(path, "notes");
    FileScript s;
    s.transfer_id = 6;
    script(s);
    // The 200 characters of extra text are cut to 127 in the request.
    const std::string extra(200, 'e');
    EXPECT_EQ(stdout_of([&] { EXPECT_EQ(eka_file_upload_ex(handle_, path.c_str(), extra.c_str(), nullptr), 0); }), "");
    ASSERT_TRUE(done_notice_arrives(2));
    const eka_msg req = sent(APP_FILE_SUBSCRIBE_REQUEST).at(0);
    EXPECT_STREQ(req.body.file_sub.file_name, "notes.txt");
    EXPECT_EQ(std::string(req.body.file_sub.path), path);
    EXPECT_EQ(std::string(req.body.file_sub.extra), extra.substr(0, 127));
    EXPECT_EQ(req.body.file_sub.transfer_direction, kDirectionUpload);
    EXPECT_EQ(req.client_id, FakeAgent::kSlot0ClientId);
    const eka_msg done = sent(APP_FILE_SUBSCRIBE_DONE).at(0);
    // The done notice carries the handle's id as given by the fake agent.
    EXPECT_EQ(done.body.file_sub.handle_id, FakeAgent::kHandleId);
    EXPECT_EQ(done.body.file_sub.transfer_id, 6);
    expect_same_request_body(req, done);

    // Without a slash the path is its own base name.
    const fs::path cwd = fs::current_path();
    // The working directory is process-wide, so it is restored right after the call.
    fs::current_path(tmp_ + "/sub");
    EXPECT_EQ(eka_file_upload(handle_, "notes.txt", nullptr), 0);
    fs::current_path(cwd);
    // Index 1 is this second upload's request.
    const eka_msg plain = sent(APP_FILE_SUBSCRIBE_REQUEST).at(1);
    EXPECT_STREQ(plain.body.file_sub.file_name, "notes.txt");
    EXPECT_STREQ(plain.body.file_sub.path, "notes.txt");
    EXPECT_EQ(plain.body.file_sub.extra[0], '\0');
}

TEST_F(FileTransferTest, UploadRefusesWhatCannotBeSent)
{
    const std::string unreadable = tmp_ + "/secret";
    write_file(unreadable, "x");
    // Mode 0200 makes the file write-only, so the read check refuses it.
    chmod(unreadable.c_str(), 0200);
    const std::string missing = tmp_ + "/missing";
    const std::string no_read = " file does not exists or does not have read permission \n";
    const struct {
        std::string path;
        std::string out;
    } cases[] = {
        {tmp_, "eka_file_upload: Error: can not upload a directory  " + tmp_ + " \n"},
        {unreadable, "eka_file_upload: Error: " + unreadable + no_read},
        {missing, "eka_file_upload: Error: " + missing + no_read},
    };
    for (const auto &c : cases) {
        int rc = 0;
        EXPECT_EQ(stdout_of([&] { rc = eka_file_upload(handle_, c.path.c_str(), nullptr); }), c.out);
        EXPECT_EQ(rc, EKA_ERR_BAD_PARAM);
    }
    // All three refusals came before any request.
    EXPECT_TRUE(sent(APP_FILE_SUBSCRIBE_REQUEST).empty());
}

TEST_F(FileTransferTest, UploadPathLengthLimit)
{
    script(FileScript{});
    const std::string dir = make_dir_of_length(tmp_, 240);
    // The directory has 240 characters, so the file names are 15 and 16 characters long, giving
    // paths of 256 and 257.
    const std::string path256 = dir + "/" + std::string(256 - dir.size() - 1, 'f');
    const std::string path257 = dir + "/" + std::string(257 - dir.size() - 1, 'f');
    write_file(path256, "x");
    write_file(path257, "x");
    EXPECT_EQ(eka_file_upload(handle_, path256.c_str(), nullptr), 0);
    // A 256-character path is accepted, but the request keeps only its first 255 characters.
    EXPECT_EQ(std::string(sent(APP_FILE_SUBSCRIBE_REQUEST).at(0).body.file_sub.path), path256.substr(0, 255));
    int rc = 0;
    // One character more is refused before sending.
    EXPECT_EQ(stdout_of([&] { rc = eka_file_upload(handle_, path257.c_str(), nullptr); }),
              "eka_file_upload: file or path name too big\n");
    EXPECT_EQ(rc, EKA_ERR_BAD_PARAM);
}

} // namespace
