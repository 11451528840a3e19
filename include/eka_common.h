/*
 * Shared types of the agent client library and its platform layer.
 *
 * Conventions of every exported eka_* and voza_* function:
 *  - C linkage, no exceptions, plain records and descriptors only.
 *  - Fallible functions return a result code (0 success, negative failure)
 *    or null for constructors; a failing function prints its own
 *    diagnostic line first.
 *  - A time-out is passed by pointer; a null pointer waits without limit
 *    unless the function documents a default.
 *  - The caller owns what it passes in; records handed out by create
 *    functions are released by the matching destroy/delete function.
 */
#ifndef EKA_COMMON_H
#define EKA_COMMON_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#define EKA_BEGIN_DECLS extern "C" {
#define EKA_END_DECLS }
#else
#define EKA_BEGIN_DECLS
#define EKA_END_DECLS
#endif

/* Exported from libeka, libvoza and the rudidu executable; everything else
 * stays hidden. */
#define EKA_API __attribute__((visibility("default")))

/* Result codes. Values are part of the ABI: never renumber. */
enum {
    EKA_OK = 0,
    EKA_ERR_FAILED = -1000,        /* general failure */
    EKA_ERR_TM_REFUSED = -1010,    /* agent refused the post (status 3) */
    EKA_ERR_BAD_PARAM = -1011,     /* bad parameter */
    EKA_ERR_NO_HANDLE = -1012,     /* missing handle (actions) */
    EKA_ERR_EXISTS = -1013,        /* queue or channel already exists */
    EKA_ERR_TM_REJECTED = -1014,   /* agent refused the post (status 36) */
    EKA_ERR_TM_DENIED = -1015,     /* agent refused the post (status -1015) */
    EKA_ERR_TIMEOUT = -1016        /* timed out */
};

/* eka_channel_read reports a time-out with this value (not a result code). */
#define EKA_CHANNEL_TIMEOUT 110

/* Time-out or time value: {seconds, microseconds}. */
typedef struct eka_timeval {
    int64_t sec;
    int64_t usec;
} eka_timeval;

/* Time stamp as stored in telemetry objects: 12 bytes are written
 * (seconds, then microseconds); the padding that follows is not touched. */
typedef struct eka_timestamp {
    int64_t ts_sec;
    int32_t ts_usec;
} eka_timestamp;

#endif /* EKA_COMMON_H */
