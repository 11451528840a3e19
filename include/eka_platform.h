/*
 * Platform layer: message queues and names, channels and file helpers,
 * logging, process services and time stamps. Thin wrappers over POSIX.
 * Diagnostics go to standard output, except where a function says so, or to
 * the handler set with eka_set_diagnostic_handler.
 */
#ifndef EKA_PLATFORM_H
#define EKA_PLATFORM_H

#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>

#include "eka_common.h"

EKA_BEGIN_DECLS

/* ---- Message queues and naming ---- */

/* Queue attributes, filled by the caller and only read by eka_mq_create. */
typedef struct eka_mq_attr {
    const char *name; /* begins with "/" */
    int64_t maxmsg;
    int64_t msgsize;
    int32_t oflag;
    uint32_t mode;
} eka_mq_attr;

/* Stores the descriptor (-1 on failure) through mqd on every path.
 * 0, EKA_ERR_EXISTS (silent) or EKA_ERR_FAILED. */
EKA_API int eka_mq_create(int *mqd, const eka_mq_attr *attr);
EKA_API int eka_mq_close(int mqd);
EKA_API int eka_mq_unlink(const char *name);
/* 0, EKA_ERR_TIMEOUT (only with a time-out) or EKA_ERR_FAILED. */
EKA_API int eka_msg_send(int mqd, const void *msg, uint64_t len, uint32_t prio,
                         const eka_timeval *timeout);
EKA_API int eka_msg_receive(int mqd, void *buf, uint64_t len, uint32_t *prio,
                            const eka_timeval *timeout);
/* "/<prefix>_<ppid>_<pid>_<number>" in hex; null for a slot above 3. */
EKA_API char *eka_get_q_name(char *buf, uint64_t len, uint32_t slot, int32_t number);
/* "/<dir>/<name>-<ppid>-<pid>-<number>" in hex; null for a null name or len 0. */
EKA_API char *eka_get_channel_name(char *buf, uint64_t len, const char *dir,
                                   int32_t number, const char *name);

/* ---- Channels and file helpers ---- */

/* eka_stat mode bits */
enum {
    EKA_STAT_EXISTS = 1,
    EKA_STAT_OWNER_READ = 2,
    EKA_STAT_OWNER_WRITE = 4,
    EKA_STAT_DIRECTORY = 8
};

/* open_only 0 creates the FIFO (mode 0660) first and refuses an existing
 * path with EKA_ERR_EXISTS. -1 for a null path. */
EKA_API int eka_create_channel(const char *path, int *fd, int flags, uint32_t mode,
                               int open_only);
/* Bytes read, EKA_CHANNEL_TIMEOUT (110) when nothing came in time, -1 on failure. */
EKA_API int eka_channel_read(void *buf, uint64_t len, const eka_timeval *timeout, int fd);
EKA_API int eka_read(int fd, void *buf, uint64_t len);
EKA_API int eka_channel_write(int fd, const void *data, int32_t len);
EKA_API int eka_channel_close(int fd);
EKA_API int eka_unlink_channel(const char *path);
EKA_API int eka_file_copy(const char *dst, const char *src);
EKA_API char *eka_encode_abs_file_path(char *dst, const char *dir, uint64_t dir_size,
                                       const char *name, uint64_t name_size);
EKA_API int eka_stat(const char *path, int32_t mode);

/* ---- Logging ---- */

enum {
    EKA_LOG_EMERG = 0,
    EKA_LOG_ERROR = 1,
    EKA_LOG_WARNING = 2,
    EKA_LOG_INFO = 3,
    EKA_LOG_DEBUG = 4,
    EKA_LOG_NOTICE = 5
};

EKA_API int eka_log_open(void);
EKA_API void eka_log_close(void);
EKA_API void eka_log(uint32_t level, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));
EKA_API void eka_vlog(uint32_t level, FILE *stream, const char *fmt, va_list ap)
    __attribute__((format(printf, 3, 0)));
EKA_API void eka_setlog_fs(FILE *stream);
EKA_API FILE *eka_getlog_fs(void);
EKA_API int eka_setlog_level(uint32_t level);
EKA_API uint32_t eka_getlog_level(void);

/* ---- Diagnostics ---- */

/* Receives one diagnostic line of the library or the platform layer,
 * without its line end; the text lives only during the call. */
typedef void (*eka_diagnostic_handler)(const char *line, void *ctx);

/* Routes every diagnostic line of the library and the platform layer to fn,
 * called with ctx on the thread that hit the diagnostic, instead of standard
 * output; a null fn restores standard output (the default: the lines go
 * through C's buffered stdout, as puts and printf write them). The log
 * functions above keep their own destinations. fn may be called from
 * several threads at once. A line being delivered on another thread while
 * the handler is changed may still reach the previous one. */
EKA_API void eka_set_diagnostic_handler(eka_diagnostic_handler fn, void *ctx);

/* ---- Process and system services ---- */

typedef void (*eka_signal_handler)(int signo);

typedef struct eka_task_attr {
    uint8_t reserved[16]; /* not read */
    uint64_t stack_size;  /* 0: the thread library's default */
    void *arg;            /* handed to the start routine */
} eka_task_attr;

EKA_API int eka_setup_signals(eka_signal_handler handler);
EKA_API int eka_task_create(pthread_t *id, const eka_task_attr *attr,
                            void *(*start)(void *));
EKA_API int eka_osinfo_get(char *buf, uint64_t len);
EKA_API int64_t eka_get_processid(void);
/* No-ops kept for linked programs; they give 0 and lock nothing. */
EKA_API int eka_sem_create(void *sem);
EKA_API int eka_sem_delete(void *sem);
EKA_API int eka_sem_take(void *sem);
EKA_API int eka_sem_give(void *sem);
EKA_API int eka_ota_init(void);
EKA_API int eka_ota_finish(void);

/* ---- Time stamps ---- */

EKA_API void eka_get_cur_time(eka_timestamp *ts);

EKA_END_DECLS

#endif /* EKA_PLATFORM_H */
