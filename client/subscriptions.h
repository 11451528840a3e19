// Internal to the command layer: the action handler that
// voza_action_subscribe registers, and the command line it builds.
#pragma once

#include <cstddef>
#include <cstdint>

namespace voza {

// The handler's command-line buffer; longer lines are cut to 1023 characters.
inline constexpr std::size_t kActionCmdlineBuf = 1024;

// The registered command unchanged when there is one; otherwise the
// application name, a blank and the argument text, or the bare name when
// there is no argument text. Always terminated within len bytes.
void build_action_cmdline(char *buf, std::size_t len, const char *command, const char *app_name,
                          const char *args);

// The action handler: runs the command line for an invocation of the
// registered application.
int run_action(uint64_t ctx, const char *app_name, const char *args);

} // namespace voza
