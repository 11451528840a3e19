// The command tables: groups, then the sub-commands of each group. Names,
// texts and hooks are constants; only the `opts` slots are written.
#include <string_view>

#include "tool/cli.h"

namespace {

// A `help` row: prints the group's help, takes no options.
constexpr rudidu_cmd help_row(rudidu_run_hook show)
{
    // Only the run hook is set: help has no init to parse options, no record and no free hook, and
    // its null usage prints the name alone.
    return {"help", "Show this help menu", nullptr, nullptr, show, nullptr, nullptr};
}

constexpr const char group_usage[] = "<sub-cmd> [options ...]";

// A group row; the sub-command table is only read through it.
constexpr rudidu_cmd group_row(const char *name, const char *desc, const rudidu_cmd *table)
{
    // `opts` is plain `void *`, so the const table needs a cast; show_group_help matches this
    // pointer to find the group's name.
    return {name, desc, group_usage, nullptr, nullptr, nullptr, const_cast<rudidu_cmd *>(table)};
}

// Names are unique, and the table ends with (only) the null entry.
template <std::size_t N> consteval bool well_formed(const rudidu_cmd (&table)[N])
{
    // The last entry must be the terminator, or the run-time scans that stop on a null name would
    // read past the array.
    if (table[N - 1].name != nullptr)
        return false;
    for (std::size_t i = 0; i + 1 < N; ++i) {
        // An earlier null name would end the table early at run time and hide the rows after it.
        if (table[i].name == nullptr)
            return false;
        // Compares by contents, so two rows named "send" in one table fail even as separate
        // literals; j also stops before the terminator.
        for (std::size_t j = i + 1; j + 1 < N; ++j)
            if (std::string_view(table[i].name) == table[j].name)
                return false;
    }
    return true;
}

} // namespace

// Every row of a group shares one init and one free hook, and so one record type; only run
// differs. Each `opts` slot starts null for init to fill.
constexpr rudidu_cmd rudidu_dataitem_cmds[] = {
    {"create", "Create a new data item", "<-n name> <-t type> <-v val> [-p prio]",
     rudidu_dataitem_init, rudidu_dataitem_create, rudidu_dataitem_free, nullptr},
    {"setval", "Set data item value by name", "<-n name> <-t type> <-v val>", rudidu_dataitem_init,
     rudidu_dataitem_setval, rudidu_dataitem_free, nullptr},
    {"subscribe", "Subcribe data item changes in cloud", "<-n name> [-o] [-c command ][-T seconds]",
     rudidu_dataitem_init, rudidu_dataitem_subscribe, rudidu_dataitem_free, nullptr},
    help_row(rudidu_dataitem_help),
    {},
};

constexpr rudidu_cmd rudidu_alarm_cmds[] = {
    {"send", "Send an alarm to cloud", "<-n name> [-d desc] [-c cond] [-s severity]",
     rudidu_alarm_init, rudidu_alarm_send, rudidu_alarm_free, nullptr},
    help_row(rudidu_alarm_help),
    {},
};

constexpr rudidu_cmd rudidu_event_cmds[] = {
    {"send", "Sent event", "<-n name> [-d desc]", rudidu_event_init, rudidu_event_send,
     rudidu_event_free, nullptr},
    help_row(rudidu_event_help),
    {},
};

constexpr rudidu_cmd rudidu_action_cmds[] = {
    {"subscribe", "Subscribe an action which execute a application", "<-n appname> [-c cmd]",
     rudidu_action_init, rudidu_action_subscribe, rudidu_action_free, nullptr},
    help_row(rudidu_action_help),
    {},
};

constexpr rudidu_cmd rudidu_file_cmds[] = {
    {"subscribe", "Subscribe file upload/download to/from the cloud",
     "<-n name> --up/--down [-p abs-path] [-c command] [-T timeout]", rudidu_file_init,
     rudidu_file_subscribe, rudidu_file_free, nullptr},
    help_row(rudidu_file_help),
    {},
};

constexpr rudidu_cmd rudidu_utils_cmds[] = {
    {"show", "Show agent status", nullptr, rudidu_utils_init, rudidu_utils_show, rudidu_utils_free,
     nullptr},
    help_row(rudidu_utils_help),
    {},
};

// This order is the order in which the top-level usage lists the groups.
constexpr rudidu_cmd rudidu_groups[] = {
    group_row("dataitem", "Data item related commands", rudidu_dataitem_cmds),
    group_row("alarm", "Alarm related commands", rudidu_alarm_cmds),
    group_row("event", "Event related commands", rudidu_event_cmds),
    group_row("action", "Action related commands", rudidu_action_cmds),
    group_row("file", "File related commands", rudidu_file_cmds),
    group_row("utils", "Other misc commands", rudidu_utils_cmds),
    {},
};

// Checked at compile time: a new table needs its own assert here to be covered.
static_assert(well_formed(rudidu_dataitem_cmds));
static_assert(well_formed(rudidu_alarm_cmds));
static_assert(well_formed(rudidu_event_cmds));
static_assert(well_formed(rudidu_action_cmds));
static_assert(well_formed(rudidu_file_cmds));
static_assert(well_formed(rudidu_utils_cmds));
static_assert(well_formed(rudidu_groups));
