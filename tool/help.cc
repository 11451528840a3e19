// Banner, usage and help output, generated from the command tables and the
// option help texts. Everything here goes to standard output.
#include <cstdio>
#include <string_view>

#include "tool/cli.h"

namespace {

// Build date and time of this file, in the compiler's forms
// ("Jul  4 2016", "02:27:58").
constexpr const char build_date[] = __DATE__;
constexpr const char build_time[] = __TIME__;
// Pins the standard fixed widths, 11 characters for __DATE__ (a one-digit day is padded with a
// space) and 8 for __TIME__; a compiler using other forms fails the build here.
static_assert(std::string_view(build_date).size() == 11 && std::string_view(build_time).size() == 8);

constexpr const char rule[] = "============================================================";
static_assert(std::string_view(rule).size() == 60);

// The group help: banner, the group's sub-commands and its option texts.
int show_group_help(const rudidu_cmd *table, const char *const *help)
{
    // Finds the group by pointer: the group row whose `opts` is this very table gives the name, so
    // rudidu_alarm_cmds gives "alarm". With no match, group stays null and the top-level usage
    // form is printed.
    const char *group = nullptr;
    for (const rudidu_cmd *g = rudidu_groups; g->name; ++g)
        if (g->opts == table)
            group = g->name;

    rudidu_print_banner();
    rudidu_usage(group, table);
    rudidu_print_options(help);
    std::putchar('\n');
    return 0;
}

} // namespace

extern "C" {

void rudidu_print_banner(void)
{
    std::puts(rule);
    // Tool name and version, then build date and time in brackets, indented ten spaces between the
    // two rules.
    std::printf("          %s:%s @[%s %s]\n", rudidu::tool_name, rudidu::tool_version, build_date,
                build_time);
    std::puts(rule);
}

void rudidu_usage(const char *group, const rudidu_cmd *table)
{
    if (!group) {
        std::printf("Usage: %s <cmd-group> <sub-cmd> [options ...]\n\n", rudidu::tool_name);
        std::puts("Command groups:");
    } else {
        std::printf("Usage: %s %s <sub-cmd> [options ...]\n\n", rudidu::tool_name, group);
        std::puts("Sub commands:");
    }
    // Rows print until the null-name terminator. A null usage prints the name alone, and a null
    // desc skips the second, double-tab line.
    for (const rudidu_cmd *e = table; e->name; ++e) {
        std::printf("\t%s", e->name);
        if (e->usage)
            std::printf(" %s\n", e->usage);
        else
            std::putchar('\n');
        if (e->desc)
            std::printf("\t\t%s\n", e->desc);
    }
}

void rudidu_print_options(const char *const *help)
{
    std::puts("\nOptions:");
    // Texts carry their own newlines and tabs for continuation lines. An empty list, as for utils,
    // prints only the heading.
    for (const char *const *h = help; *h; ++h)
        std::printf("\t%s\n", *h);
}

// Each help hook ignores its record. Its table must be the same array the group row points at, or
// the group name is not found.
int rudidu_dataitem_help(void *) { return show_group_help(rudidu_dataitem_cmds, rudidu_dataitem_opts_help); }
int rudidu_alarm_help(void *) { return show_group_help(rudidu_alarm_cmds, rudidu_alarm_opts_help); }
int rudidu_event_help(void *) { return show_group_help(rudidu_event_cmds, rudidu_event_opts_help); }
int rudidu_action_help(void *) { return show_group_help(rudidu_action_cmds, rudidu_action_opts_help); }
int rudidu_file_help(void *) { return show_group_help(rudidu_file_cmds, rudidu_file_opts_help); }
int rudidu_utils_help(void *) { return show_group_help(rudidu_utils_cmds, rudidu_utils_opts_help); }

} // extern "C"
