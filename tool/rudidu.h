// The rudidu front end: command tables, option records and the hooks that
// carry out one sub-command (init parses and opens the agent handle, run
// calls one voza_* function, free closes the handle and frees the record).
// Internal to the executable: nothing here is exported.
#pragma once

#include <cstdint>

#include "voza.h"

extern "C" {

struct rudidu_cmd;

typedef int (*rudidu_init_hook)(int argc, char **argv, const rudidu_cmd *self);
typedef int (*rudidu_run_hook)(void *opts);
typedef int (*rudidu_free_hook)(void *opts);

// One entry of either table level. A null name ends a table. In a group
// entry `opts` is the group's sub-command table; in a sub-command entry it
// is the option-record slot that init fills and run/free receive, the one
// field that changes at run time.
struct rudidu_cmd {
    const char *name;
    const char *desc;
    const char *usage;
    rudidu_init_hook init;
    rudidu_run_hook run;
    rudidu_free_hook free;
    mutable void *opts;
};

// Tables, each ended by an all-null entry.
extern const rudidu_cmd rudidu_groups[];
extern const rudidu_cmd rudidu_dataitem_cmds[];
extern const rudidu_cmd rudidu_alarm_cmds[];
extern const rudidu_cmd rudidu_event_cmds[];
extern const rudidu_cmd rudidu_action_cmds[];
extern const rudidu_cmd rudidu_file_cmds[];
extern const rudidu_cmd rudidu_utils_cmds[];

// Option help texts, one per option, null-terminated.
extern const char *const rudidu_dataitem_opts_help[];
extern const char *const rudidu_alarm_opts_help[];
extern const char *const rudidu_event_opts_help[];
extern const char *const rudidu_action_opts_help[];
extern const char *const rudidu_file_opts_help[];
extern const char *const rudidu_utils_opts_help[];

// Option records. `flags` holds the presence bits named beside each field;
// strings are owned copies, freed by the free hook.
struct rudidu_dataitem_opts {
    uint64_t flags;
    char *name;                // 0x01
    char *command;             // 0x10
    int32_t priority;          // 0x02: 0 low, 1 medium, 2 high
    int32_t type;              // 0x04: EKA_TM_DOUBLE, EKA_TM_BOOL, EKA_TM_STRING
    int32_t timeout;           // 0x20: seconds, 0 = no limit
    int32_t out;               // 0x40
    voza_dataitem_value value; // 0x08
};

struct rudidu_alarm_opts {
    uint64_t flags;
    char *name;        // 0x01
    char *description; // 0x02
    char *condition;   // 0x04
    int32_t severity;  // 0x08 (100 when not given)
};

struct rudidu_event_opts {
    uint64_t flags;
    char *name;        // 0x01
    char *description; // 0x02
};

struct rudidu_action_opts {
    uint64_t flags;
    char *appname; // 0x01
    char *command; // 0x02
};

struct rudidu_file_opts {
    uint64_t flags;
    char *name;        // 0x01
    char *path;        // 0x08: download directory, absolute
    char *command;     // 0x10
    int32_t timeout;   // 0x02: seconds, 0 = no limit
    int32_t direction; // 0x04: 1 upload, 2 download
};

// Presence bits.
enum : uint64_t {
    RUDIDU_DATAITEM_NAME = 0x01,
    RUDIDU_DATAITEM_PRIORITY = 0x02,
    RUDIDU_DATAITEM_TYPE = 0x04,
    RUDIDU_DATAITEM_VALUE = 0x08,
    RUDIDU_DATAITEM_COMMAND = 0x10,
    RUDIDU_DATAITEM_TIMEOUT = 0x20,
    RUDIDU_DATAITEM_OUT = 0x40,

    RUDIDU_ALARM_NAME = 0x01,
    RUDIDU_ALARM_DESCRIPTION = 0x02,
    RUDIDU_ALARM_CONDITION = 0x04,
    RUDIDU_ALARM_SEVERITY = 0x08,

    RUDIDU_EVENT_NAME = 0x01,
    RUDIDU_EVENT_DESCRIPTION = 0x02,

    RUDIDU_ACTION_APPNAME = 0x01,
    RUDIDU_ACTION_COMMAND = 0x02,

    RUDIDU_FILE_NAME = 0x01,
    RUDIDU_FILE_TIMEOUT = 0x02,
    RUDIDU_FILE_DIRECTION = 0x04,
    RUDIDU_FILE_PATH = 0x08,
    RUDIDU_FILE_COMMAND = 0x10,
};

enum { RUDIDU_FILE_UPLOAD = 1, RUDIDU_FILE_DOWNLOAD = 2 };

// Entry point behind main(): dispatch one sub-command, return the status.
int rudidu_main(int argc, char **argv);

// Makes SIGINT, SIGTERM and SIGHUP (where not ignored) remove the queues and
// channels this process created before it ends by that signal. main()
// calls it; the libraries themselves leave signals alone.
void rudidu_clean_up_on_stop_signals(void);

// Help and usage printers (standard output).
void rudidu_print_banner(void);
void rudidu_usage(const char *group, const rudidu_cmd *table);
void rudidu_print_options(const char *const *help);

// Hooks.
int rudidu_dataitem_init(int argc, char **argv, const rudidu_cmd *self);
int rudidu_dataitem_create(void *opts);
int rudidu_dataitem_setval(void *opts);
int rudidu_dataitem_subscribe(void *opts);
int rudidu_dataitem_free(void *opts);
int rudidu_dataitem_help(void *opts);

int rudidu_alarm_init(int argc, char **argv, const rudidu_cmd *self);
int rudidu_alarm_send(void *opts);
int rudidu_alarm_free(void *opts);
int rudidu_alarm_help(void *opts);

int rudidu_event_init(int argc, char **argv, const rudidu_cmd *self);
int rudidu_event_send(void *opts);
int rudidu_event_free(void *opts);
int rudidu_event_help(void *opts);

int rudidu_action_init(int argc, char **argv, const rudidu_cmd *self);
int rudidu_action_subscribe(void *opts);
int rudidu_action_free(void *opts);
int rudidu_action_help(void *opts);

int rudidu_file_init(int argc, char **argv, const rudidu_cmd *self);
int rudidu_file_subscribe(void *opts);
int rudidu_file_free(void *opts);
int rudidu_file_help(void *opts);

int rudidu_utils_init(int argc, char **argv, const rudidu_cmd *self);
int rudidu_utils_show(void *opts);
int rudidu_utils_free(void *opts);
int rudidu_utils_help(void *opts);

} // extern "C"
