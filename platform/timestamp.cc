// Placeholder: not built yet.
#include "eka_platform.h"

extern "C" {

void eka_get_cur_time(eka_timestamp *) {  }

}
