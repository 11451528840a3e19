/*
 * Command layer: one function per user-visible operation, over the agent
 * client library. Call voza_init once before any function that talks to
 * the agent and voza_exit once at the end. Failures are explained in one
 * "ERROR: " line on standard error and reported by result code.
 */
#ifndef VOZA_H
#define VOZA_H

#include "eka_agent.h"

EKA_BEGIN_DECLS

/* Value of a data item; the type code selects the member that is read. */
typedef struct voza_dataitem_value {
    double number; /* EKA_TM_DOUBLE (double and int) */
    bool flag;     /* EKA_TM_BOOL */
    char *text;    /* EKA_TM_STRING */
} voza_dataitem_value;

EKA_API void voza_set_debug(int flag);
EKA_API int voza_get_debug(void);
EKA_API int voza_system_call(const char *cmdline);
EKA_API int voza_get_current_time(eka_timeval *out);
EKA_API int voza_init(void);
EKA_API int voza_exit(void);
EKA_API agent_handle *voza_get_handle(void);
EKA_API int voza_utils_status(void);

EKA_API int voza_dataitem_create(const char *name, int priority, int type,
                                 const voza_dataitem_value *value);
EKA_API int voza_dataitem_setval(const char *name, int type, const voza_dataitem_value *value);
EKA_API int voza_dataitem_subscribe(const char *name, int timeout, int out);
EKA_API int voza_alarm_send(const char *name, const char *description, const char *condition,
                            int severity);
EKA_API int voza_event_send(const char *name, const char *description);

EKA_API int voza_action_subscribe(const char *app_name, const char *command);
EKA_API int voza_file_subscribe_upload(const char *name, int timeout);
EKA_API int voza_file_subscribe_download(const char *name, const char *dir, int timeout);

EKA_END_DECLS

#endif /* VOZA_H */
