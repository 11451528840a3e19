// Placeholder: not built yet.
#include "voza.h"

extern "C" {

int voza_action_subscribe(const char *, const char *) { return -1000; }
int voza_file_subscribe_upload(const char *, int) { return -1000; }
int voza_file_subscribe_download(const char *, const char *, int) { return -1000; }

}
