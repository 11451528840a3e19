/*
 * Agent client library: the agent handle, telemetry objects, telemetry
 * post and subscribe, action registration and wait, file transfer.
 *
 * One agent handle per process: eka_gethandle creates and caches it,
 * eka_delete_handle releases it (a later eka_gethandle makes a fresh one).
 * Each exchange blocks the calling thread; only one exchange per client
 * queue may be outstanding at a time. Diagnostics go to standard output,
 * or to the handler set with eka_set_diagnostic_handler (eka_platform.h).
 */
#ifndef EKA_AGENT_H
#define EKA_AGENT_H

#include "eka_common.h"
#include "eka_platform.h"

EKA_BEGIN_DECLS

#define EKA_AGENT_HANDLE_TAG 0x87654321u
#define EKA_TM_OBJECT_TAG 0x43218765u

/* One client queue of the handle; the layout is protocol (the agent sends
 * its image of the handle). */
typedef struct queue_slot {
    int64_t queue;     /* descriptor, -1 when the slot has no queue */
    int64_t client_id; /* id given by the agent, -1 while none */
    char name[32];     /* NUL-terminated, at most 31 characters */
} queue_slot;

enum {
    EKA_SLOT_REPLY = 0,  /* "voza_s": replies to requests */
    EKA_SLOT_ACTION = 1, /* "voza_a": action registration and invocations */
    EKA_SLOT_2 = 2,      /* "voza_d" */
    EKA_SLOT_3 = 3,      /* "voza_f" */
    EKA_SLOT_COUNT = 4
};

/* The 248-byte agent handle; the layout is protocol. */
typedef struct agent_handle {
    uint32_t tag; /* EKA_AGENT_HANDLE_TAG */
    uint32_t reserved;
    int64_t agent_queue; /* descriptor of the agent's request queue */
    queue_slot slots[EKA_SLOT_COUNT];
    int32_t handle_id;
    int32_t handle_extra;
    int64_t agent_data[4];
} agent_handle;

/* Four values the agent hands out; their meaning is the agent's. */
typedef struct agent_info {
    int64_t values[4];
} agent_info;

EKA_API agent_handle *eka_gethandle(void);
EKA_API int eka_client_mq_create(agent_handle *handle, uint32_t index, eka_mq_attr *attr);
EKA_API int eka_delete_handle(agent_handle *handle);
EKA_API int eka_getinfo(agent_handle *handle, agent_info *info);
EKA_API int eka_restore_factory_software_image(agent_handle *handle);
/* 1 when the handle's agent went away (its calls then fail with -1000 and
 * "<function>: agent went away"), 0 otherwise and for null. A handle not
 * yet marked is checked against the agent's queue now (two system calls)
 * and marked stale when that queue is gone or replaced. A stale handle is
 * only freed by eka_delete_handle; eka_gethandle makes a new one. */
EKA_API int eka_handle_stale(const agent_handle *handle);

/* ---- Telemetry objects ---- */

enum { EKA_TM_DATA = 1, EKA_TM_ALARM = 2, EKA_TM_EVENT = 4 };
enum { EKA_TM_DOUBLE = 0, EKA_TM_BOOL = 1, EKA_TM_STRING = 2 };

/* Opaque to callers; the byte layout is protocol. */
typedef struct eka_tm_object eka_tm_object;

EKA_API eka_tm_object *eka_tm_create(const char *kind_name, const char *name);
EKA_API eka_tm_object *eka_tm_reset(eka_tm_object *obj, const char *name);
EKA_API int eka_tm_destroy(eka_tm_object *obj);
EKA_API eka_tm_object *eka_data_create(const char *name);
EKA_API eka_tm_object *eka_alarm_create(const char *name);
EKA_API eka_tm_object *eka_event_create(const char *name);
EKA_API eka_tm_object *eka_data_reset(eka_tm_object *obj, const char *name);
EKA_API eka_tm_object *eka_alarm_reset(eka_tm_object *obj, const char *name);
EKA_API eka_tm_object *eka_event_reset(eka_tm_object *obj, const char *name);
EKA_API void eka_data_destroy(eka_tm_object *obj);
EKA_API void eka_alarm_destroy(eka_tm_object *obj);
EKA_API void eka_event_destroy(eka_tm_object *obj);

EKA_API int eka_tm_setvalue_string(eka_tm_object *obj, const char *attr, const char *text);
EKA_API int eka_tm_getvalue_string(eka_tm_object *obj, const char *attr, char **out);
EKA_API int eka_tm_setvalue_int(eka_tm_object *obj, const char *attr, int32_t value);
EKA_API int eka_tm_getvalue_int(eka_tm_object *obj, const char *attr, int32_t *out);
EKA_API int eka_tm_setvalue_double(eka_tm_object *obj, const char *attr, double value);
EKA_API int eka_tm_getvalue_double(eka_tm_object *obj, const char *attr, double *out);
EKA_API int eka_tm_setvalue_bool(eka_tm_object *obj, const char *attr, bool value);
EKA_API int eka_tm_getvalue_bool(eka_tm_object *obj, const char *attr, bool *out);
EKA_API int eka_tm_setaux(eka_tm_object *alarm, const char *attr, const eka_tm_object *data);
EKA_API int eka_tm_getaux(eka_tm_object *alarm, const char *attr, eka_tm_object *data);
EKA_API int eka_tm_settimestamp(eka_tm_object *obj, const eka_timeval *tv);
EKA_API int eka_tm_gettimestamp(eka_tm_object *obj, eka_timeval *tv);

/* ---- Telemetry post and subscribe ---- */

/* arg and ctx are not read (callers pass 0 and null). */
EKA_API int eka_tm_post(agent_handle *handle, eka_tm_object *obj, int32_t arg, void *ctx);
EKA_API int eka_tm_subscribe(agent_handle *handle, eka_tm_object *obj, const char *name,
                             const eka_timeval *timeout);

/* ---- Actions ---- */

/* Called with context 0, the application name and the argument text; both
 * strings live only during the call. */
typedef int (*eka_app_handler)(uint64_t ctx, const char *app_name, const char *args);

EKA_API int eka_reg_app_ex_handler(agent_handle *handle, eka_app_handler handler,
                                   const char *app_name);
EKA_API int eka_action_subscribe(agent_handle *handle, eka_app_handler handler,
                                 const char *app_name);
EKA_API int eka_action_unsubscribe(agent_handle *handle, const char *app_name);
EKA_API int eka_action_wait(agent_handle *handle, const eka_timeval *timeout);

/* ---- File transfer ---- */

EKA_API int eka_file_download(agent_handle *handle, const char *name, const char *dir,
                              const eka_timeval *timeout);
EKA_API int eka_file_upload_ex(agent_handle *handle, const char *path, const char *extra,
                               const eka_timeval *timeout);
EKA_API int eka_file_upload(agent_handle *handle, const char *path,
                            const eka_timeval *timeout);

EKA_END_DECLS

#endif /* EKA_AGENT_H */
