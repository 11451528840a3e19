// Placeholder: not built yet.
#include "eka_platform.h"

extern "C" {

int eka_mq_create(int *, const eka_mq_attr *) { return -1000; }
int eka_mq_close(int) { return -1000; }
int eka_mq_unlink(const char *) { return -1000; }
int eka_msg_send(int, const void *, uint64_t, uint32_t, const eka_timeval *) { return -1000; }
int eka_msg_receive(int, void *, uint64_t, uint32_t *, const eka_timeval *) { return -1000; }
char * eka_get_q_name(char *, uint64_t, uint32_t, int32_t) { return nullptr; }
char * eka_get_channel_name(char *, uint64_t, const char *, int32_t, const char *) { return nullptr; }

}
