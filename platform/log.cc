// Placeholder: not built yet.
#include "eka_platform.h"

extern "C" {

int eka_log_open(void) { return -1000; }
void eka_log_close(void) {  }
void eka_log(uint32_t, const char *, ...) {  }
void eka_vlog(uint32_t, FILE *, const char *, va_list) {  }
void eka_setlog_fs(FILE *) {  }
FILE * eka_getlog_fs(void) { return nullptr; }
int eka_setlog_level(uint32_t) { return -1000; }
uint32_t eka_getlog_level(void) { return 0; }

}
