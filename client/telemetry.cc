// Placeholder: not built yet.
#include "voza.h"

extern "C" {

int voza_dataitem_create(const char *, int, int, const voza_dataitem_value *) { return -1000; }
int voza_dataitem_setval(const char *, int, const voza_dataitem_value *) { return -1000; }
int voza_dataitem_subscribe(const char *, int, int) { return -1000; }
int voza_alarm_send(const char *, const char *, const char *, int) { return -1000; }
int voza_event_send(const char *, const char *) { return -1000; }

}
