// Placeholder: not built yet.
#include "eka_platform.h"

extern "C" {

int eka_create_channel(const char *, int *, int, uint32_t, int) { return -1000; }
int eka_channel_read(void *, uint64_t, const eka_timeval *, int) { return -1000; }
int eka_read(int, void *, uint64_t) { return -1000; }
int eka_channel_write(int, const void *, int32_t) { return -1000; }
int eka_channel_close(int) { return -1000; }
int eka_unlink_channel(const char *) { return -1000; }
int eka_file_copy(const char *, const char *) { return -1000; }
char * eka_encode_abs_file_path(char *, const char *, uint64_t, const char *, uint64_t) { return nullptr; }
int eka_stat(const char *, int32_t) { return -1000; }

}
