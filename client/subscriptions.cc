// Action and file subscriptions of the command layer: register an
// application and run a command line when the cloud invokes it; subscribe
// a file for upload or download and wait until the transfer is reported.
#include "client/report.h"
#include "client/seconds_timeout.h"
#include "client/subscriptions.h"

#include <cstdio>
#include <cstring>

#include "voza.h"

namespace {

// Set by voza_action_subscribe once the registration has succeeded and
// read by its handler; they point at the caller's strings, which stay
// valid while the wait runs.
const char *g_registered_name = nullptr;
const char *g_registered_command = nullptr;

const char *shown(const char *text) { return text != nullptr ? text : "(null)"; }

} // namespace

namespace voza {

void build_action_cmdline(char *buf, std::size_t len, const char *command, const char *app_name,
                          const char *args)
{
    if (command != nullptr)
        std::snprintf(buf, len, "%s", command);
    else if (args != nullptr)
        std::snprintf(buf, len, "%s %s", app_name, args);
    else
        std::snprintf(buf, len, "%s", app_name);
}

int run_action(uint64_t /*ctx*/, const char *app_name, const char *args)
{
    if (app_name == nullptr) {
        error_line("Application handle: empty name!\n");
        return EKA_ERR_BAD_PARAM;
    }
    debug_trace("Application handle: appname=\"%s\", myname=\"%s\"!\n", app_name,
                shown(g_registered_name));
    if (g_registered_name == nullptr || std::strcmp(app_name, g_registered_name) != 0) {
        error_line("Application handle: require name \"%s\", but it's \"%s\"!\n",
                   shown(g_registered_name), app_name);
        return EKA_ERR_BAD_PARAM;
    }

    char cmdline[kActionCmdlineBuf];
    build_action_cmdline(cmdline, sizeof cmdline, g_registered_command, app_name, args);
    debug_trace("Application handle: cmd=\"%s\"\n", shown(g_registered_command));
    return voza_system_call(cmdline);
}

} // namespace voza

extern "C" {

int voza_action_subscribe(const char *app_name, const char *command)
{
    if (app_name == nullptr) {
        voza::error_line("%s: Empty application name!\n", __func__);
        return EKA_ERR_BAD_PARAM;
    }
    agent_handle *handle = voza_get_handle();
    int rc = eka_action_subscribe(handle, voza::run_action, app_name);
    if (rc != EKA_OK) {
        voza::error_line("Subscribe action on application \"%s\" failed!\n", app_name);
        return rc;
    }
    g_registered_name = app_name;
    g_registered_command = command;

    // One invocation is served; the wait has no time limit.
    rc = eka_action_wait(handle, nullptr);
    if (rc != EKA_OK) {
        // No unregistration here: the delete notice of the action queue at
        // exit tells the agent that the registration is gone, and after an
        // unasked 17 there is nothing left to withdraw.
        voza::error_line("Execute application \"%s\" failed!\n", app_name);
        return rc;
    }
    return EKA_OK;
}

int voza_file_subscribe_upload(const char *name, int timeout)
{
    if (name == nullptr) {
        voza::error_line("%s: Empty name parameters!\n", __func__);
        return EKA_ERR_BAD_PARAM;
    }
    const voza::SecondsTimeout limit(timeout);
    const int rc = eka_file_upload(voza_get_handle(), name, limit.get());
    if (rc != EKA_OK)
        voza::error_line("Subscribe file \"%s\" upload failed!\n", name);
    return rc;
}

int voza_file_subscribe_download(const char *name, const char *dir, int timeout)
{
    if (name == nullptr) {
        voza::error_line("%s: Empty name parameters!\n", __func__);
        return EKA_ERR_BAD_PARAM;
    }
    const voza::SecondsTimeout limit(timeout);
    // Without a directory the file stays where the agent put it.
    const int rc = eka_file_download(voza_get_handle(), name, dir, limit.get());
    if (rc != EKA_OK)
        voza::error_line("Subscribe file \"%s/%s\" download failed!\n",
                         dir != nullptr ? dir : "<agent-home>", name);
    return rc;
}

} // extern "C"
