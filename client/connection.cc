// Placeholder: not built yet.
#include "voza.h"

extern "C" {

void voza_set_debug(int) {  }
int voza_get_debug(void) { return -1000; }
int voza_system_call(const char *) { return -1000; }
int voza_get_current_time(eka_timeval *) { return -1000; }
int voza_init(void) { return -1000; }
int voza_exit(void) { return -1000; }
agent_handle * voza_get_handle(void) { return nullptr; }
int voza_utils_status(void) { return -1000; }

}
