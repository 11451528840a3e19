// Program entry: pick the group and sub-command from the command line and
// run the entry's hooks in the order init, run, free.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tool/cli.h"

namespace {

using namespace rudidu;

// Plain strcmp throughout: every C library function a short command calls
// for the first time costs it a symbol lookup.
bool same(const char *a, const char *b) { return std::strcmp(a, b) == 0; }

bool asks_for_help(const char *word) { return same(word, "help") || same(word, "--help") || same(word, "-h"); }

void print_top_help()
{
    rudidu_print_banner();
    rudidu_usage(nullptr, rudidu_groups);
    std::printf("\nPlease try to set \"RURU_RODEZ=1\" to run %s in debug mode.\n", tool_name);
    std::printf("\nPlease try \"%s <cmd-group> help\" for more information.\n\n", tool_name);
}

void point_to_help() { error_line("Please try \"%s help\" for more help.\n\n", tool_name); }

// RURU_RODEZ switches debug on when its first character is the digit 1.
void read_debug_switch()
{
    const char *value = std::getenv("RURU_RODEZ");
    if (value && value[0] == '1')
        voza_set_debug(1);
}

const rudidu_cmd *find(const rudidu_cmd *table, const char *name)
{
    for (const rudidu_cmd *e = table; e->name; ++e)
        if (same(name, e->name))
            return e;
    return nullptr;
}

const rudidu_cmd *find_group(const char *name)
{
    for (const rudidu_cmd *g = rudidu_groups; g->name; ++g)
        if (same(name, g->name) && g->opts)
            return g;
    return nullptr;
}

// init, then run only when init succeeded, then free in every case. The
// record is read from the entry after init has stored it; once freed, the
// slot is cleared so that it never points at released memory.
int run_hooks(const rudidu_cmd &entry, int argc, char **argv)
{
    int status = ok;
    if (entry.init)
        status = entry.init(argc, argv, &entry);
    if (status == ok && entry.run)
        status = entry.run(entry.opts);
    if (entry.free)
        entry.free(entry.opts);
    entry.opts = nullptr;
    return status;
}

// The shell sees the low 8 bits of the status: a failure whose low 8 bits
// are all zero (an agent's result of 256, say) would read as success.
int exit_status(int status)
{
    return status != ok && (status & 0xff) == 0 ? 1 : status;
}

} // namespace

int rudidu_main(int argc, char **argv)
{
    if (argc > 1 && asks_for_help(argv[1])) {
        print_top_help();
        return ok;
    }
    if (argc <= 2) {
        error_line("Too few parameters!\n");
        point_to_help();
        return bad_option;
    }
    read_debug_switch();

    const rudidu_cmd *group = find_group(argv[1]);
    if (!group) {
        error_line("Command group \"%s\" is not supported!\n", argv[1]);
        point_to_help();
        return unknown_group;
    }

    int status;
    if (const rudidu_cmd *entry = find(static_cast<const rudidu_cmd *>(group->opts), argv[2])) {
        status = run_hooks(*entry, argc - 2, argv + 2);
    } else {
        error_line("Sub command \"%s\" is not supported by %s!\n", argv[2], argv[1]);
        status = unknown_subcmd;
    }
    debug_trace("## Return: %d ##\n", status);
    return exit_status(status);
}
