// Placeholder: not built yet.
#include "eka_agent.h"

extern "C" {

int eka_tm_post(agent_handle *, eka_tm_object *, int32_t, void *) { return -1000; }
int eka_tm_subscribe(agent_handle *, eka_tm_object *, const char *, const eka_timeval *) { return -1000; }

}
