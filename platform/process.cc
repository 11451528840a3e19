// Placeholder: not built yet.
#include "eka_platform.h"

extern "C" {

int eka_setup_signals(eka_signal_handler) { return -1000; }
int eka_task_create(pthread_t *, const eka_task_attr *, void *(*)(void *)) { return -1000; }
int eka_osinfo_get(char *, uint64_t) { return -1000; }
int64_t eka_get_processid(void) { return 0; }
int eka_sem_create(void *) { return -1000; }
int eka_sem_delete(void *) { return -1000; }
int eka_sem_take(void *) { return -1000; }
int eka_sem_give(void *) { return -1000; }
int eka_ota_init(void) { return -1000; }
int eka_ota_finish(void) { return -1000; }

}
