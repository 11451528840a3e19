// Telemetry commands of the command layer: create or set a data item, wait
// for a data item's value from the cloud, send an alarm or an event. Each
// builds one telemetry object, hands it to the agent and destroys it.
#include <cstdio>
#include <memory>

#include "client/report.h"
#include "client/seconds_timeout.h"
#include "voza.h"

namespace {

// Lets TmObject call eka_tm_destroy when it leaves scope, so every early return in the commands
// below releases the object it created.
struct TmObjectDeleter {
    void operator()(eka_tm_object *obj) const { eka_tm_destroy(obj); }
};
using TmObject = std::unique_ptr<eka_tm_object, TmObjectDeleter>;

// Sets the attribute "data" from the member of value that type selects.
int set_data_value(eka_tm_object *obj, int type, const voza_dataitem_value *value)
{
    // A null value is refused only for the three known types; any other type reaches the default
    // branch, which never touches value.
    if (value == nullptr && type >= EKA_TM_DOUBLE && type <= EKA_TM_STRING)
        return EKA_ERR_BAD_PARAM;
    // The type picks which member of value is written as "data": for example EKA_TM_BOOL writes
    // value->flag through the bool setter.
    switch (type) {
    case EKA_TM_DOUBLE:
        return eka_tm_setvalue_double(obj, "data", value->number);
    case EKA_TM_BOOL:
        return eka_tm_setvalue_bool(obj, "data", value->flag);
    case EKA_TM_STRING:
        return eka_tm_setvalue_string(obj, "data", value->text);
    default:
        voza::error_line("Not support data item type: %d\n", type);
        return EKA_ERR_BAD_PARAM;
    }
}

int post(eka_tm_object *obj, const char *name)
{
    // Hands the object to the agent with 0 and a null pointer as the last two arguments; on
    // failure the line names the item and the agent's code is returned unchanged.
    int rc = eka_tm_post(voza_get_handle(), obj, 0, nullptr);
    if (rc != EKA_OK)
        voza::error_line("Post data item \"%s\" to cloud failed!\n", name);
    return rc;
}


} // namespace

extern "C" {

// Sets priority, then a time stamp from the wall clock, then the value, and posts; the first
// failing step returns its code and the object is destroyed on the way out.
int voza_dataitem_create(const char *name, int priority, int type,
                         const voza_dataitem_value *value)
{
    if (name == nullptr) {
        voza::error_line("Create data item: Bad parameters!\n");
        return EKA_ERR_BAD_PARAM;
    }
    TmObject obj(eka_tm_create("data-tm", name));
    if (!obj) {
        voza::error_line("Create data item \"%s\" failed!\n", name);
        return EKA_ERR_FAILED;
    }
    int rc = eka_tm_setvalue_int(obj.get(), "priority", priority);
    if (rc != EKA_OK) {
        voza::error_line("Set data item \"%s\" priority failed!\n", name);
        return rc;
    }
    eka_timeval now{};
    // voza_get_current_time has already printed its own error line, so only the code is returned
    // here.
    if (voza_get_current_time(&now) != EKA_OK)
        return EKA_ERR_FAILED;
    rc = eka_tm_settimestamp(obj.get(), &now);
    if (rc != EKA_OK) {
        voza::error_line("Set data item \"%s\" time stamp failed!\n", name);
        return rc;
    }
    rc = set_data_value(obj.get(), type, value);
    if (rc != EKA_OK) {
        voza::error_line("Set data item \"%s\" value failed!\n", name);
        return rc;
    }
    return post(obj.get(), name);
}

// Unlike voza_dataitem_create, sets only the value: no priority and no time stamp are added before
// the post.
int voza_dataitem_setval(const char *name, int type, const voza_dataitem_value *value)
{
    if (name == nullptr) {
        voza::error_line("Empty data item name!\n");
        return EKA_ERR_BAD_PARAM;
    }
    TmObject obj(eka_tm_create("data-tm", name));
    if (!obj) {
        voza::error_line("Create data item \"%s\" failed!\n", name);
        return EKA_ERR_FAILED;
    }
    int rc = set_data_value(obj.get(), type, value);
    if (rc != EKA_OK) {
        voza::error_line("Set data item \"%s\" value failed!\n", name);
        return rc;
    }
    return post(obj.get(), name);
}

int voza_dataitem_subscribe(const char *name, int timeout, int out)
{
    if (name == nullptr) {
        voza::error_line("Empty data item name!\n");
        return EKA_ERR_BAD_PARAM;
    }
    // A timeout of 0 gives a null time-out, so the subscription waits without limit.
    voza::SecondsTimeout wait(timeout);
    TmObject obj(eka_tm_create("data-tm", name));
    if (!obj) {
        voza::error_line("Create data item \"%s\" failed!\n", name);
        return EKA_ERR_FAILED;
    }
    // The values read below are taken from obj after this call has returned.
    int rc = eka_tm_subscribe(voza_get_handle(), obj.get(), name, wait.get());
    if (rc != EKA_OK) {
        voza::error_line("Subscribe data item \"%s\" failed!\n", name);
        return rc;
    }
    // With out at 0 the command only waits for the item; nothing is read or printed.
    if (out == 0)
        return EKA_OK;

    int32_t type = 0;
    // The datatype attribute held by obj, not the caller, chooses the reader below.
    rc = eka_tm_getvalue_int(obj.get(), "datatype", &type);
    if (rc != EKA_OK) {
        voza::error_line("Get data item \"%s\" type failed!\n", name);
        return rc;
    }
    voza::debug_trace("Data item \"%s\" type: %d\n", name, type);

    bool flag = false;
    char *text = nullptr;
    double number = 0.0;
    switch (type) {
    case EKA_TM_BOOL:
        rc = eka_tm_getvalue_bool(obj.get(), "data", &flag);
        break;
    case EKA_TM_STRING:
        rc = eka_tm_getvalue_string(obj.get(), "data", &text);
        break;
    // Every type other than bool and string, an unknown one included, is read as a double.
    default:
        rc = eka_tm_getvalue_double(obj.get(), "data", &number);
        break;
    }
    if (rc != EKA_OK) {
        // "Set", also for this read: callers match the text byte for byte.
        voza::error_line("Set data item \"%s\" value failed!\n", name);
        return rc;
    }
    voza::debug_trace("Data item type: %d\n", type);
    // No line end follows the value: a bool prints 1 or 0, and a double prints with %f, so 21.5
    // becomes 21.500000.
    switch (type) {
    case EKA_TM_BOOL:
        std::printf("%d", flag ? 1 : 0);
        break;
    case EKA_TM_STRING:
        std::printf("%s", text);
        break;
    default:
        std::printf("%f", number);
        break;
    }
    return EKA_OK;
}

// Description and condition are optional and set only when given; severity, time stamp, active and
// ack are set on every alarm before the post.
int voza_alarm_send(const char *name, const char *description, const char *condition,
                    int severity)
{
    if (name == nullptr) {
        voza::error_line("%s: Empty alarm name parameters!\n", __func__);
        return EKA_ERR_BAD_PARAM;
    }
    TmObject obj(eka_tm_create("alarm-tm", name));
    if (!obj) {
        voza::error_line("Create alarm \"%s\" failed!\n", name);
        return EKA_ERR_FAILED;
    }
    int rc;
    // rc is assigned only when description is non-null, because && stops before the setter
    // otherwise; the same holds for condition below.
    if (description != nullptr &&
        (rc = eka_tm_setvalue_string(obj.get(), "description", description)) != EKA_OK) {
        voza::error_line("Set alarm \"%s\" description failed!\n", name);
        return rc;
    }
    if (condition != nullptr &&
        (rc = eka_tm_setvalue_string(obj.get(), "condition", condition)) != EKA_OK) {
        voza::error_line("Set alarm \"%s\" condition failed!\n", name);
        return rc;
    }
    if ((rc = eka_tm_setvalue_int(obj.get(), "severity", severity)) != EKA_OK) {
        voza::error_line("Set alarm \"%s\" severity failed!\n", name);
        return rc;
    }
    eka_timeval now{};
    if (voza_get_current_time(&now) != EKA_OK)
        return EKA_ERR_FAILED;
    if ((rc = eka_tm_settimestamp(obj.get(), &now)) != EKA_OK) {
        voza::error_line("Set alarm \"%s\" time stamp failed!\n", name);
        return rc;
    }
    // Each alarm leaves here active and not yet acknowledged.
    if ((rc = eka_tm_setvalue_bool(obj.get(), "active", true)) != EKA_OK) {
        voza::error_line("Set alarm \"%s\" to be active failed!\n", name);
        return rc;
    }
    if ((rc = eka_tm_setvalue_bool(obj.get(), "ack", false)) != EKA_OK) {
        voza::error_line("Set alarm \"%s\" to not been acknowledged failed!\n", name);
        return rc;
    }
    return post(obj.get(), name);
}

// An event carries only its name and an optional description; no priority or time stamp is set
// here.
int voza_event_send(const char *name, const char *description)
{
    if (name == nullptr) {
        voza::error_line("%s: Empty name parameters!\n", __func__);
        return EKA_ERR_BAD_PARAM;
    }
    TmObject obj(eka_tm_create("event-tm", name));
    if (!obj) {
        voza::error_line("Create event \"%s\" failed!\n", name);
        return EKA_ERR_FAILED;
    }
    if (description != nullptr) {
        int rc = eka_tm_setvalue_string(obj.get(), "description", description);
        if (rc != EKA_OK) {
            voza::error_line("Set event \"%s\" description failed!\n", name);
            return rc;
        }
    }
    return post(obj.get(), name);
}

} // extern "C"
