// The invocation of a registered action, as the command layer's action
// subscription takes it. The agent accepts the registration, sends the
// rest of the input cut into whole messages, and last says that the
// application is no longer registered, so that every wait ends. The first
// byte chooses whether invocations carry back the registered handler (as
// a faithful agent does) or the input's own value, whether a command line
// was given, and how the shell ends.
#include <cstdint>

#include "support/agent.h"
#include "support/target.h"
#include "voza.h"

namespace {

using namespace eka::wire;

enum Flags : uint8_t {
    kReturnCallback = 1,
    kCommand = 2,
    kShellFails = 4,
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::Agent &agent = fuzz::Agent::get();
    fuzz::Input in(data, size);
    const uint8_t flags = in.byte();

    static fuzz::Script script;
    script = fuzz::Script{};
    script.request_type = APP_ACTION_REGISTRATION_REQUEST;
    script.return_callback = (flags & kReturnCallback) != 0;
    eka_msg accepted = fuzz::Agent::make(APP_ACTION_REGISTRATION_RESPONSE);
    accepted.client_id = 101;
    script.add_reply(accepted);
    fuzz::add_replies(script, in, 1);
    script.add_reply(fuzz::Agent::make(APP_ACTION_UNREGISTRATION_RESPONSE));

    fuzz::handle();
    fuzz::Shell::enter((flags & kShellFails) != 0 ? 256 : 0);
    agent.arm(script);
    voza_action_subscribe("app", (flags & kCommand) != 0 ? "run-it --now" : nullptr);
    fuzz::Shell::leave();

    agent.settle();
    fuzz::drain(voza_get_handle());
    return 0;
}
