// Placeholder: not built yet.
#include "eka_agent.h"

extern "C" {

eka_tm_object * eka_tm_create(const char *, const char *) { return nullptr; }
eka_tm_object * eka_tm_reset(eka_tm_object *, const char *) { return nullptr; }
int eka_tm_destroy(eka_tm_object *) { return -1000; }
eka_tm_object * eka_data_create(const char *) { return nullptr; }
eka_tm_object * eka_alarm_create(const char *) { return nullptr; }
eka_tm_object * eka_event_create(const char *) { return nullptr; }
eka_tm_object * eka_data_reset(eka_tm_object *, const char *) { return nullptr; }
eka_tm_object * eka_alarm_reset(eka_tm_object *, const char *) { return nullptr; }
eka_tm_object * eka_event_reset(eka_tm_object *, const char *) { return nullptr; }
void eka_data_destroy(eka_tm_object *) {  }
void eka_alarm_destroy(eka_tm_object *) {  }
void eka_event_destroy(eka_tm_object *) {  }
int eka_tm_setvalue_string(eka_tm_object *, const char *, const char *) { return -1000; }
int eka_tm_getvalue_string(eka_tm_object *, const char *, char **) { return -1000; }
int eka_tm_setvalue_int(eka_tm_object *, const char *, int32_t) { return -1000; }
int eka_tm_getvalue_int(eka_tm_object *, const char *, int32_t *) { return -1000; }
int eka_tm_setvalue_double(eka_tm_object *, const char *, double) { return -1000; }
int eka_tm_getvalue_double(eka_tm_object *, const char *, double *) { return -1000; }
int eka_tm_setvalue_bool(eka_tm_object *, const char *, bool) { return -1000; }
int eka_tm_getvalue_bool(eka_tm_object *, const char *, bool *) { return -1000; }
int eka_tm_setaux(eka_tm_object *, const char *, const eka_tm_object *) { return -1000; }
int eka_tm_getaux(eka_tm_object *, const char *, eka_tm_object *) { return -1000; }
int eka_tm_settimestamp(eka_tm_object *, const eka_timeval *) { return -1000; }
int eka_tm_gettimestamp(eka_tm_object *, eka_timeval *) { return -1000; }

}
