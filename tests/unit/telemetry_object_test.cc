// Telemetry objects: creation by kind name, reset defaults, the attribute
// table, auxiliary data of alarms, time stamps and destruction.
#include <cstring>
#include <functional>
#include <memory>
#include <gtest/gtest.h>
#include <string>
#include <sys/time.h>
#include <vector>

#include "agent/telemetry_internal.h"
#include "agent/wire.h"
#include "eka_agent.h"

namespace {

using eka::wire::eka_tm_alarm;
using eka::wire::eka_tm_data;
using eka::wire::eka_tm_event;

// Reinterpret a handle as the wire record of one kind so the tests can read its fields directly;
// each cast is only meaningful when the object's kind matches the record.
eka_tm_data *data_of(eka_tm_object *o) { return reinterpret_cast<eka_tm_data *>(o); }
eka_tm_alarm *alarm_of(eka_tm_object *o) { return reinterpret_cast<eka_tm_alarm *>(o); }
eka_tm_event *event_of(eka_tm_object *o) { return reinterpret_cast<eka_tm_event *>(o); }
// Gives a pointer as a 64-bit integer so it can be compared with the *_ref fields, which the tests
// expect to hold addresses of fields inside the same object.
uint64_t addr(const void *p) { return reinterpret_cast<uintptr_t>(p); }

// Byte size of the wire record for a kind, used to snapshot a whole object around a call; any kind
// other than data or alarm, unknown ones included, gets the event size.
size_t size_of_kind(uint32_t kind)
{
    return kind == EKA_TM_DATA ? eka::wire::kDataSize
           : kind == EKA_TM_ALARM ? eka::wire::kAlarmSize
                                  : eka::wire::kEventSize;
}

// Runs f and gives what it printed on standard output.
template <typename F>
std::string stdout_of(F &&f)
{
    // The library reports refusals by printing a line on standard output, so the tests compare the
    // exact text, with an empty string meaning nothing was printed.
    testing::internal::CaptureStdout();
    f();
    return testing::internal::GetCapturedStdout();
}

// Releases test objects through eka_tm_destroy even when an ASSERT leaves a test early; the result
// code of destroy is ignored here.
struct ObjectDeleter {
    void operator()(eka_tm_object *o) const { eka_tm_destroy(o); }
};
using Object = std::unique_ptr<eka_tm_object, ObjectDeleter>;

// The handle may be null when the library refuses the kind or name, so callers check it with
// ASSERT_TRUE before use; the name defaults to "obj".
Object make(const char *kind, const char *name = "obj") { return Object(eka_tm_create(kind, name)); }

// ---- Creation and reset ----

TEST(TmCreate, OnlyExactKindNamesCreate)
{
    // Case changes, a trailing space, a missing or extra suffix and the empty string are all
    // refused: only the exact kind names used elsewhere in this file create an object, and each
    // refusal prints the type line and returns null.
    for (const char *bad : {"DATA-TM", "data-tm ", "data", "alarm-", "event-tm2", "", "Event-tm"}) {
        SCOPED_TRACE(bad);
        eka_tm_object *obj = nullptr;
        EXPECT_EQ(stdout_of([&] { obj = eka_tm_create(bad, "x"); }),
                  "Not a valid telemetry type\n");
        EXPECT_EQ(obj, nullptr);
    }
    // A null kind or a null name also gives null, but unlike a wrong kind name nothing is printed.
    EXPECT_EQ(stdout_of([] {
                  EXPECT_EQ(eka_tm_create(nullptr, "x"), nullptr);
                  EXPECT_EQ(eka_tm_create("data-tm", nullptr), nullptr);
              }),
              "");
}

TEST(TmCreate, EachKindStartsInItsResetState)
{
    // Taken before creation so the creation stamp can be checked against it: ts_sec must not be
    // earlier, and ts_usec must lie within one second.
    timeval before{};
    gettimeofday(&before, nullptr);
    struct Case {
        const char *kind_name;
        uint32_t kind;
    };
    for (Case c : {Case{"data-tm", EKA_TM_DATA}, Case{"alarm-tm", EKA_TM_ALARM},
                   Case{"event-tm", EKA_TM_EVENT}}) {
        SCOPED_TRACE(c.kind_name);
        Object obj = make(c.kind_name, "temp");
        ASSERT_TRUE(obj);
        eka_tm_object *o = obj.get();
        EXPECT_EQ(o->tag, EKA_TM_OBJECT_TAG);
        EXPECT_EQ(o->kind, c.kind);
        EXPECT_STREQ(o->name, "temp");
        // The reset defaults shared by every kind: priority 1, severity 0, pad0 zero and every
        // reserved byte zero.
        EXPECT_EQ(o->priority, 1);
        EXPECT_EQ(o->severity, 0);
        EXPECT_EQ(o->pad0, 0);
        EXPECT_GE(o->ts_sec, before.tv_sec);
        EXPECT_GE(o->ts_usec, 0);
        EXPECT_LE(o->ts_usec, 999999);
        for (char b : o->reserved)
            ASSERT_EQ(b, 0);
        if (c.kind == EKA_TM_DATA) {
            // The data descriptor's name_ref holds the address of the header's own name field, so
            // the record refers into itself rather than to a separate copy.
            EXPECT_EQ(data_of(o)->desc.name_ref, addr(o->name));
            EXPECT_EQ(data_of(o)->desc.datatype, EKA_TM_DOUBLE);
            EXPECT_EQ(data_of(o)->desc.value.number, 0.0);
        } else if (c.kind == EKA_TM_ALARM) {
            // A fresh alarm is active and not acknowledged, has no auxiliary data (aux_ref 0) and
            // a post severity of 0.
            eka_tm_alarm *a = alarm_of(o);
            EXPECT_EQ(a->name_ref, addr(o->name));
            EXPECT_EQ(a->description_ref, addr(o->description));
            EXPECT_EQ(a->active, 1);
            EXPECT_EQ(a->ack, 0);
            EXPECT_EQ(a->aux_ref, 0u);
            EXPECT_EQ(a->post_severity, 0);
        } else {
            // An event carries only the two references, to its own name and description fields.
            EXPECT_EQ(event_of(o)->name_ref, addr(o->name));
            EXPECT_EQ(event_of(o)->description_ref, addr(o->description));
        }
    }
}

// The first object of a process does not come from the heap, the others do:
// objects alive together never share storage, and one made after another
// was destroyed starts zeroed all the same.
TEST(TmCreate, ObjectsAliveTogetherAreSeparateAndANewOneStartsZeroed)
{
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        Object data = make("data-tm", "d");
        Object alarm = make("alarm-tm", "a");
        Object event = make("event-tm", "e");
        ASSERT_TRUE(data && alarm && event);
        // Dirties the data object's reserved bytes so that if a later object reused this storage
        // without zeroing, the check on again->reserved would fail.
        std::memset(data->reserved, 'x', sizeof data->reserved);
        // Writing the value of one object must not touch the names of the other two alive at the
        // same time.
        ASSERT_EQ(eka_tm_setvalue_double(data.get(), "data", 2.5), EKA_OK);
        EXPECT_STREQ(alarm->name, "a");
        EXPECT_STREQ(event->name, "e");
        EXPECT_EQ(data_of(data.get())->desc.value.number, 2.5);
        // Destroyed in another order each round; the next round's first
        // object may take any of the freed places.
        if (round == 1)
            data.reset();
        // In round 1 data was already released above; the data.reset below is then a no-op on an
        // empty pointer, so each object is destroyed exactly once.
        event.reset();
        alarm.reset();
        data.reset();
        // Made after all three were freed, so it may land in any of their places and must still
        // start zeroed with no auxiliary reference.
        Object again = make("alarm-tm", "again");
        ASSERT_TRUE(again);
        for (char b : again->reserved)
            ASSERT_EQ(b, 0);
        EXPECT_EQ(alarm_of(again.get())->aux_ref, 0u);
    }
}

TEST(TmCreate, LongNameIsCutTo127Characters)
{
    // 200 characters in, only the first 127 come back from the name getter.
    std::string name(200, 'n');
    Object obj = make("event-tm", name.c_str());
    char *out = nullptr;
    ASSERT_EQ(eka_tm_getvalue_string(obj.get(), "name", &out), 0);
    EXPECT_EQ(std::string(out), name.substr(0, 127));
}

TEST(TmReset, AlarmGoesBackToDefaultsWithTheNewName)
{
    Object alarm = make("alarm-tm", "old");
    Object data = make("data-tm", "aux");
    // Moves every resettable field of the alarm away from its default and attaches auxiliary data,
    // so the reset below has something to undo.
    eka_tm_setvalue_bool(alarm.get(), "active", false);
    eka_tm_setvalue_bool(alarm.get(), "ack", true);
    eka_tm_setvalue_int(alarm.get(), "priority", 2);
    eka_tm_setvalue_string(alarm.get(), "condition", "hot");
    ASSERT_EQ(eka_tm_setaux(alarm.get(), "aux-data-tm", data.get()), 0);

    // Reset returns the same handle; it restores active, ack and priority, drops the auxiliary
    // reference, empties condition and aux_name, takes the new name and keeps the kind.
    ASSERT_EQ(eka_tm_reset(alarm.get(), "new"), alarm.get());
    eka_tm_alarm *a = alarm_of(alarm.get());
    EXPECT_EQ(a->active, 1);
    EXPECT_EQ(a->ack, 0);
    EXPECT_EQ(a->hdr.priority, 1);
    EXPECT_EQ(a->aux_ref, 0u);
    EXPECT_STREQ(a->condition, "");
    EXPECT_STREQ(a->aux_name, "");
    EXPECT_STREQ(a->hdr.name, "new");
    EXPECT_EQ(a->hdr.kind, static_cast<uint32_t>(EKA_TM_ALARM));
}

TEST(TmReset, TheObjectsOwnNameSurvives)
{
    Object obj = make("data-tm", "keep");
    // The new name is the object's own name field; the test requires that this overlapping source
    // is still read correctly and "keep" survives.
    ASSERT_EQ(eka_tm_reset(obj.get(), obj->name), obj.get());
    EXPECT_STREQ(obj->name, "keep");
    // Setting the name from a text inside the field itself.
    ASSERT_EQ(eka_tm_setvalue_string(obj.get(), "name", obj->name + 1), 0);
    EXPECT_STREQ(obj->name, "eep");
}

TEST(TmReset, InvalidObjectsAreRefused)
{
    // A null handle and a null name both print the handle line, while an unknown kind prints the
    // type line instead.
    EXPECT_EQ(stdout_of([] { EXPECT_EQ(eka_tm_reset(nullptr, "x"), nullptr); }),
              "Not a valid telemetry handle\n");
    Object obj = make("data-tm");
    EXPECT_EQ(stdout_of([&] { EXPECT_EQ(eka_tm_reset(obj.get(), nullptr), nullptr); }),
              "Not a valid telemetry handle\n");
    obj->kind = 3;
    EXPECT_EQ(stdout_of([&] { EXPECT_EQ(eka_tm_reset(obj.get(), "x"), nullptr); }),
              "Not a valid telemetry type\n");
    // Restores the kind so the deleter can destroy the object; destroy refuses unknown kinds, as
    // the next test shows.
    obj->kind = EKA_TM_DATA;
}

// ---- Destroy ----

TEST(TmDestroy, RefusesUnknownKindsAndUntaggedRecords)
{
    // A raw pointer rather than Object, so the test decides when destroy is called and can call it
    // again after a refusal.
    eka_tm_object *obj = eka_tm_create("alarm-tm", "a");
    obj->kind = 3;
    // Destroy of an unknown kind fails with EKA_ERR_FAILED and prints the type line.
    EXPECT_EQ(stdout_of([&] { EXPECT_EQ(eka_tm_destroy(obj), EKA_ERR_FAILED); }),
              "Not a valid telemetry type\n");
    // Nothing was released: the record is still ours to fix and destroy.
    obj->kind = EKA_TM_ALARM;
    // Success returns 0; after this the pointer must not be used again.
    EXPECT_EQ(eka_tm_destroy(obj), 0);

    EXPECT_EQ(stdout_of([] { EXPECT_EQ(eka_tm_destroy(nullptr), EKA_ERR_FAILED); }),
              "Not a valid telemetry handle\n");
    // A zeroed record lacks the object tag, so destroy refuses it as a handle; it lives on the
    // stack and is never freed.
    eka_tm_data fake{};
    EXPECT_EQ(stdout_of([&] {
                  EXPECT_EQ(eka_tm_destroy(reinterpret_cast<eka_tm_object *>(&fake)),
                            EKA_ERR_FAILED);
              }),
              "Not a valid telemetry handle\n");
}

// ---- The attribute table ----

TEST(TmAttrs, RowsAreNamedIndexedAndCarriedAsTheProtocolSays)
{
    struct Row {
        const char *name;
        int32_t kinds;
    };
    // Expected table order, names and kinds values; the kinds values are compared exactly, so
    // reordering or editing the table breaks this test.
    const Row rows[] = {{"name", 7},   {"description", 6}, {"severity", 6},  {"priority", 7},
                        {"data", 1},   {"datatype", 1},    {"active", 2},    {"ack", 2},
                        {"condition", 2}, {"aux-data-tm", 2}};
    // Ten rows are checked; each row's index equals its position, and lookup by name returns that
    // position.
    for (int i = 0; i < 10; ++i) {
        EXPECT_STREQ(eka::tm_attrs[i].name, rows[i].name);
        EXPECT_EQ(eka::tm_attrs[i].index, i);
        EXPECT_EQ(eka::tm_attrs[i].kinds, rows[i].kinds);
        EXPECT_EQ(eka::tm_attr_index(rows[i].name), i);
    }
    // Lookup is exact and case-sensitive: a different case or a prefix gives -1.
    EXPECT_EQ(eka::tm_attr_index("Name"), -1);
    EXPECT_EQ(eka::tm_attr_index("nam"), -1);
}

// One call on a fresh object of one kind, with its result and its line.
struct AttrCase {
    const char *what;
    const char *kind;
    std::function<int(eka_tm_object *)> call;
    int result;
    const char *printed;
};

// The refusal lines differ by function and are compared exactly: the string setter prints kDot;
// the string getter, the int setter and getter and the double setter print kNotTm; the double
// getter, the bool functions and the aux calls print kPlain, which differs from kDot only by the
// final period.
const char *const kDot = "Telemetry object does not support this attribute.\n";
const char *const kPlain = "Telemetry object does not support this attribute\n";
const char *const kNotTm = "Not telemetry object does not support this attribute\n";
// Printed when the attribute exists for the kind but the function's value type does not fit it,
// including the read-only datatype.
const char *const kCannot = "Cannot set telemetry attribute with this data type\n";
// Printed for a priority outside the accepted range: the cases accept 0 and 2 and refuse -1 and 3.
const char *const kPrio = "Not a valid telemetry priority\n";

std::vector<AttrCase> attr_cases()
{
    // Shared scratch for the getters' out values: only the result and the
    // printed line are checked here.
    static char *ps;
    // The lambdas capture nothing, so the out values live in statics they can reach.
    static int32_t pi;
    static double pd;
    static bool pb;
    // Null texts, null out pointers, a null attribute name and reading data through a getter of
    // another type all fail with -1000 and print nothing.
    return {
        // eka_tm_setvalue_string
        {"set string name on data", "data-tm",
         [](eka_tm_object *o) { return eka_tm_setvalue_string(o, "name", "n"); }, 0, ""},
        {"set string description on data", "data-tm",
         [](eka_tm_object *o) { return eka_tm_setvalue_string(o, "description", "d"); }, -1000, kDot},
        {"set string condition on event", "event-tm",
         [](eka_tm_object *o) { return eka_tm_setvalue_string(o, "condition", "c"); }, -1000, kDot},
        {"set string unknown", "alarm-tm",
         [](eka_tm_object *o) { return eka_tm_setvalue_string(o, "Name", "c"); }, -1000, kDot},
        {"set string priority", "alarm-tm",
         [](eka_tm_object *o) { return eka_tm_setvalue_string(o, "priority", "1"); }, -1000, kCannot},
        {"set string condition on alarm", "alarm-tm",
         [](eka_tm_object *o) { return eka_tm_setvalue_string(o, "condition", "c"); }, 0, ""},
        {"set string null text", "alarm-tm",
         [](eka_tm_object *o) { return eka_tm_setvalue_string(o, "condition", nullptr); }, -1000, ""},
        // eka_tm_getvalue_string
        {"get string unknown", "data-tm",
         [](eka_tm_object *o) { return eka_tm_getvalue_string(o, "nope", &ps); }, -1000, kNotTm},
        {"get string data of a number", "data-tm",
         [](eka_tm_object *o) { return eka_tm_getvalue_string(o, "data", &ps); }, -1000, ""},
        {"get string severity", "event-tm",
         [](eka_tm_object *o) { return eka_tm_getvalue_string(o, "severity", &ps); }, -1000, kCannot},
        {"get string null out", "event-tm",
         [](eka_tm_object *o) { return eka_tm_getvalue_string(o, "name", nullptr); }, -1000, ""},
        // eka_tm_setvalue_int
        {"set int priority 3", "data-tm",
         [](eka_tm_object *o) { return eka_tm_setvalue_int(o, "priority", 3); }, -1000, kPrio},
        {"set int priority -1", "event-tm",
         [](eka_tm_object *o) { return eka_tm_setvalue_int(o, "priority", -1); }, -1000, kPrio},
        {"set int priority 0", "data-tm",
         [](eka_tm_object *o) { return eka_tm_setvalue_int(o, "priority", 0); }, 0, ""},
        {"set int priority 2", "alarm-tm",
         [](eka_tm_object *o) { return eka_tm_setvalue_int(o, "priority", 2); }, 0, ""},
        {"set int severity any", "alarm-tm",
         [](eka_tm_object *o) { return eka_tm_setvalue_int(o, "severity", -77); }, 0, ""},
        {"set int severity on data", "data-tm",
         [](eka_tm_object *o) { return eka_tm_setvalue_int(o, "severity", 1); }, -1000, kNotTm},
        {"set int name", "data-tm",
         [](eka_tm_object *o) { return eka_tm_setvalue_int(o, "name", 1); }, -1000, kCannot},
        {"set int datatype is read only", "data-tm",
         [](eka_tm_object *o) { return eka_tm_setvalue_int(o, "datatype", 1); }, -1000, kCannot},
        // eka_tm_getvalue_int
        {"get int datatype on alarm", "alarm-tm",
         [](eka_tm_object *o) { return eka_tm_getvalue_int(o, "datatype", &pi); }, -1000, kNotTm},
        {"get int name", "alarm-tm",
         [](eka_tm_object *o) { return eka_tm_getvalue_int(o, "name", &pi); }, -1000, kCannot},
        {"get int null out", "alarm-tm",
         [](eka_tm_object *o) { return eka_tm_getvalue_int(o, "severity", nullptr); }, -1000, ""},
        // eka_tm_setvalue_double / eka_tm_getvalue_double
        {"set double data on alarm", "alarm-tm",
         [](eka_tm_object *o) { return eka_tm_setvalue_double(o, "data", 1.0); }, -1000, kNotTm},
        {"set double priority", "data-tm",
         [](eka_tm_object *o) { return eka_tm_setvalue_double(o, "priority", 1.0); }, -1000, kCannot},
        {"get double data on event", "event-tm",
         [](eka_tm_object *o) { return eka_tm_getvalue_double(o, "data", &pd); }, -1000, kPlain},
        {"get double name", "data-tm",
         [](eka_tm_object *o) { return eka_tm_getvalue_double(o, "name", &pd); }, -1000, kCannot},
        // eka_tm_setvalue_bool / eka_tm_getvalue_bool
        {"set bool active on data", "data-tm",
         [](eka_tm_object *o) { return eka_tm_setvalue_bool(o, "active", true); }, -1000, kPlain},
        {"set bool severity", "alarm-tm",
         [](eka_tm_object *o) { return eka_tm_setvalue_bool(o, "severity", true); }, -1000, kCannot},
        {"get bool ack on event", "event-tm",
         [](eka_tm_object *o) { return eka_tm_getvalue_bool(o, "ack", &pb); }, -1000, kPlain},
        {"get bool data of a number", "data-tm",
         [](eka_tm_object *o) { return eka_tm_getvalue_bool(o, "data", &pb); }, -1000, ""},
        {"null attribute", "data-tm",
         [](eka_tm_object *o) { return eka_tm_getvalue_bool(o, nullptr, &pb); }, -1000, ""},
    };
}

TEST(TmAttrs, EachFunctionHasItsOwnResultAndLine)
{
    for (const AttrCase &c : attr_cases()) {
        SCOPED_TRACE(c.what);
        // Each case gets a fresh object, so no case sees what an earlier one changed.
        Object obj = make(c.kind);
        ASSERT_TRUE(obj);
        eka_tm_setvalue_int(obj.get(), "priority", 1); // no time refresh
        // Snapshot of the whole record; it is compared only when the call fails, since a
        // successful call may change fields and the time stamp.
        std::vector<unsigned char> before(size_of_kind(obj->kind));
        std::memcpy(before.data(), obj.get(), before.size());
        // Starts at 1, which no case expects, so a call that never ran would show as a mismatch.
        int rc = 1;
        EXPECT_EQ(stdout_of([&] { rc = c.call(obj.get()); }), c.printed);
        EXPECT_EQ(rc, c.result);
        if (rc != 0) {
            EXPECT_EQ(std::memcmp(before.data(), obj.get(), before.size()), 0)
                << "a failing call must leave the object unchanged";
        }
    }
}

TEST(TmAttrs, UntaggedObjectIsRefusedSilently)
{
    Object obj = make("data-tm");
    // With the tag cleared every attribute, value and aux function returns -1000 without printing,
    // unlike reset and destroy, which print the handle line.
    obj->tag = 0;
    char *s;
    EXPECT_EQ(stdout_of([&] {
                  EXPECT_EQ(eka_tm_setvalue_string(obj.get(), "name", "x"), -1000);
                  EXPECT_EQ(eka_tm_getvalue_string(obj.get(), "name", &s), -1000);
                  EXPECT_EQ(eka_tm_setvalue_double(obj.get(), "data", 1), -1000);
                  EXPECT_EQ(eka_tm_setaux(obj.get(), "aux-data-tm", obj.get()), -1000);
              }),
              "");
    // Restores the tag so the deleter can destroy the object.
    obj->tag = EKA_TM_OBJECT_TAG;
}

// ---- The "data" attribute ----

TEST(TmData, SettingDataSwitchesTheTypeAndOnlyItsGetterReads)
{
    Object obj = make("data-tm");
    eka_tm_object *o = obj.get();
    int32_t type = -1;
    double number = 0;
    bool flag = false;
    char *text = nullptr;

    // An int written to data is stored as a double: datatype stays EKA_TM_DOUBLE and 7 reads back
    // as 7.0.
    ASSERT_EQ(eka_tm_setvalue_int(o, "data", 7), 0);
    EXPECT_EQ(eka_tm_getvalue_int(o, "datatype", &type), 0);
    EXPECT_EQ(type, EKA_TM_DOUBLE);
    EXPECT_EQ(eka_tm_getvalue_double(o, "data", &number), 0);
    EXPECT_EQ(number, 7.0);

    ASSERT_EQ(eka_tm_setvalue_double(o, "data", 21.5), 0);
    // A bool switches datatype to EKA_TM_BOOL; from then on only the bool getter reads data, and
    // the double getter fails silently.
    ASSERT_EQ(eka_tm_setvalue_bool(o, "data", true), 0);
    EXPECT_EQ(eka_tm_getvalue_int(o, "datatype", &type), 0);
    EXPECT_EQ(type, EKA_TM_BOOL);
    EXPECT_EQ(stdout_of([&] { EXPECT_EQ(eka_tm_getvalue_double(o, "data", &number), -1000); }), "");
    EXPECT_EQ(eka_tm_getvalue_bool(o, "data", &flag), 0);
    EXPECT_TRUE(flag);
    // Only the first four bytes of the slot take the truth value.
    double prev = 21.5;
    // Bytes 4 to 7 of the value slot must still equal those of 21.5, so writing the bool leaves
    // that half of the slot as it was.
    EXPECT_EQ(std::memcmp(reinterpret_cast<char *>(&data_of(o)->desc.value) + 4,
                          reinterpret_cast<char *>(&prev) + 4, 4),
              0);

    std::string long_text(300, 't');
    // 300 characters in, 255 kept; the text is stored in the object's text_value, value.address
    // holds that field's address, and the bool getter is now refused.
    ASSERT_EQ(eka_tm_setvalue_string(o, "data", long_text.c_str()), 0);
    EXPECT_EQ(eka_tm_getvalue_string(o, "data", &text), 0);
    EXPECT_EQ(text, data_of(o)->text_value);
    EXPECT_EQ(std::string(text), long_text.substr(0, 255));
    EXPECT_EQ(data_of(o)->desc.value.address, addr(data_of(o)->text_value));
    EXPECT_EQ(eka_tm_getvalue_bool(o, "data", &flag), -1000);
}

TEST(TmData, StoredTypeOutOfRangeFailsSilently)
{
    Object obj = make("data-tm");
    int32_t type = 99;
    // Stored datatypes outside the known ones make the datatype getter fail with -1000, print
    // nothing and leave the out value at 99.
    for (int32_t bad : {3, -1, 1000}) {
        data_of(obj.get())->desc.datatype = bad;
        EXPECT_EQ(stdout_of([&] { EXPECT_EQ(eka_tm_getvalue_int(obj.get(), "datatype", &type), -1000); }),
                  "");
        EXPECT_EQ(type, 99);
    }
}

TEST(TmAlarm, TextsAndTruthValuesReadBack)
{
    Object obj = make("alarm-tm");
    eka_tm_object *o = obj.get();
    char *s = nullptr;
    bool b = true;
    int32_t i = 0;
    // Description is cut to 127 characters and condition to 255, matching the lengths of their
    // fields.
    ASSERT_EQ(eka_tm_setvalue_string(o, "description", std::string(150, 'd').c_str()), 0);
    ASSERT_EQ(eka_tm_getvalue_string(o, "description", &s), 0);
    EXPECT_EQ(std::string(s), std::string(127, 'd'));
    ASSERT_EQ(eka_tm_setvalue_string(o, "condition", std::string(300, 'c').c_str()), 0);
    ASSERT_EQ(eka_tm_getvalue_string(o, "condition", &s), 0);
    EXPECT_EQ(std::string(s), std::string(255, 'c'));
    ASSERT_EQ(eka_tm_getvalue_bool(o, "ack", &b), 0);
    EXPECT_FALSE(b);
    alarm_of(o)->active = 5; // any non-zero reads as true
    ASSERT_EQ(eka_tm_getvalue_bool(o, "active", &b), 0);
    EXPECT_TRUE(b);
    // Severity takes any int on an alarm; 123456 reads back unchanged.
    ASSERT_EQ(eka_tm_setvalue_int(o, "severity", 123456), 0);
    ASSERT_EQ(eka_tm_getvalue_int(o, "severity", &i), 0);
    EXPECT_EQ(i, 123456);
}

// ---- Time stamps ----

TEST(TmTimestamp, SetAndGetKeepSecondsAndLow32BitsOfMicroseconds)
{
    Object obj = make("event-tm");
    // A usec of 2^32 + 5 = 4294967301 is stored as 5, so only the low 32 bits are kept.
    eka_timeval in{1234, (int64_t{1} << 32) + 5};
    ASSERT_EQ(eka_tm_settimestamp(obj.get(), &in), 0);
    EXPECT_EQ(obj->ts_sec, 1234);
    EXPECT_EQ(obj->ts_usec, 5);
    // A negative microsecond value is kept and read back as -3; there is no range check here.
    in.usec = -3;
    ASSERT_EQ(eka_tm_settimestamp(obj.get(), &in), 0);
    eka_timeval out{};
    ASSERT_EQ(eka_tm_gettimestamp(obj.get(), &out), 0);
    EXPECT_EQ(out.sec, 1234);
    EXPECT_EQ(out.usec, -3);
    // A null time value or a null object fails with -1000.
    EXPECT_EQ(eka_tm_settimestamp(obj.get(), nullptr), -1000);
    EXPECT_EQ(eka_tm_gettimestamp(nullptr, &out), -1000);
}

TEST(TmTimestamp, ValueSettersRefreshTheStampOthersKeepIt)
{
    struct Case {
        const char *what;
        const char *kind;
        std::function<int(eka_tm_object *)> call;
        bool refreshes;
    };
    // Setters that carry a value (data of any type, active and ack) refresh the stamp; name,
    // priority, severity and condition leave it as it was.
    const Case cases[] = {
        {"data double", "data-tm", [](eka_tm_object *o) { return eka_tm_setvalue_double(o, "data", 1); }, true},
        {"data int", "data-tm", [](eka_tm_object *o) { return eka_tm_setvalue_int(o, "data", 1); }, true},
        {"data bool", "data-tm", [](eka_tm_object *o) { return eka_tm_setvalue_bool(o, "data", 1); }, true},
        {"data string", "data-tm", [](eka_tm_object *o) { return eka_tm_setvalue_string(o, "data", "x"); }, true},
        {"active", "alarm-tm", [](eka_tm_object *o) { return eka_tm_setvalue_bool(o, "active", 1); }, true},
        {"ack", "alarm-tm", [](eka_tm_object *o) { return eka_tm_setvalue_bool(o, "ack", 0); }, true},
        {"name", "data-tm", [](eka_tm_object *o) { return eka_tm_setvalue_string(o, "name", "x"); }, false},
        {"priority", "data-tm", [](eka_tm_object *o) { return eka_tm_setvalue_int(o, "priority", 2); }, false},
        {"severity", "event-tm", [](eka_tm_object *o) { return eka_tm_setvalue_int(o, "severity", 2); }, false},
        {"condition", "alarm-tm", [](eka_tm_object *o) { return eka_tm_setvalue_string(o, "condition", "x"); }, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Object obj = make(c.kind);
        // A stamp of 1000 seconds lies far in the past, so any refresh must make ts_sec greater
        // than 1000.
        eka_timeval old{1000, 7};
        ASSERT_EQ(eka_tm_settimestamp(obj.get(), &old), 0);
        ASSERT_EQ(c.call(obj.get()), 0);
        if (c.refreshes) {
            EXPECT_GT(obj->ts_sec, 1000);
        } else {
            EXPECT_EQ(obj->ts_sec, 1000);
            EXPECT_EQ(obj->ts_usec, 7);
        }
    }
}

// ---- Auxiliary data ----

TEST(TmAux, RoundTripForEveryTypeOutlivesTheSource)
{
    struct Case {
        const char *what;
        std::function<void(eka_tm_object *)> set;
        std::function<void(eka_tm_object *)> check;
    };
    const Case cases[] = {
        {"double", [](eka_tm_object *d) { eka_tm_setvalue_double(d, "data", 21.5); },
         [](eka_tm_object *d) {
             double v = 0;
             ASSERT_EQ(eka_tm_getvalue_double(d, "data", &v), 0);
             EXPECT_EQ(v, 21.5);
         }},
        {"bool", [](eka_tm_object *d) { eka_tm_setvalue_bool(d, "data", true); },
         [](eka_tm_object *d) {
             bool v = false;
             ASSERT_EQ(eka_tm_getvalue_bool(d, "data", &v), 0);
             EXPECT_TRUE(v);
         }},
        {"string", [](eka_tm_object *d) { eka_tm_setvalue_string(d, "data", "on fire"); },
         [](eka_tm_object *d) {
             char *v = nullptr;
             ASSERT_EQ(eka_tm_getvalue_string(d, "data", &v), 0);
             EXPECT_STREQ(v, "on fire");
             EXPECT_EQ(v, data_of(d)->text_value);
             EXPECT_EQ(data_of(d)->desc.value.address, addr(data_of(d)->text_value));
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Object alarm = make("alarm-tm", "alarm");
        // Created raw so it can be destroyed midway, showing the alarm keeps its own copy of the
        // data.
        eka_tm_object *src = eka_tm_create("data-tm", "temperature");
        c.set(src);
        eka_tm_alarm *a = alarm_of(alarm.get());
        eka_timeval stamp{};
        // Read before setaux so the test can show that attaching auxiliary data does not refresh
        // the alarm's stamp.
        eka_tm_gettimestamp(alarm.get(), &stamp);
        ASSERT_EQ(eka_tm_setaux(alarm.get(), "aux-data-tm", src), 0);
        // After setaux, aux_ref points at the alarm's own aux field and aux.name_ref at its own
        // aux_name, so the copy refers to itself and not to src.
        EXPECT_EQ(a->aux_ref, addr(&a->aux));
        EXPECT_EQ(a->aux.name_ref, addr(a->aux_name));
        EXPECT_STREQ(a->aux_name, "temperature");
        eka_timeval after{};
        eka_tm_gettimestamp(alarm.get(), &after);
        EXPECT_EQ(after.sec, stamp.sec);
        EXPECT_EQ(after.usec, stamp.usec);
        // The source is gone before getaux, so what dst receives must come from the alarm's copy.
        ASSERT_EQ(eka_tm_destroy(src), 0);

        Object dst = make("data-tm", "other");
        // The priority and stamp given to dst here must survive getaux, which replaces only the
        // name and the value.
        eka_tm_setvalue_int(dst.get(), "priority", 2);
        eka_timeval dst_stamp{5, 6};
        eka_tm_settimestamp(dst.get(), &dst_stamp);
        ASSERT_EQ(eka_tm_getaux(alarm.get(), "aux-data-tm", dst.get()), 0);
        EXPECT_STREQ(dst->name, "temperature");
        // The name reference is rebuilt to point at dst's own name field, not at the alarm's
        // aux_name.
        EXPECT_EQ(data_of(dst.get())->desc.name_ref, addr(dst->name));
        c.check(dst.get());
        // The rest of the header stays the destination's own.
        EXPECT_EQ(dst->priority, 2);
        EXPECT_EQ(dst->ts_sec, 5);
        EXPECT_EQ(dst->kind, static_cast<uint32_t>(EKA_TM_DATA));
    }
}

TEST(TmAux, AlarmWithoutAuxGivesAnEmptyNumber)
{
    Object alarm = make("alarm-tm");
    Object dst = make("data-tm", "x");
    // Gives dst a text value first so that its clearing by getaux can be seen.
    eka_tm_setvalue_string(dst.get(), "data", "old");
    // An alarm with no auxiliary data still succeeds: dst gets an empty name, an empty text and
    // the double 0.
    ASSERT_EQ(eka_tm_getaux(alarm.get(), "aux-data-tm", dst.get()), 0);
    EXPECT_STREQ(dst->name, "");
    EXPECT_STREQ(data_of(dst.get())->text_value, "");
    int32_t type = -1;
    double v = 1;
    EXPECT_EQ(eka_tm_getvalue_int(dst.get(), "datatype", &type), 0);
    EXPECT_EQ(type, EKA_TM_DOUBLE);
    EXPECT_EQ(eka_tm_getvalue_double(dst.get(), "data", &v), 0);
    EXPECT_EQ(v, 0.0);
}

TEST(TmAux, RefusalsPrintTheirLinesAndChangeNothing)
{
    Object alarm = make("alarm-tm");
    Object event = make("event-tm");
    Object other_alarm = make("alarm-tm");
    Object data = make("data-tm");
    struct Case {
        const char *what;
        std::function<int()> call;
        int result;
        const char *printed;
    };
    eka_tm_object *a = alarm.get();
    // Setaux with another attribute the alarm carries returns 0 and changes nothing; null or
    // untagged data prints "Invalid telemetry item"; an alarm as destination prints "Invalid
    // auxiliary telemetry"; events, data objects and unknown names print kPlain; a null alarm
    // fails silently.
    const Case cases[] = {
        {"carried attribute other than aux", [&] { return eka_tm_setaux(a, "description", data.get()); }, 0, ""},
        {"null data", [&] { return eka_tm_setaux(a, "aux-data-tm", nullptr); }, -1000, "Invalid telemetry item\n"},
        {"untagged data",
         [&] {
             eka_tm_data fake{};
             return eka_tm_setaux(a, "aux-data-tm", reinterpret_cast<eka_tm_object *>(&fake));
         },
         -1000, "Invalid telemetry item\n"},
        {"alarm as data", [&] { return eka_tm_getaux(a, "aux-data-tm", other_alarm.get()); }, -1000,
         "Invalid auxiliary telemetry\n"},
        {"on an event", [&] { return eka_tm_setaux(event.get(), "aux-data-tm", data.get()); }, -1000, kPlain},
        {"on data", [&] { return eka_tm_getaux(data.get(), "aux-data-tm", data.get()); }, -1000, kPlain},
        {"unknown attribute", [&] { return eka_tm_setaux(a, "aux", data.get()); }, -1000, kPlain},
        {"null alarm", [&] { return eka_tm_setaux(nullptr, "aux-data-tm", data.get()); }, -1000, ""},
    };
    // Taken once before all cases, so every case is compared with the same original bytes of the
    // alarm.
    std::vector<unsigned char> before(eka::wire::kAlarmSize);
    std::memcpy(before.data(), a, before.size());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        int rc = 1;
        EXPECT_EQ(stdout_of([&] { rc = c.call(); }), c.printed);
        EXPECT_EQ(rc, c.result);
        EXPECT_EQ(std::memcmp(before.data(), a, before.size()), 0);
    }
    // A record whose kind shares the alarm bit without being an alarm.
    a->kind = 3;
    // This record gets its own line, not the type line that reset and destroy print for unknown
    // kinds.
    EXPECT_EQ(stdout_of([&] { EXPECT_EQ(eka_tm_setaux(a, "aux-data-tm", data.get()), -1000); }),
              "This telemetry does not support auxiliary telemetry\n");
    // Restores the kind so the deleter can destroy the alarm.
    a->kind = EKA_TM_ALARM;
}

} // namespace
