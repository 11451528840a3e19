// Options and hooks of file subscribe: subscribe a file for upload or
// download and wait until the transfer is reported.
#include "eka_platform.h"
#include "tool/cli.h"

namespace rudidu {
namespace {

// Only U and D take no value; every letter followed by a colon requires one.
constexpr const char file_short_opts[] = "n:T:p:UDc:";
constexpr option rudidu_file_long_opts[] = {
    {"name", required_argument, nullptr, 'n'},
    {"timeout", required_argument, nullptr, 'T'},
    {"up", no_argument, nullptr, 'U'},
    {"down", no_argument, nullptr, 'D'},
    {"path", required_argument, nullptr, 'p'},
    {"command", required_argument, nullptr, 'c'},
    {},
};

} // namespace
} // namespace rudidu

// Not in the order of the long-option table, and -c is shown as "--cmd":
// callers match the help text byte for byte.
constexpr const char *rudidu_file_opts_help[] = {
    "-n/--name <name>:\n        \tFile name to be uploaded or downloaded.",
    "-U/--up:\n        \tFor file upload subscription.",
    "-D/--down:\n        \tFor file download subscription.",
    "-p/--path:\n        \tFile download subscription absolute path.",
    "-c/--cmd <command-line>: \n\t\tCommand line to be executed after the\n\t\tfile upload/download subscription return.",
    "-T/--timeout <seconds>: \n\t\tSeconds for the upload/download timeout.",
    nullptr,
};

namespace rudidu {
namespace {

static_assert(checks::short_letters_match(file_short_opts, rudidu_file_long_opts));
static_assert(checks::help_covers(rudidu_file_long_opts, rudidu_file_opts_help));

// The file group reports a failed allocation with the action group's
// text; callers match it byte for byte.
constexpr alloc_failure file_alloc{"%s: malloc space for action opts failed!\n",
                                   "rudidu_file_init"};

// eka_stat modes of the run-time checks.
constexpr int32_t readable_file = EKA_STAT_OWNER_READ;                           // 2
constexpr int32_t writable_dir = EKA_STAT_OWNER_WRITE | EKA_STAT_DIRECTORY;      // 12
// Pins the modes passed to eka_stat, so a change in the platform header's bits stops the build.
static_assert(readable_file == 2 && writable_dir == 12);

} // namespace

int parse_file(int argc, char **argv, const rudidu_cmd *self)
{
    const char *name = nullptr, *timeout = nullptr, *path = nullptr, *command = nullptr;
    // Zero means neither -U nor -D was seen. The later of the two wins, so "-U -D" gives download.
    int direction = 0;

    option_scanner scan(argc, argv, file_short_opts, rudidu_file_long_opts);
    for (int c; (c = scan.next()) != -1;) {
        switch (c) {
        case 'n': name = scan.value(); break;
        case 'T': timeout = scan.value(); break;
        case 'p': path = scan.value(); break;
        case 'c': command = scan.value(); break;
        case 'U': direction = RUDIDU_FILE_UPLOAD; break;
        case 'D': direction = RUDIDU_FILE_DOWNLOAD; break;
        default: return bad_option;
        }
    }
    // The path shows as NULL here, not (null); callers match the trace.
    debug_trace("Parse opt: name=%s, direct=%d, timeout=%s, path=\"%s\"\n", or_null(name),
                direction, or_null(timeout), path ? path : "NULL");

    auto *rec = new_record<rudidu_file_opts>();
    if (!rec)
        return out_of_memory(file_alloc);
    // Stored before validation so that the free hook can release the record and its copies when a
    // check below fails.
    self->opts = rec;

    // Only the name is required here; the direction is checked by the run hook instead.
    if (!name) {
        error_line("Empty file name!\n");
        return bad_option;
    }
    if (int st = keep_option(&rec->name, name, &rec->flags, RUDIDU_FILE_NAME, file_alloc); st != ok)
        return st;

    if (direction != 0) {
        rec->direction = direction;
        // The run hook requires this bit, so a command without -U or -D parses but fails there
        // with bad_option (2).
        rec->flags |= RUDIDU_FILE_DIRECTION;
    }
    if (timeout) {
        // Keeps the low 32 bits of a base-10 read that reports no error: "30" gives 30, "abc"
        // gives 0 and "4294967297" (2^32+1) gives 1.
        rec->timeout = low32_decimal(timeout);
        rec->flags |= RUDIDU_FILE_TIMEOUT;
    }
    if (path) {
        // Only the first character is checked: "/tmp" passes and "tmp" fails. Whether the
        // directory exists is left to the run hook's eka_stat.
        if (path[0] != '/') {
            error_line("Need set a absolute path to -p/--path option!\n");
            return bad_option;
        }
        if (int st = keep_option(&rec->path, path, &rec->flags, RUDIDU_FILE_PATH, file_alloc);
            st != ok)
            return st;
    }
    if (command) {
        if (int st = keep_option(&rec->command, command, &rec->flags, RUDIDU_FILE_COMMAND,
                                 file_alloc);
            st != ok)
            return st;
    }
    return ok;
}

} // namespace rudidu

using namespace rudidu;

extern "C" {

int rudidu_file_init(int argc, char **argv, const rudidu_cmd *self)
{
    int st = parse_file(argc, argv, self);
    return st != ok ? st : open_agent();
}

int rudidu_file_subscribe(void *opts)
{
    auto *rec = static_cast<rudidu_file_opts *>(opts);
    // A record reaching here needs both bits. Unlike the action group, a missing option here
    // yields bad_option rather than missing_option.
    if (!rec || !has_all(rec->flags, RUDIDU_FILE_NAME | RUDIDU_FILE_DIRECTION)) {
        error_line("%s: Require name and --up/--down option!\n", __func__);
        return bad_option;
    }

    int result;
    // Parsing sets only the upload or the download value, and the flag check above ensures one was
    // set, so the else branch means download.
    if (rec->direction == RUDIDU_FILE_UPLOAD) {
        debug_trace("%s: upload %s\n", __func__, rec->name);
        // Any nonzero eka_stat result counts as failure, and the agent is not contacted.
        if (eka_stat(rec->name, readable_file) != 0) {
            error_line("%s: upload file name is not existent!\n", __func__);
            return bad_option;
        }
        result = voza_file_subscribe_upload(rec->name, rec->timeout);
    } else {
        // The path is needed only for download; an upload ignores -p.
        if (!has_all(rec->flags, RUDIDU_FILE_PATH)) {
            error_line("%s: Require absolute path option for download!\n", __func__);
            return bad_option;
        }
        debug_trace("%s: download %s/%s\n", __func__, rec->path, rec->name);
        // The path must pass as an owner-writable directory; the file name is not checked here.
        if (eka_stat(rec->path, writable_dir) != 0) {
            error_line("%s: download file path is not existent!\n", __func__);
            return bad_option;
        }
        result = voza_file_subscribe_download(rec->name, rec->path, rec->timeout);
    }
    // The command runs only after a zero transfer result. A nonzero result, including an agent's
    // negative code, is returned as it is.
    if (result != 0 || !rec->command)
        return result;
    // The system call's result becomes the hook's status.
    return voza_system_call(rec->command);
}

int rudidu_file_free(void *opts)
{
    voza_exit();
    if (auto *rec = static_cast<rudidu_file_opts *>(opts)) {
        // Options never given are null in the zero-filled record, which release ignores.
        rudidu::release(rec->name);
        rudidu::release(rec->path);
        rudidu::release(rec->command);
        rudidu::release(rec);
    }
    return 0;
}

} // extern "C"
