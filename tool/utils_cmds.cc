// The utils group: show prints the agent's status text.
#include "tool/cli.h"

// utils show takes no options.
constexpr const char *rudidu_utils_opts_help[] = {nullptr};

extern "C" {

int rudidu_utils_init(int, char **, const rudidu_cmd *) { return rudidu::open_agent(); }

int rudidu_utils_show(void *) { return voza_utils_status(); }

int rudidu_utils_free(void *)
{
    voza_exit();
    return 0;
}

} // extern "C"
