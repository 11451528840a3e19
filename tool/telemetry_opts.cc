// Options and hooks of the telemetry commands: dataitem create, setval and
// subscribe, alarm send, event send.
#include "tool/cli.h"

namespace rudidu {
namespace {

// A letter followed by ':' takes an argument, and 'o' alone is a flag. The long table below maps
// to the same letters and ends with the zero entry that getopt_long-style tables need.
constexpr const char dataitem_short_opts[] = "n:p:t:v:T:oc:";
constexpr option rudidu_dataitem_long_opts[] = {
    {"name", required_argument, nullptr, 'n'},
    {"priority", required_argument, nullptr, 'p'},
    {"type", required_argument, nullptr, 't'},
    {"value", required_argument, nullptr, 'v'},
    {"command", required_argument, nullptr, 'c'},
    {"out", no_argument, nullptr, 'o'},
    {"timeout", required_argument, nullptr, 'T'},
    {},
};

constexpr const char alarm_short_opts[] = "n:d:c:s:";
constexpr option rudidu_alarm_long_opts[] = {
    {"name", required_argument, nullptr, 'n'},
    {"description", required_argument, nullptr, 'd'},
    {"condition", required_argument, nullptr, 'c'},
    {"severity", required_argument, nullptr, 's'},
    {},
};

constexpr const char event_short_opts[] = "n:d:";
constexpr option rudidu_event_long_opts[] = {
    {"name", required_argument, nullptr, 'n'},
    {"description", required_argument, nullptr, 'd'},
    {},
};

// Used when -s is absent; the SEVERITY bit then stays clear, but send passes the field whatever
// the bits say.
constexpr int32_t default_severity = 100;

} // namespace
} // namespace rudidu

// Help texts, in the order of the long-option tables above.
constexpr const char *rudidu_dataitem_opts_help[] = {
    "-n/--name <name>:\n        \tdata item name, new or existent.",
    "-p/--priority <prio>:\n        \tdata item priority: low/medium/high.\n        \tDefault priority is low.",
    "-t/--type <type>:\n        \tdata item type: double/int/bool/string",
    "-v/--value <value>:\n        \tdata item value to be set",
    "-c/--command <command line>:\n        \tcommand to be executed after data item\n\t\tsubscription return. It's optional.",
    "-o/--out:\n        \tOutput the data item value after data\n\t\titem subscription return.",
    "-T/--timeout <seconds>:\n        \tdata item subscription timeout in seconds.\n\t\tIf not set or set to 0, then wait for ever.",
    nullptr,
};

constexpr const char *rudidu_alarm_opts_help[] = {
    "-n/--name <name>:\n        \talarm name.",
    "-d/--description <desc>:\n        \talarm description string which is optional.",
    "-c/--condition <cond>:\n        \talarm condition string which is optional",
    "-s/--severity <severity>:\n        \talarm severity value, default is 100",
    nullptr,
};

constexpr const char *rudidu_event_opts_help[] = {
    "-n/--name <name>:\n        \tevent name.",
    "-d/--description <desc>: \n        \tevent description string.",
    nullptr,
};

namespace rudidu {
namespace {

// These are evaluated at compile time, so an edit that puts a short string, long table and help
// list out of step, as these checks define it, stops the build.
static_assert(checks::short_letters_match(dataitem_short_opts, rudidu_dataitem_long_opts));
static_assert(checks::short_letters_match(alarm_short_opts, rudidu_alarm_long_opts));
static_assert(checks::short_letters_match(event_short_opts, rudidu_event_long_opts));
static_assert(checks::help_covers(rudidu_dataitem_long_opts, rudidu_dataitem_opts_help));
static_assert(checks::help_covers(rudidu_alarm_long_opts, rudidu_alarm_opts_help));
static_assert(checks::help_covers(rudidu_event_long_opts, rudidu_event_opts_help));

// Message format and the name printed with it when copying an option or allocating a record fails;
// each names the init hook the user ran, not the parse function.
constexpr alloc_failure dataitem_alloc{"%s: malloc space for dataitem opts failed!\n",
                                       "rudidu_dataitem_init"};
constexpr alloc_failure alarm_alloc{"%s: malloc space for alarm opts failed!\n",
                                    "rudidu_alarm_init"};
constexpr alloc_failure event_alloc{"%s: malloc space for event opts failed!\n",
                                    "rudidu_event_init"};

// Stores the value of -v as the -t text says; rejects an unknown type.
int set_typed_value(rudidu_dataitem_opts *rec, const char *type, const char *value)
{
    // For the three numeric types both bits are set at the end; an unknown type returns before
    // that, leaving neither set.
    constexpr uint64_t typed = RUDIDU_DATAITEM_TYPE | RUDIDU_DATAITEM_VALUE;
    if (same(type, "double")) {
        rec->type = EKA_TM_DOUBLE;
        rec->value.number = decimal_number(value);
        debug_trace("Parse opt: double value = %f\n", rec->value.number);
    } else if (same(type, "int")) {
        // An "int" is stored as a double: the low32_decimal result goes into the number field and
        // the item is sent as EKA_TM_DOUBLE, so create and setval cannot tell it from a double.
        rec->type = EKA_TM_DOUBLE;
        rec->value.number = low32_decimal(value);
    } else if (same(type, "bool")) {
        rec->type = EKA_TM_BOOL;
        // Any nonzero low32_decimal result becomes true.
        rec->value.flag = low32_decimal(value) != 0;
    } else if (same(type, "string")) {
        rec->type = EKA_TM_STRING;
        // The string branch copies the text and hands both bits to keep_option instead of setting
        // them below.
        return keep_option(&rec->value.text, value, &rec->flags, typed, dataitem_alloc);
    } else {
        error_line("Not supported data item type parameter!\n");
        return bad_option;
    }
    rec->flags |= typed;
    return ok;
}

} // namespace

// Scans every option into local pointers first, then allocates the record, then checks and stores
// each one. A repeated option keeps its last value, because each case overwrites.
int parse_dataitem(int argc, char **argv, const rudidu_cmd *self)
{
    const char *name = nullptr, *prio = nullptr, *type = nullptr, *value = nullptr;
    const char *timeout = nullptr, *command = nullptr;
    bool out = false;

    option_scanner scan(argc, argv, dataitem_short_opts, rudidu_dataitem_long_opts);
    for (int c; (c = scan.next()) != -1;) {
        switch (c) {
        case 'n': name = scan.value(); break;
        case 'p': prio = scan.value(); break;
        case 't': type = scan.value(); break;
        case 'v': value = scan.value(); break;
        case 'T': timeout = scan.value(); break;
        case 'c': command = scan.value(); break;
        case 'o': out = true; break;
        // Any other scanner result, such as one for an unknown option, ends parsing before a
        // record exists, so self->opts is left as it was.
        default: return bad_option;
        }
    }
    debug_trace("Parse opt: name=%s, prio=%s, type=%s, val=\"%s\", timeout=\"%s\"\n", or_null(name),
                or_null(prio), or_null(type), or_null(value), or_null(timeout));

    auto *rec = new_record<rudidu_dataitem_opts>();
    if (!rec)
        return out_of_memory(dataitem_alloc);
    // Stored before any check, so when a later check fails the record and the copies made so far
    // are still reachable by the free hook.
    self->opts = rec;

    // Every dataitem sub-command needs a name, so a missing -n fails here even for subscribe.
    if (!name) {
        error_line("Unknown data item name!\n");
        return bad_option;
    }
    if (int st = keep_option(&rec->name, name, &rec->flags, RUDIDU_DATAITEM_NAME, dataitem_alloc);
        st != ok)
        return st;

    // Only the three words are accepted; "-p medium" stores 1. The PRIORITY bit is set only after
    // a match.
    if (prio) {
        if (same(prio, "low")) {
            rec->priority = 0;
        } else if (same(prio, "medium")) {
            rec->priority = 1;
        } else if (same(prio, "high")) {
            rec->priority = 2;
        } else {
            error_line("Bad data item priority parameter!\n");
            return bad_option;
        }
        rec->flags |= RUDIDU_DATAITEM_PRIORITY;
    }

    // A -t without -v is dropped: neither branch runs, so neither the type nor its bit is stored.
    if (value && !type) {
        // Kept as text; create and setval then refuse the untyped value.
        if (int st = keep_option(&rec->value.text, value, &rec->flags, RUDIDU_DATAITEM_VALUE,
                                 dataitem_alloc);
            st != ok)
            return st;
    } else if (value) {
        if (int st = set_typed_value(rec, type, value); st != ok)
            return st;
    }

    if (timeout) {
        // The text goes through low32_decimal with no range check; by the record's rule, 0 means
        // no limit.
        rec->timeout = low32_decimal(timeout);
        rec->flags |= RUDIDU_DATAITEM_TIMEOUT;
    }
    if (command) {
        if (int st = keep_option(&rec->command, command, &rec->flags, RUDIDU_DATAITEM_COMMAND,
                                 dataitem_alloc);
            st != ok)
            return st;
    }
    // -o takes no argument, so it is kept as the flag 1 with its presence bit.
    if (out) {
        rec->out = 1;
        rec->flags |= RUDIDU_DATAITEM_OUT;
    }
    return ok;
}

// Same order as parse_dataitem: scan, allocate and publish the record in self->opts, then require
// the name.
int parse_alarm(int argc, char **argv, const rudidu_cmd *self)
{
    const char *name = nullptr, *desc = nullptr, *cond = nullptr, *severity = nullptr;

    option_scanner scan(argc, argv, alarm_short_opts, rudidu_alarm_long_opts);
    for (int c; (c = scan.next()) != -1;) {
        switch (c) {
        case 'n': name = scan.value(); break;
        case 'd': desc = scan.value(); break;
        case 'c': cond = scan.value(); break;
        case 's': severity = scan.value(); break;
        default: return bad_option;
        }
    }
    debug_trace("Parse opt: name=%s, desc=%s, condition=%s, severity=\"%s\"\n", or_null(name),
                or_null(desc), or_null(cond), or_null(severity));

    auto *rec = new_record<rudidu_alarm_opts>();
    if (!rec)
        return out_of_memory(alarm_alloc);
    self->opts = rec;

    if (!name) {
        error_line("Unknown alarm name!\n");
        return bad_option;
    }
    if (int st = keep_option(&rec->name, name, &rec->flags, RUDIDU_ALARM_NAME, alarm_alloc);
        st != ok)
        return st;

    // Description and condition are optional; each is copied and marked only when given.
    if (desc) {
        if (int st = keep_option(&rec->description, desc, &rec->flags, RUDIDU_ALARM_DESCRIPTION,
                                 alarm_alloc);
            st != ok)
            return st;
    }
    if (cond) {
        if (int st = keep_option(&rec->condition, cond, &rec->flags, RUDIDU_ALARM_CONDITION,
                                 alarm_alloc);
            st != ok)
            return st;
    }
    // With -s, the parsed value and its bit are stored. Without it, the field still gets 100, so
    // send never sees the field unset.
    if (severity) {
        rec->severity = low32_decimal(severity);
        rec->flags |= RUDIDU_ALARM_SEVERITY;
    } else {
        rec->severity = default_severity;
    }
    return ok;
}

// Like parse_alarm, with only a name and an optional description.
int parse_event(int argc, char **argv, const rudidu_cmd *self)
{
    const char *name = nullptr, *desc = nullptr;

    option_scanner scan(argc, argv, event_short_opts, rudidu_event_long_opts);
    for (int c; (c = scan.next()) != -1;) {
        switch (c) {
        case 'n': name = scan.value(); break;
        case 'd': desc = scan.value(); break;
        default: return bad_option;
        }
    }
    debug_trace("Parse opt: name=%s, desc=\"%s\"\n", or_null(name), or_null(desc));

    auto *rec = new_record<rudidu_event_opts>();
    if (!rec)
        return out_of_memory(event_alloc);
    self->opts = rec;

    if (!name) {
        error_line("Unknown event name!\n");
        return bad_option;
    }
    if (int st = keep_option(&rec->name, name, &rec->flags, RUDIDU_EVENT_NAME, event_alloc);
        st != ok)
        return st;

    if (desc) {
        if (int st = keep_option(&rec->description, desc, &rec->flags, RUDIDU_EVENT_DESCRIPTION,
                                 event_alloc);
            st != ok)
            return st;
    }
    return ok;
}

namespace {

// Name, type and value bits together: 0x01 | 0x04 | 0x08 = 0x0D. Priority is not required, and a
// value kept without -t lacks the TYPE bit and fails the check.
constexpr uint64_t typed_value_mask = RUDIDU_DATAITEM_NAME | RUDIDU_DATAITEM_TYPE |
                                      RUDIDU_DATAITEM_VALUE;
static_assert(typed_value_mask == 0x0D);

} // namespace
} // namespace rudidu

using namespace rudidu;

extern "C" {

// Parses, then opens the agent only when parsing succeeded; a parse failure returns its status
// with no agent opened.
int rudidu_dataitem_init(int argc, char **argv, const rudidu_cmd *self)
{
    int st = parse_dataitem(argc, argv, self);
    return st != ok ? st : open_agent();
}

int rudidu_alarm_init(int argc, char **argv, const rudidu_cmd *self)
{
    int st = parse_alarm(argc, argv, self);
    return st != ok ? st : open_agent();
}

int rudidu_event_init(int argc, char **argv, const rudidu_cmd *self)
{
    int st = parse_event(argc, argv, self);
    return st != ok ? st : open_agent();
}

int rudidu_dataitem_create(void *opts)
{
    auto *rec = static_cast<rudidu_dataitem_opts *>(opts);
    // rec is null when init stopped before allocation. The mask catches a missing name, an untyped
    // value and an unknown type.
    if (!rec || !has_all(rec->flags, typed_value_mask)) {
        error_line("%s: Require name, type and value option!\n", __func__);
        return missing_option;
    }
    // The value goes by pointer; the type chosen in set_typed_value says which field of it holds
    // the data.
    return voza_dataitem_create(rec->name, rec->priority, rec->type, &rec->value);
}

int rudidu_dataitem_setval(void *opts)
{
    auto *rec = static_cast<rudidu_dataitem_opts *>(opts);
    if (!rec || !has_all(rec->flags, typed_value_mask)) {
        error_line("%s: Require name, type and value option!\n", __func__);
        return missing_option;
    }
    return voza_dataitem_setval(rec->name, rec->type, &rec->value);
}

int rudidu_dataitem_subscribe(void *opts)
{
    auto *rec = static_cast<rudidu_dataitem_opts *>(opts);
    // Subscribe needs only the name; timeout and out are passed as the record holds them, even
    // when their bits are clear.
    if (!rec || !has_all(rec->flags, RUDIDU_DATAITEM_NAME)) {
        error_line("%s: Require name option!\n", __func__);
        return missing_option;
    }
    int result = voza_dataitem_subscribe(rec->name, rec->timeout, rec->out);
    // The -c command runs only after a subscription that returned 0; any other result is returned
    // unchanged.
    if (result != 0 || !rec->command)
        return result;
    // The command's status becomes the sub-command's status.
    return voza_system_call(rec->command);
}

int rudidu_alarm_send(void *opts)
{
    auto *rec = static_cast<rudidu_alarm_opts *>(opts);
    if (!rec || !has_all(rec->flags, RUDIDU_ALARM_NAME)) {
        error_line("%s: Require name option!\n", __func__);
        return missing_option;
    }
    // Description and condition go through whether or not their bits are set.
    return voza_alarm_send(rec->name, rec->description, rec->condition, rec->severity);
}

int rudidu_event_send(void *opts)
{
    auto *rec = static_cast<rudidu_event_opts *>(opts);
    if (!rec || !has_all(rec->flags, RUDIDU_EVENT_NAME)) {
        error_line("%s: Require name option!\n", __func__);
        return missing_option;
    }
    return voza_event_send(rec->name, rec->description);
}

int rudidu_dataitem_free(void *opts)
{
    // voza_exit runs first and in every case, whether or not init reached open_agent; the record's
    // strings are released after it.
    voza_exit();
    if (auto *rec = static_cast<rudidu_dataitem_opts *>(opts)) {
        rudidu::release(rec->name);
        rudidu::release(rec->value.text);
        rudidu::release(rec->command);
        rudidu::release(rec);
    }
    return 0;
}

int rudidu_alarm_free(void *opts)
{
    voza_exit();
    if (auto *rec = static_cast<rudidu_alarm_opts *>(opts)) {
        rudidu::release(rec->name);
        rudidu::release(rec->description);
        rudidu::release(rec->condition);
        rudidu::release(rec);
    }
    return 0;
}

// As with the other free hooks: the agent is closed, the owned strings and the record are
// released, and the status is always 0.
int rudidu_event_free(void *opts)
{
    voza_exit();
    if (auto *rec = static_cast<rudidu_event_opts *>(opts)) {
        rudidu::release(rec->name);
        rudidu::release(rec->description);
        rudidu::release(rec);
    }
    return 0;
}

} // extern "C"
