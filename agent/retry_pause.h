// The pause between attempts to reach an agent that is not up yet. It sits
// behind a replaceable function so that tests can check the time asked for
// without spending it. Internal to the layers: not exported.
#pragma once

namespace eka {

// Pauses for `ms` milliseconds. Gives the milliseconds still left when a
// signal ended the pause early, 0 when it ran its full length.
using PauseFn = unsigned (*)(unsigned ms);

// The real pause: one nanosleep, which a signal ends early.
unsigned sleep_ms(unsigned ms);

// What eka_gethandle pauses with between attempts: sleep_ms unless a test
// put another function here.
extern PauseFn retry_pause;

} // namespace eka
