// Stop signals: a client stopped while it waits (Ctrl-C, kill, timeout(1))
// must not leave its queues and channel behind, and whoever stopped it must
// still see it killed by that signal. Until it has made something, the
// default action is all a stop signal needs.
#include "platform/cleanup.h"
#include "tool/rudidu.h"

void rudidu_clean_up_on_stop_signals(void) { eka::cleanup::remove_on_stop_signals(); }
