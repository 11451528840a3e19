/* The public headers are plain C: include them all and call through them. */
#include "eka_agent.h"
#include "eka_common.h"
#include "eka_platform.h"
#include "voza.h"

int main(void)
{
    char name[31];
    eka_timeval tv = {0, 0};
    voza_dataitem_value v = {1.5, true, NULL};
    agent_handle h;
    (void)tv;
    (void)v;
    (void)h;
    /* slot 4 does not exist: the name helper refuses it */
    if (eka_get_q_name(name, sizeof name, 4, 0) != NULL)
        return 1;
    return sizeof(agent_handle) == 248 ? 0 : 1;
}
