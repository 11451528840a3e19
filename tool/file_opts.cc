// Options and hooks of the commands that wait for the cloud: action
// subscribe and file subscribe.
#include "eka_platform.h"
#include "tool/cli.h"

namespace rudidu {
namespace {

constexpr const char action_short_opts[] = "n:c:";
constexpr option rudidu_action_long_opts[] = {
    {"appname", required_argument, nullptr, 'n'},
    {"command", required_argument, nullptr, 'c'},
    {},
};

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

// Both parsers report a failed allocation with the same text.
constexpr const char transfer_alloc_msg[] = "%s: malloc space for action opts failed!\n";

} // namespace
} // namespace rudidu

constexpr const char *rudidu_action_opts_help[] = {
    "-n/--appname <appname>:\n        \tApplication name which the action will execute.\n\t\tsubscribe command will wait until an action is\n\t\texecuted to call this application.",
    "-c/--command <cmd>: \n        \tOptional self-defined command line, if not set,\n\t\tthe default command is \"<appname> [args...]\".\n\t\tCommand output messages to console are ignored.",
    nullptr,
};

// Not in the order of the long-option table; -c is shown as "--cmd".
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

static_assert(checks::short_letters_match(action_short_opts, rudidu_action_long_opts));
static_assert(checks::short_letters_match(file_short_opts, rudidu_file_long_opts));
static_assert(checks::help_covers(rudidu_action_long_opts, rudidu_action_opts_help));
static_assert(checks::help_covers(rudidu_file_long_opts, rudidu_file_opts_help));

// eka_stat modes of the run-time checks.
constexpr int32_t readable_file = EKA_STAT_OWNER_READ;                           // 2
constexpr int32_t writable_dir = EKA_STAT_OWNER_WRITE | EKA_STAT_DIRECTORY;      // 12
static_assert(readable_file == 2 && writable_dir == 12);

} // namespace

int parse_action(int argc, char **argv, const rudidu_cmd *self)
{
    const char *appname = nullptr, *command = nullptr;

    option_scanner scan(argc, argv, action_short_opts, rudidu_action_long_opts);
    for (int c; (c = scan.next()) != -1;) {
        switch (c) {
        case 'n': appname = scan.value(); break;
        case 'c': command = scan.value(); break;
        default: return bad_option;
        }
    }
    debug_trace("Parse opt: appname=%s, cmdstr=\"%s\"\n", or_null(appname), or_null(command));

    auto *rec = new_record<rudidu_action_opts>();
    if (!rec)
        return out_of_memory(transfer_alloc_msg, "rudidu_action_init");
    self->opts = rec;

    if (!appname) {
        error_line("Unknown action application name!\n");
        return bad_option;
    }
    if (!keep_copy(&rec->appname, appname))
        return out_of_memory(transfer_alloc_msg, "rudidu_action_init");
    rec->flags |= RUDIDU_ACTION_APPNAME;

    if (command) {
        if (!keep_copy(&rec->command, command))
            return out_of_memory(transfer_alloc_msg, "rudidu_action_init");
        rec->flags |= RUDIDU_ACTION_COMMAND;
    }
    return ok;
}

int parse_file(int argc, char **argv, const rudidu_cmd *self)
{
    const char *name = nullptr, *timeout = nullptr, *path = nullptr, *command = nullptr;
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
    // The path shows as NULL here, not (null).
    debug_trace("Parse opt: name=%s, direct=%d, timeout=%s, path=\"%s\"\n", or_null(name),
                direction, or_null(timeout), path ? path : "NULL");

    auto *rec = new_record<rudidu_file_opts>();
    if (!rec)
        return out_of_memory(transfer_alloc_msg, "rudidu_file_init");
    self->opts = rec;

    if (!name) {
        error_line("Empty file name!\n");
        return bad_option;
    }
    if (!keep_copy(&rec->name, name))
        return out_of_memory(transfer_alloc_msg, "rudidu_file_init");
    rec->flags |= RUDIDU_FILE_NAME;

    if (direction != 0) {
        rec->direction = direction;
        rec->flags |= RUDIDU_FILE_DIRECTION;
    }
    if (timeout) {
        rec->timeout = low32_decimal(timeout);
        rec->flags |= RUDIDU_FILE_TIMEOUT;
    }
    if (path) {
        if (path[0] != '/') {
            error_line("Need set a absolute path to -p/--path option!\n");
            return bad_option;
        }
        if (!keep_copy(&rec->path, path))
            return out_of_memory(transfer_alloc_msg, "rudidu_file_init");
        rec->flags |= RUDIDU_FILE_PATH;
    }
    if (command) {
        if (!keep_copy(&rec->command, command))
            return out_of_memory(transfer_alloc_msg, "rudidu_file_init");
        rec->flags |= RUDIDU_FILE_COMMAND;
    }
    return ok;
}

} // namespace rudidu

using namespace rudidu;

extern "C" {

int rudidu_action_init(int argc, char **argv, const rudidu_cmd *self)
{
    int st = parse_action(argc, argv, self);
    return st != ok ? st : open_agent();
}

int rudidu_file_init(int argc, char **argv, const rudidu_cmd *self)
{
    int st = parse_file(argc, argv, self);
    return st != ok ? st : open_agent();
}

int rudidu_action_subscribe(void *opts)
{
    auto *rec = static_cast<rudidu_action_opts *>(opts);
    if (!rec || !has_all(rec->flags, RUDIDU_ACTION_APPNAME)) {
        error_line("%s: Require applicaiton name option!\n", __func__);
        return missing_option;
    }
    return voza_action_subscribe(rec->appname, rec->command);
}

int rudidu_file_subscribe(void *opts)
{
    auto *rec = static_cast<rudidu_file_opts *>(opts);
    if (!rec || !has_all(rec->flags, RUDIDU_FILE_NAME | RUDIDU_FILE_DIRECTION)) {
        error_line("%s: Require name and --up/--down option!\n", __func__);
        return bad_option;
    }

    int result;
    if (rec->direction == RUDIDU_FILE_UPLOAD) {
        debug_trace("%s: upload %s\n", __func__, rec->name);
        if (eka_stat(rec->name, readable_file) != 0) {
            error_line("%s: upload file name is not existent!\n", __func__);
            return bad_option;
        }
        result = voza_file_subscribe_upload(rec->name, rec->timeout);
    } else {
        if (!has_all(rec->flags, RUDIDU_FILE_PATH)) {
            error_line("%s: Require absolute path option for download!\n", __func__);
            return bad_option;
        }
        debug_trace("%s: download %s/%s\n", __func__, rec->path, rec->name);
        if (eka_stat(rec->path, writable_dir) != 0) {
            error_line("%s: download file path is not existent!\n", __func__);
            return bad_option;
        }
        result = voza_file_subscribe_download(rec->name, rec->path, rec->timeout);
    }
    if (result != 0 || !rec->command)
        return result;
    return voza_system_call(rec->command);
}

int rudidu_action_free(void *opts)
{
    voza_exit();
    if (auto *rec = static_cast<rudidu_action_opts *>(opts)) {
        std::free(rec->appname);
        std::free(rec->command);
        std::free(rec);
    }
    return 0;
}

int rudidu_file_free(void *opts)
{
    voza_exit();
    if (auto *rec = static_cast<rudidu_file_opts *>(opts)) {
        std::free(rec->name);
        std::free(rec->path);
        std::free(rec->command);
        std::free(rec);
    }
    return 0;
}

} // extern "C"
