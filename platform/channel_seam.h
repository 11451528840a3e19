// Test seam of the channel creation: a hook that runs between making the
// FIFO and opening it, so that a test can put something else at the path
// in that window without racing. Not exported; nothing sets it outside tests.
#pragma once

namespace eka::seam {

using ChannelMadeHook = void (*)(const char *path);

// Sets the hook (null: none) and gives the previous one.
ChannelMadeHook set_channel_made_hook(ChannelMadeHook hook);

} // namespace eka::seam
