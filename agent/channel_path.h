// The path of the channel for one subscription or transfer.
#pragma once

#include "agent/wire.h"

namespace eka {

// Forms the channel path for an item or file name into buf, in the channel
// directory with number 0. A "/" in the name becomes "_" in the path, so
// that a name such as "../../tmp/x" cannot put the channel outside the
// channel directory; the name sent to the agent stays as given. Gives buf,
// or null for a null name.
char *make_channel_path(char (&buf)[wire::kChannelPathBuf], const char *name);

} // namespace eka
