// Placeholder: not built yet.
#include "eka_agent.h"

extern "C" {

int eka_file_download(agent_handle *, const char *, const char *, const eka_timeval *) { return -1000; }
int eka_file_upload_ex(agent_handle *, const char *, const char *, const eka_timeval *) { return -1000; }
int eka_file_upload(agent_handle *, const char *, const eka_timeval *) { return -1000; }

}
