// Placeholder: not built yet.
#include "eka_agent.h"

extern "C" {

int eka_reg_app_ex_handler(agent_handle *, eka_app_handler, const char *) { return -1000; }
int eka_action_subscribe(agent_handle *, eka_app_handler, const char *) { return -1000; }
int eka_action_unsubscribe(agent_handle *, const char *) { return -1000; }
int eka_action_wait(agent_handle *, const eka_timeval *) { return -1000; }

}
