// rudidu <cmd-group> <sub-cmd> [options ...]
#include "tool/rudidu.h"

int main(int argc, char **argv) { return rudidu_main(argc, argv); }
