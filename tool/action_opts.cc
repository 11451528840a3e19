// Options and hooks of action subscribe: register an application and wait
// for the cloud to invoke it.
#include "tool/cli.h"

namespace rudidu {
namespace {

// Both letters take a value, so "-nfoo" and "-n foo" are both accepted by getopt_long.
constexpr const char action_short_opts[] = "n:c:";
constexpr option rudidu_action_long_opts[] = {
    {"appname", required_argument, nullptr, 'n'},
    {"command", required_argument, nullptr, 'c'},
    {},
};

} // namespace
} // namespace rudidu

constexpr const char *rudidu_action_opts_help[] = {
    "-n/--appname <appname>:\n        \tApplication name which the action will execute.\n\t\tsubscribe command will wait until an action is\n\t\texecuted to call this application.",
    "-c/--command <cmd>: \n        \tOptional self-defined command line, if not set,\n\t\tthe default command is \"<appname> [args...]\".\n\t\tCommand output messages to console are ignored.",
    nullptr,
};

namespace rudidu {
namespace {

// Either assert fails the build if a long option lacks its letter here, disagrees with it on
// taking a value, or has no help text starting with "-<letter>/--".
static_assert(checks::short_letters_match(action_short_opts, rudidu_action_long_opts));
static_assert(checks::help_covers(rudidu_action_long_opts, rudidu_action_opts_help));

constexpr alloc_failure action_alloc{"%s: malloc space for action opts failed!\n",
                                     "rudidu_action_init"};

} // namespace

int parse_action(int argc, char **argv, const rudidu_cmd *self)
{
    // Both point into argv. A repeated option overwrites the earlier one, so the last occurrence
    // wins.
    const char *appname = nullptr, *command = nullptr;

    option_scanner scan(argc, argv, action_short_opts, rudidu_action_long_opts);
    for (int c; (c = scan.next()) != -1;) {
        switch (c) {
        case 'n': appname = scan.value(); break;
        case 'c': command = scan.value(); break;
        // Covers '?', which the scanner has already reported. Returning here comes before any
        // record is allocated, so self->opts is left as it was.
        default: return bad_option;
        }
    }
    debug_trace("Parse opt: appname=%s, cmdstr=\"%s\"\n", or_null(appname), or_null(command));

    auto *rec = new_record<rudidu_action_opts>();
    if (!rec)
        return out_of_memory(action_alloc);
    // Stored before the checks below so that the free hook releases the record and any copies even
    // when a later check fails.
    self->opts = rec;

    if (!appname) {
        error_line("Unknown action application name!\n");
        return bad_option;
    }
    if (int st = keep_option(&rec->appname, appname, &rec->flags, RUDIDU_ACTION_APPNAME,
                             action_alloc);
        st != ok)
        return st;

    // Without -c, the zero-filled record keeps a null command and the command bit stays unset.
    if (command) {
        if (int st = keep_option(&rec->command, command, &rec->flags, RUDIDU_ACTION_COMMAND,
                                 action_alloc);
            st != ok)
            return st;
    }
    return ok;
}

} // namespace rudidu

using namespace rudidu;

extern "C" {

int rudidu_action_init(int argc, char **argv, const rudidu_cmd *self)
{
    int st = parse_action(argc, argv, self);
    // The agent is opened only after parsing succeeded; a parse status such as bad_option (2) is
    // returned unchanged.
    return st != ok ? st : open_agent();
}

int rudidu_action_subscribe(void *opts)
{
    auto *rec = static_cast<rudidu_action_opts *>(opts);
    // A null record and a missing appname bit both give missing_option (1).
    if (!rec || !has_all(rec->flags, RUDIDU_ACTION_APPNAME)) {
        // The misspelling is what callers match.
        error_line("%s: Require applicaiton name option!\n", __func__);
        return missing_option;
    }
    return voza_action_subscribe(rec->appname, rec->command);
}

int rudidu_action_free(void *opts)
{
    // Called unconditionally, before the record is released.
    voza_exit();
    if (auto *rec = static_cast<rudidu_action_opts *>(opts)) {
        rudidu::release(rec->appname);
        rudidu::release(rec->command);
        rudidu::release(rec);
    }
    return 0;
}

} // extern "C"
