// rudidu <cmd-group> <sub-cmd> [options ...]
#include "tool/rudidu.h"

int main(int argc, char **argv)
{
    rudidu_clean_up_on_stop_signals();
    return rudidu_main(argc, argv);
}
