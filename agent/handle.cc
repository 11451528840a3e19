// Placeholder: not built yet.
#include "eka_agent.h"

extern "C" {

agent_handle * eka_gethandle(void) { return nullptr; }
int eka_client_mq_create(agent_handle *, uint32_t, eka_mq_attr *) { return -1000; }
int eka_delete_handle(agent_handle *) { return -1000; }
int eka_getinfo(agent_handle *, agent_info *) { return -1000; }
int eka_restore_factory_software_image(agent_handle *) { return -1000; }

}
