// Telemetry objects: data items, alarms and events, created by kind name,
// filled and read through named attributes, stamped with the wall clock.
// The objects' byte layouts are protocol: the post copies them whole into a
// message and the subscription overwrites a data object with the agent's.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "agent/first_block.h"
#include "agent/report.h"
#include "agent/telemetry_internal.h"
#include "agent/wire.h"
#include "eka_agent.h"

namespace eka {

// Each row gives an attribute's exact name, the index the switches below select on, and a mask of
// the kinds that carry it. carried_attr accepts an attribute when the object's kind shares a bit
// with that mask. Example: "name" lists all three kinds, so an event passes; "data" lists only
// EKA_TM_DATA.
const tm_attr tm_attrs[kTmAttrCount] = {
    {"name", kAttrName, EKA_TM_DATA | EKA_TM_ALARM | EKA_TM_EVENT},
    {"description", kAttrDescription, EKA_TM_ALARM | EKA_TM_EVENT},
    {"severity", kAttrSeverity, EKA_TM_ALARM | EKA_TM_EVENT},
    {"priority", kAttrPriority, EKA_TM_DATA | EKA_TM_ALARM | EKA_TM_EVENT},
    {"data", kAttrData, EKA_TM_DATA},
    {"datatype", kAttrDatatype, EKA_TM_DATA},
    {"active", kAttrActive, EKA_TM_ALARM},
    {"ack", kAttrAck, EKA_TM_ALARM},
    {"condition", kAttrCondition, EKA_TM_ALARM},
    {"aux-data-tm", kAttrAux, EKA_TM_ALARM},
};

// The records keep their references as 64-bit numbers, so a pointer is widened to uint64_t
// whatever its width on this platform.
uint64_t address_of(const void *p)
{
    return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p));
}

} // namespace eka

namespace {

// One telemetry object of any kind at a time without the heap.
constinit eka::FirstBlock<std::max({eka::wire::kDataSize, eka::wire::kAlarmSize,
                                    eka::wire::kEventSize})>
    object_blocks;

using eka::wire::eka_tm_alarm;
using eka::wire::eka_tm_data;
using eka::wire::eka_tm_event;

// kNotValidHandle is printed by reset and destroy for an object that fails is_valid. kNotValidType
// is printed for an unknown kind name in eka_tm_create, or an unknown kind field in reset and
// destroy.
constexpr const char *kNotValidHandle = "Not a valid telemetry handle";
constexpr const char *kNotValidType = "Not a valid telemetry type";
constexpr const char *kCannotSet = "Cannot set telemetry attribute with this data type";
// The not-supported wordings differ between the functions on purpose: each
// function keeps its own line, and callers match each byte for byte.
constexpr const char *kNotSupportedDot = "Telemetry object does not support this attribute.";
// kNotSupported is used by eka_tm_getvalue_double, both bool functions and check_aux.
// kNotTmNotSupported is used by eka_tm_getvalue_string, both int functions and
// eka_tm_setvalue_double. kNotSupportedDot is used only by eka_tm_setvalue_string.
constexpr const char *kNotSupported = "Telemetry object does not support this attribute";
constexpr const char *kNotTmNotSupported = "Not telemetry object does not support this attribute";

// Valid priorities are 0 to 2. eka_tm_setvalue_int compares as unsigned, so -1 becomes 4294967295,
// which is above 2 and is refused.
constexpr int32_t kMaxPriority = 2;

// These casts read the same storage as a kind's own record. Callers choose the cast from the
// attribute row, and a row matches only when obj->kind carries that attribute.
eka_tm_data *as_data(eka_tm_object *obj) { return reinterpret_cast<eka_tm_data *>(obj); }
const eka_tm_data *as_data(const eka_tm_object *obj)
{
    return reinterpret_cast<const eka_tm_data *>(obj);
}
eka_tm_alarm *as_alarm(eka_tm_object *obj) { return reinterpret_cast<eka_tm_alarm *>(obj); }
eka_tm_event *as_event(eka_tm_object *obj) { return reinterpret_cast<eka_tm_event *>(obj); }

// Only a non-null object whose tag equals EKA_TM_OBJECT_TAG passes. reset_header sets that tag,
// and every public entry tests it first.
bool is_valid(const eka_tm_object *obj) { return obj != nullptr && obj->tag == EKA_TM_OBJECT_TAG; }

// Stamps the object with the current time. The value setters and the bool setter call it. Setting
// the name, description, condition, priority or severity leaves the stamp as it was.
void refresh_time(eka_tm_object *obj)
{
    eka_timestamp now{};
    eka_get_cur_time(&now);
    obj->ts_sec = now.ts_sec;
    obj->ts_usec = now.ts_usec;
}

// Clears a record of the given size and sets the header's defaults and name.
// The name is taken before the clearing: it may be the object's own.
void reset_header(eka_tm_object *obj, std::size_t size, uint32_t kind, const char *name)
{
    char saved[sizeof obj->name];
    eka::copy_text(saved, name);
    std::memset(obj, 0, size);
    obj->tag = EKA_TM_OBJECT_TAG;
    obj->kind = kind;
    // New objects of every kind start at priority 1, the middle of the 0 to 2 range.
    obj->priority = 1;
    refresh_time(obj);
    // The saved buffer is copied back whole, after the clearing and the stamp, so the name
    // survives even when it pointed into obj itself.
    std::memcpy(obj->name, saved, sizeof saved);
}

// Finds the row for attr that obj's kind carries. Prints not_supported and
// gives -1 for an unknown attribute or one the kind does not carry.
int carried_attr(const eka_tm_object *obj, const char *attr, const char *not_supported)
{
    int index = eka::tm_attr_index(attr);
    // Example: "active" on a data object has the mask EKA_TM_ALARM. ANDed with the object's kind
    // it gives 0, so kAttrActive is never reached for data.
    if (index < 0 || (obj->kind & static_cast<uint32_t>(eka::tm_attrs[index].kinds)) == 0) {
        eka::report_line(not_supported);
        return -1;
    }
    return index;
}

// This is the common default of every setter and getter switch, for an attribute the object
// carries but this function does not handle. The getters print the same set wording, for example
// when "priority" is asked for as a string.
int cannot_set()
{
    eka::report_line(kCannotSet);
    return EKA_ERR_FAILED;
}

// The checks shared by eka_tm_setaux and eka_tm_getaux. Gives 1 when the
// caller goes on with the copy, otherwise the result to return.
int check_aux(eka_tm_object *alarm, const char *attr, const eka_tm_object *data)
{
    if (!is_valid(alarm) || attr == nullptr)
        return EKA_ERR_FAILED;
    int index = carried_attr(alarm, attr, kNotSupported);
    if (index < 0)
        return EKA_ERR_FAILED;
    // Any carried attribute other than aux-data-tm returns EKA_OK here with nothing copied, so
    // setaux or getaux given "name" succeeds and has no effect. Only the aux attribute goes on to
    // the checks below and to the value 1.
    if (index != eka::kAttrAux)
        return EKA_OK;
    // The row already limits aux-data-tm to alarms. This test of the exact kind prints its own
    // line.
    if (alarm->kind != EKA_TM_ALARM) {
        eka::report_line("This telemetry does not support auxiliary telemetry");
        return EKA_ERR_FAILED;
    }
    // The data object is checked only on the aux path; for any other attribute it may even be
    // null.
    if (!is_valid(data)) {
        eka::report_line("Invalid telemetry item");
        return EKA_ERR_FAILED;
    }
    if (data->kind != EKA_TM_DATA) {
        eka::report_line("Invalid auxiliary telemetry");
        return EKA_ERR_FAILED;
    }
    return 1;
}

} // namespace

namespace eka {

int tm_attr_index(const char *attr)
{
    // This is an exact, case-sensitive search, and attr must be non-null. carried_attr uses the
    // result as a position in tm_attrs, so each row's index field must equal its place in the
    // table.
    for (const tm_attr &row : tm_attrs)
        if (std::strcmp(row.name, attr) == 0)
            return row.index;
    return -1;
}

} // namespace eka

extern "C" {

// ---- Create, reset, destroy ----

eka_tm_object *eka_data_create(const char *name)
{
    // The static block serves whichever kind asks first, because its size is the largest of the
    // three record sizes. Later objects come from the heap.
    void *mem = object_blocks.take_zeroed(eka::wire::kDataSize);
    if (mem == nullptr) {
        // A data object reports with the alarm's text; callers match it.
        eka::report_line("Failed to get memory while creating alarm");
        return nullptr;
    }
    // The block is already zeroed. The reset clears it again and then sets the tag, kind, defaults
    // and name.
    return eka_data_reset(static_cast<eka_tm_object *>(mem), name);
}

eka_tm_object *eka_alarm_create(const char *name)
{
    void *mem = object_blocks.take_zeroed(eka::wire::kAlarmSize);
    if (mem == nullptr) {
        eka::report_line("Failed to get memory while creating alarm");
        return nullptr;
    }
    return eka_alarm_reset(static_cast<eka_tm_object *>(mem), name);
}

eka_tm_object *eka_event_create(const char *name)
{
    void *mem = object_blocks.take_zeroed(eka::wire::kEventSize);
    if (mem == nullptr) {
        eka::report_line("Failed to get memory while creating event");
        return nullptr;
    }
    return eka_event_reset(static_cast<eka_tm_object *>(mem), name);
}

// obj is not checked here. It must hold at least kDataSize bytes, and name must be non-null.
// eka_tm_reset checks name, but direct callers must ensure it themselves.
eka_tm_object *eka_data_reset(eka_tm_object *obj, const char *name)
{
    reset_header(obj, eka::wire::kDataSize, EKA_TM_DATA, name);
    // name_ref points at this object's own name field, so a copied record must have it repointed,
    // as eka_tm_getaux does.
    as_data(obj)->desc.name_ref = eka::address_of(obj->name);
    return obj;
}

eka_tm_object *eka_alarm_reset(eka_tm_object *obj, const char *name)
{
    reset_header(obj, eka::wire::kAlarmSize, EKA_TM_ALARM, name);
    eka_tm_alarm *alarm = as_alarm(obj);
    alarm->name_ref = eka::address_of(obj->name);
    alarm->description_ref = eka::address_of(obj->description);
    alarm->spare = 0;
    alarm->post_severity = 0;
    // A new alarm starts active and unacknowledged. aux_ref stays 0 until eka_tm_setaux copies
    // data into the alarm.
    alarm->active = 1;
    alarm->ack = 0;
    alarm->aux_ref = 0;
    return obj;
}

eka_tm_object *eka_event_reset(eka_tm_object *obj, const char *name)
{
    reset_header(obj, eka::wire::kEventSize, EKA_TM_EVENT, name);
    eka_tm_event *event = as_event(obj);
    event->name_ref = eka::address_of(obj->name);
    event->description_ref = eka::address_of(obj->description);
    return obj;
}

// None of these check the tag; eka_tm_destroy does. The static block is zeroed and marked free,
// and a heap block is freed.
void eka_data_destroy(eka_tm_object *obj) { object_blocks.give_back(obj); }
void eka_alarm_destroy(eka_tm_object *obj) { object_blocks.give_back(obj); }
void eka_event_destroy(eka_tm_object *obj) { object_blocks.give_back(obj); }

eka_tm_object *eka_tm_create(const char *kind_name, const char *name)
{
    // A null argument gives null without any diagnostic. Kind names must match exactly.
    if (kind_name == nullptr || name == nullptr)
        return nullptr;
    if (std::strcmp(kind_name, "data-tm") == 0)
        return eka_data_create(name);
    if (std::strcmp(kind_name, "alarm-tm") == 0)
        return eka_alarm_create(name);
    if (std::strcmp(kind_name, "event-tm") == 0)
        return eka_event_create(name);
    eka::report_line(kNotValidType);
    return nullptr;
}

// Keeps the object's kind and clears every value set before, so only the new name and the defaults
// remain.
eka_tm_object *eka_tm_reset(eka_tm_object *obj, const char *name)
{
    if (!is_valid(obj) || name == nullptr) {
        eka::report_line(kNotValidHandle);
        return nullptr;
    }
    switch (obj->kind) {
    case EKA_TM_ALARM:
        return eka_alarm_reset(obj, name);
    case EKA_TM_EVENT:
        return eka_event_reset(obj, name);
    case EKA_TM_DATA:
        return eka_data_reset(obj, name);
    default:
        eka::report_line(kNotValidType);
        return nullptr;
    }
}

int eka_tm_destroy(eka_tm_object *obj)
{
    if (!is_valid(obj)) {
        eka::report_line(kNotValidHandle);
        return EKA_ERR_FAILED;
    }
    switch (obj->kind) {
    case EKA_TM_ALARM:
        eka_alarm_destroy(obj);
        return EKA_OK;
    case EKA_TM_EVENT:
        eka_event_destroy(obj);
        return EKA_OK;
    case EKA_TM_DATA:
        eka_data_destroy(obj);
        return EKA_OK;
    default:
        eka::report_line(kNotValidType);
        return EKA_ERR_FAILED;
    }
}

// ---- Attribute setters and getters ----

int eka_tm_setvalue_string(eka_tm_object *obj, const char *attr, const char *text)
{
    if (!is_valid(obj) || attr == nullptr || text == nullptr)
        return EKA_ERR_FAILED;
    // The row search prints kNotSupportedDot. It returns -1 both for an unknown attribute and for
    // one this kind lacks.
    switch (carried_attr(obj, attr, kNotSupportedDot)) {
    case -1:
        return EKA_ERR_FAILED;
    // Name and description change without a new time stamp.
    case eka::kAttrName:
        eka::copy_text(obj->name, text);
        return EKA_OK;
    case eka::kAttrDescription:
        eka::copy_text(obj->description, text);
        return EKA_OK;
    case eka::kAttrData: {
        eka_tm_data *data = as_data(obj);
        // Storing text turns a data item into a string. desc.value.address then points at
        // text_value inside the same object.
        data->desc.datatype = EKA_TM_STRING;
        eka::copy_text(data->text_value, text);
        data->desc.value.address = eka::address_of(data->text_value);
        refresh_time(obj);
        return EKA_OK;
    }
    case eka::kAttrCondition:
        eka::copy_text(as_alarm(obj)->condition, text);
        return EKA_OK;
    default:
        return cannot_set();
    }
}

// The results are pointers into the object, not copies. They change with the object and must not
// be used after it is destroyed.
int eka_tm_getvalue_string(eka_tm_object *obj, const char *attr, char **out)
{
    if (!is_valid(obj) || attr == nullptr || out == nullptr)
        return EKA_ERR_FAILED;
    switch (carried_attr(obj, attr, kNotTmNotSupported)) {
    case -1:
        return EKA_ERR_FAILED;
    case eka::kAttrName:
        *out = obj->name;
        return EKA_OK;
    case eka::kAttrDescription:
        *out = obj->description;
        return EKA_OK;
    case eka::kAttrData:
        // A data value of another type fails without any diagnostic.
        if (as_data(obj)->desc.datatype != EKA_TM_STRING)
            return EKA_ERR_FAILED;
        *out = as_data(obj)->text_value;
        return EKA_OK;
    case eka::kAttrCondition:
        *out = as_alarm(obj)->condition;
        return EKA_OK;
    default:
        return cannot_set();
    }
}

// For data, an integer is stored as a double. eka_tm_getvalue_double reads it back;
// eka_tm_getvalue_int cannot, as its only data case is "datatype".
int eka_tm_setvalue_int(eka_tm_object *obj, const char *attr, int32_t value)
{
    if (!is_valid(obj) || attr == nullptr)
        return EKA_ERR_FAILED;
    switch (carried_attr(obj, attr, kNotTmNotSupported)) {
    case -1:
        return EKA_ERR_FAILED;
    case eka::kAttrPriority:
        // Tested unsigned so that negative values fail too.
        if (static_cast<uint32_t>(value) > kMaxPriority) {
            eka::report_line("Not a valid telemetry priority");
            return EKA_ERR_FAILED;
        }
        obj->priority = value;
        return EKA_OK;
    case eka::kAttrSeverity:
        // Any severity is accepted; no range is checked.
        obj->severity = value;
        return EKA_OK;
    case eka::kAttrData: {
        eka_tm_data *data = as_data(obj);
        data->desc.value.number = static_cast<double>(value);
        data->desc.datatype = EKA_TM_DOUBLE;
        refresh_time(obj);
        return EKA_OK;
    }
    default:
        return cannot_set();
    }
}

int eka_tm_getvalue_int(eka_tm_object *obj, const char *attr, int32_t *out)
{
    if (!is_valid(obj) || attr == nullptr || out == nullptr)
        return EKA_ERR_FAILED;
    switch (carried_attr(obj, attr, kNotTmNotSupported)) {
    case -1:
        return EKA_ERR_FAILED;
    case eka::kAttrPriority:
        *out = obj->priority;
        return EKA_OK;
    case eka::kAttrSeverity:
        *out = obj->severity;
        return EKA_OK;
    // "datatype" can be read but not set, since the value setters set it. A type outside
    // EKA_TM_DOUBLE to EKA_TM_STRING fails without any diagnostic.
    case eka::kAttrDatatype: {
        int32_t type = as_data(obj)->desc.datatype;
        if (type < EKA_TM_DOUBLE || type > EKA_TM_STRING)
            return EKA_ERR_FAILED;
        *out = type;
        return EKA_OK;
    }
    default:
        return cannot_set();
    }
}

int eka_tm_setvalue_double(eka_tm_object *obj, const char *attr, double value)
{
    if (!is_valid(obj) || attr == nullptr)
        return EKA_ERR_FAILED;
    switch (carried_attr(obj, attr, kNotTmNotSupported)) {
    case -1:
        return EKA_ERR_FAILED;
    case eka::kAttrData: {
        eka_tm_data *data = as_data(obj);
        data->desc.value.number = value;
        data->desc.datatype = EKA_TM_DOUBLE;
        refresh_time(obj);
        return EKA_OK;
    }
    default:
        return cannot_set();
    }
}

int eka_tm_getvalue_double(eka_tm_object *obj, const char *attr, double *out)
{
    if (!is_valid(obj) || attr == nullptr || out == nullptr)
        return EKA_ERR_FAILED;
    switch (carried_attr(obj, attr, kNotSupported)) {
    case -1:
        return EKA_ERR_FAILED;
    case eka::kAttrData:
        if (as_data(obj)->desc.datatype != EKA_TM_DOUBLE)
            return EKA_ERR_FAILED;
        *out = as_data(obj)->desc.value.number;
        return EKA_OK;
    default:
        return cannot_set();
    }
}

int eka_tm_setvalue_bool(eka_tm_object *obj, const char *attr, bool value)
{
    if (!is_valid(obj) || attr == nullptr)
        return EKA_ERR_FAILED;
    // Stored as a 32-bit 0 or 1 in each case. The getter turns any nonzero value back into true.
    int32_t flag = value ? 1 : 0;
    switch (carried_attr(obj, attr, kNotSupported)) {
    case -1:
        return EKA_ERR_FAILED;
    case eka::kAttrActive:
        as_alarm(obj)->active = flag;
        break;
    case eka::kAttrAck:
        as_alarm(obj)->ack = flag;
        break;
    case eka::kAttrData:
        // Only the first four bytes of the value slot are written.
        as_data(obj)->desc.value.flag = flag;
        as_data(obj)->desc.datatype = EKA_TM_BOOL;
        break;
    default:
        return cannot_set();
    }
    // Every case that succeeds restamps the object, including the alarm's active and ack flags.
    refresh_time(obj);
    return EKA_OK;
}

int eka_tm_getvalue_bool(eka_tm_object *obj, const char *attr, bool *out)
{
    if (!is_valid(obj) || attr == nullptr || out == nullptr)
        return EKA_ERR_FAILED;
    switch (carried_attr(obj, attr, kNotSupported)) {
    case -1:
        return EKA_ERR_FAILED;
    case eka::kAttrActive:
        *out = as_alarm(obj)->active != 0;
        return EKA_OK;
    case eka::kAttrAck:
        *out = as_alarm(obj)->ack != 0;
        return EKA_OK;
    case eka::kAttrData:
        if (as_data(obj)->desc.datatype != EKA_TM_BOOL)
            return EKA_ERR_FAILED;
        *out = as_data(obj)->desc.value.flag != 0;
        return EKA_OK;
    default:
        return cannot_set();
    }
}

// ---- Auxiliary data of an alarm ----

int eka_tm_setaux(eka_tm_object *alarm_obj, const char *attr, const eka_tm_object *data_obj)
{
    int checked = check_aux(alarm_obj, attr, data_obj);
    if (checked != 1)
        return checked;
    // From here the alarm holds its own copies of the descriptor, the text and the name, so the
    // data object may be changed or destroyed afterwards.
    eka_tm_alarm *alarm = as_alarm(alarm_obj);
    const eka_tm_data *data = as_data(data_obj);
    // The value slot travels bit for bit; for a string it holds the data
    // object's own text address, which nobody reads (aux_text is used).
    alarm->aux = data->desc;
    eka::copy_text(alarm->aux_text, data->text_value);
    eka::copy_text(alarm->aux_name, data->hdr.name);
    // The copied name_ref still pointed at the data object's name, so it is repointed at the
    // alarm's copy.
    alarm->aux.name_ref = eka::address_of(alarm->aux_name);
    // A nonzero aux_ref marks the alarm as carrying aux data.
    alarm->aux_ref = eka::address_of(&alarm->aux);
    return EKA_OK;
}

int eka_tm_getaux(eka_tm_object *alarm_obj, const char *attr, eka_tm_object *data_obj)
{
    int checked = check_aux(alarm_obj, attr, data_obj);
    if (checked != 1)
        return checked;
    const eka_tm_alarm *alarm = as_alarm(alarm_obj);
    eka_tm_data *data = as_data(data_obj);
    // This overwrites the data object's descriptor, text and name. An alarm that never got aux
    // data gives back the zeroed fields left by its reset.
    data->desc = alarm->aux;
    eka::copy_text(data->text_value, alarm->aux_text);
    eka::copy_text(data->hdr.name, alarm->aux_name);
    data->desc.name_ref = eka::address_of(data->hdr.name);
    // Only a string value slot holds an address, so only that one is repointed at this object's
    // text. A double or bool value is used as copied.
    if (data->desc.datatype == EKA_TM_STRING)
        data->desc.value.address = eka::address_of(data->text_value);
    return EKA_OK;
}

// ---- Time stamp ----

int eka_tm_settimestamp(eka_tm_object *obj, const eka_timeval *tv)
{
    if (!is_valid(obj) || tv == nullptr)
        return EKA_ERR_FAILED;
    // The stamp given here lasts until the next value setter refreshes it. usec is narrowed to
    // int32_t as given.
    obj->ts_sec = tv->sec;
    obj->ts_usec = static_cast<int32_t>(tv->usec);
    return EKA_OK;
}

int eka_tm_gettimestamp(eka_tm_object *obj, eka_timeval *tv)
{
    if (!is_valid(obj) || tv == nullptr)
        return EKA_ERR_FAILED;
    // This reads back whatever was stamped last, by a reset, a value setter or
    // eka_tm_settimestamp.
    tv->sec = obj->ts_sec;
    tv->usec = obj->ts_usec;
    return EKA_OK;
}

} // extern "C"
