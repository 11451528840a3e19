/*
 * The least C client of the agent, the reference of the short-command
 * benchmark: one exchange as a short rudidu command makes it, and nothing
 * else. It opens the agent queue, creates its reply queue, exchanges the
 * handle request, posts one request and receives the answer, sends the
 * delete notice and removes its queue.
 *
 *   min_client status|event|alarm|setval
 *
 * Exits 0 when every step worked and the agent accepted the post.
 */
#define _GNU_SOURCE
#include <fcntl.h>
#include <mqueue.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

/* Every message in both directions is exactly this size. The reply queue is created with this
   message size, so a receive into a buffer this large is accepted. */
enum { MSG_SIZE = 2096 };

/* Message envelope and bodies, by byte offset. */
enum {
    /* Offsets of the envelope and bodies. The post's extra and id sit at the start of the body,
       and the object starts 16 bytes into it, at byte 64 of the message. */
    AT_TYPE = 0,
    AT_REPLY_QUEUE = 8,
    AT_CLIENT_ID = 40,
    AT_BODY = 48,
    AT_HANDLE_ID = AT_BODY + 208,
    AT_HANDLE_EXTRA = AT_BODY + 212,
    AT_POST_EXTRA = AT_BODY,
    AT_POST_ID = AT_BODY + 4,
    AT_POST_STATUS = AT_BODY + 12,
    AT_POST_OBJECT = AT_BODY + 16,
};

/* Telemetry object fields, by byte offset from its start. */
enum {
    /* These offsets count from the object start. For example, DATA_VALUE 704 lies at byte 768 of
       the message, and the 4-byte alarm severity ends at byte 1164, within 2096. */
    OBJ_TAG = 0,
    OBJ_KIND = 4,
    OBJ_NAME = 8,
    OBJ_TS_SEC = 392,
    OBJ_TS_USEC = 400,
    OBJ_SEVERITY = 412,
    EVENT_POST_SEC = 432,
    EVENT_POST_USEC = 440,
    DATA_DATATYPE = 680,
    DATA_POST_SEC = 688,
    DATA_POST_USEC = 696,
    DATA_VALUE = 704,
    ALARM_POST_SEC = 1080,
    ALARM_POST_USEC = 1088,
    ALARM_POST_SEVERITY = 1096,
};

enum {
    HANDLE_REQUEST = 0,
    HANDLE_RESPONSE = 1,
    REPLY_QUEUE_DELETE = 5,
    POST_DATA = 6,
    POST_ALARM = 7,
    POST_EVENT = 8,
    POST_RESPONSE = 9,
    STATUS_REQUEST = 29,
    STATUS_RESPONSE = 30,
};

/* memcpy allows fields at any offset, written in host byte order. */
static void put32(unsigned char *m, int at, int32_t v) { memcpy(m + at, &v, sizeof v); }
static void put64(unsigned char *m, int at, int64_t v) { memcpy(m + at, &v, sizeof v); }
static int32_t get32(const unsigned char *m, int at)
{
    int32_t v;
    memcpy(&v, m + at, sizeof v);
    return v;
}
static int64_t get64(const unsigned char *m, int at)
{
    int64_t v;
    memcpy(&v, m + at, sizeof v);
    return v;
}

/* Fills the post of kind into msg, as rudidu's command of that kind would. */
static int fill_post(unsigned char *msg, const char *kind)
{
    unsigned char *obj = msg + AT_POST_OBJECT;
    struct timeval now;
    gettimeofday(&now, NULL);
    put32(obj, OBJ_TAG, (int32_t)0x43218765);
    /* The common timestamp is set for every kind; each kind also sets its own post time below. */
    put64(obj, OBJ_TS_SEC, now.tv_sec);
    put32(obj, OBJ_TS_USEC, (int32_t)now.tv_usec);
    if (strcmp(kind, "event") == 0) {
        put32(obj, OBJ_KIND, 4);
        /* The buffer was zeroed beforehand, so the copied name stays terminated. */
        strcpy((char *)obj + OBJ_NAME, "bench-event");
        put64(obj, EVENT_POST_SEC, now.tv_sec);
        put32(obj, EVENT_POST_USEC, (int32_t)now.tv_usec);
        return POST_EVENT;
    }
    if (strcmp(kind, "alarm") == 0) {
        put32(obj, OBJ_KIND, 2);
        strcpy((char *)obj + OBJ_NAME, "bench-alarm");
        put32(obj, OBJ_SEVERITY, 100);
        put64(obj, ALARM_POST_SEC, now.tv_sec);
        put32(obj, ALARM_POST_USEC, (int32_t)now.tv_usec);
        put32(obj, ALARM_POST_SEVERITY, 100);
        return POST_ALARM;
    }
    if (strcmp(kind, "setval") == 0) {
        const double value = 21.5;
        put32(obj, OBJ_KIND, 1);
        strcpy((char *)obj + OBJ_NAME, "bench-item");
        put32(obj, DATA_DATATYPE, 0);
        put64(obj, DATA_POST_SEC, now.tv_sec);
        put32(obj, DATA_POST_USEC, (int32_t)now.tv_usec);
        memcpy(obj + DATA_VALUE, &value, sizeof value);
        return POST_DATA;
    }
    /* For an unknown kind, main skips the post but still sends the delete notice. */
    return -1;
}

int main(int argc, char **argv)
{
    /* A missing argument becomes "", which matches no kind. */
    const char *kind = argc > 1 ? argv[1] : "";
    const int status = strcmp(kind, "status") == 0;
    unsigned char msg[MSG_SIZE];
    int ok = 0;

    /* There is no O_CREAT, so the agent's queue must already exist. */
    mqd_t agent = mq_open("/duv_ovo_d", O_WRONLY);
    if (agent == (mqd_t)-1)
        return 1;
    char name[31];
    /* The name combines the parent and own pid in hex. O_EXCL makes the open fail if a queue with
       that name is left over. */
    snprintf(name, sizeof name, "/voza_s_%x_%x_0", (unsigned)getppid(), (unsigned)getpid());
    struct mq_attr attr = {0};
    attr.mq_maxmsg = 10;
    attr.mq_msgsize = MSG_SIZE;
    mqd_t reply = mq_open(name, O_RDONLY | O_CREAT | O_EXCL, 0600, &attr);
    if (reply == (mqd_t)-1)
        return 1;

    memset(msg, 0, sizeof msg);
    put32(msg, AT_TYPE, HANDLE_REQUEST);
    strcpy((char *)msg + AT_REPLY_QUEUE, name);
    /* The client id is -1 until the agent assigns one; it stays -1 in the delete notice if the
       handshake fails. */
    put64(msg, AT_CLIENT_ID, -1);
    int64_t client_id = -1;
    if (mq_send(agent, (char *)msg, sizeof msg, 0) == 0 &&
        mq_receive(reply, (char *)msg, sizeof msg, NULL) >= 0 &&
        get32(msg, AT_TYPE) == HANDLE_RESPONSE) {
        client_id = get64(msg, AT_CLIENT_ID);
        /* The handle values are read before the memset below wipes the buffer. */
        const int32_t handle_id = get32(msg, AT_HANDLE_ID);
        const int32_t handle_extra = get32(msg, AT_HANDLE_EXTRA);

        memset(msg, 0, sizeof msg);
        int type = STATUS_REQUEST;
        /* A status request carries only the type and client id; a post also carries the handle's
           id and extra. */
        if (!status) {
            type = fill_post(msg, kind);
            put32(msg, AT_POST_EXTRA, handle_extra);
            put32(msg, AT_POST_ID, handle_id);
        }
        put32(msg, AT_TYPE, type);
        put64(msg, AT_CLIENT_ID, client_id);
        /* type is -1 for an unknown kind, and then nothing is sent. */
        if (type >= 0 && mq_send(agent, (char *)msg, sizeof msg, 0) == 0 &&
            mq_receive(reply, (char *)msg, sizeof msg, NULL) >= 0) {
            if (status && get32(msg, AT_TYPE) == STATUS_RESPONSE) {
                /* Forcing a last zero byte keeps printf within the buffer. */
                msg[MSG_SIZE - 1] = 0;
                printf("\n%s\n", (char *)msg + AT_BODY);
                ok = 1;
            } else if (!status) {
                /* A post succeeds only on a post response whose status is 0. */
                ok = get32(msg, AT_TYPE) == POST_RESPONSE && get32(msg, AT_POST_STATUS) == 0;
            }
        }
    }

    memset(msg, 0, sizeof msg);
    put32(msg, AT_TYPE, REPLY_QUEUE_DELETE);
    put64(msg, AT_CLIENT_ID, client_id);
    struct timespec deadline;
    /* mq_timedsend takes an absolute CLOCK_REALTIME deadline. Five seconds bounds the wait if the
       agent's queue stays full. */
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += 5;
    if (mq_timedsend(agent, (char *)msg, sizeof msg, 0, &deadline) != 0)
        ok = 0;
    mq_close(reply);
    /* The queue is closed, then its name is removed so it does not linger after the client exits. */
    mq_unlink(name);
    mq_close(agent);
    return ok ? 0 : 1;
}
