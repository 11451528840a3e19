/*
 * The long-lived program of bench/soak.sh: posts, subscribes with a
 * time-out, uploads and downloads in a loop on the main thread while a
 * second thread serves actions, and carries on across agent restarts (the
 * main thread owns reconnection).
 *
 *   soak_client SECONDS UPLOAD_FILE DOWNLOAD_NAME DOWNLOAD_DIR
 *
 * Prints on standard output, with CLOCK_BOOTTIME seconds (the clock of
 * /proc/uptime, which the script reads):
 *   noticed T        a call failed because the agent went away
 *   working T        the first post after reconnecting succeeded
 *   slowest S        the longest single call, in seconds
 *   ops DONE FAILED  at the end; a subscription that times out counts as
 *                    done (no change came), actions served count as done
 */
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <eka_agent.h>

static atomic_long actions_served;
static atomic_int stop_serving;
static double slowest;

static double boottime(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_BOOTTIME, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

static int on_action(uint64_t ctx, const char *app, const char *args)
{
    (void)ctx;
    (void)app;
    (void)args;
    atomic_fetch_add(&actions_served, 1);
    return 0;
}

/* The action thread: serves until its handle goes stale or it is told to
 * stop. The long time-out makes the wait run in slices that look at the
 * agent's queue. */
static void *serve_actions(void *arg)
{
    agent_handle *handle = arg;
    const eka_timeval limit = {5, 0};
    while (!atomic_load(&stop_serving)) {
        eka_action_wait(handle, &limit);
        if (eka_handle_stale(handle))
            break;
    }
    return NULL;
}

struct session {
    agent_handle *handle;
    pthread_t actions;
    int serving;
};

/* A handle, registered, with its action thread; 0 when the agent did not
 * come within eka_gethandle's wait. */
static int connect_session(struct session *s)
{
    s->serving = 0;
    atomic_store(&stop_serving, 0);
    s->handle = eka_gethandle();
    if (s->handle == NULL)
        return 0;
    if (eka_action_subscribe(s->handle, on_action, "soak_app") == EKA_OK &&
        pthread_create(&s->actions, NULL, serve_actions, s->handle) == 0)
        s->serving = 1;
    return 1;
}

/* The action thread leaves within about a second of the handle turning
 * stale; only then is the handle deleted. */
static void end_session(struct session *s, int stale)
{
    atomic_store(&stop_serving, 1);
    if (s->serving)
        pthread_join(s->actions, NULL);
    /* Unregistering shares the action queue: only once no one waits there. */
    if (!stale && s->serving)
        eka_action_unsubscribe(s->handle, "soak_app");
    eka_delete_handle(s->handle);
    s->handle = NULL;
}

static int timed(int rc, double started)
{
    const double took = boottime() - started;
    if (took > slowest)
        slowest = took;
    return rc;
}

static int post(agent_handle *h, double value)
{
    const double t = boottime();
    eka_tm_object *item = eka_data_create("soak_temp");
    int rc = item != NULL ? eka_tm_setvalue_double(item, "data", value) : EKA_ERR_FAILED;
    if (rc == EKA_OK)
        rc = eka_tm_post(h, item, 0, NULL);
    if (item != NULL)
        eka_data_destroy(item);
    return timed(rc, t);
}

static int subscribe(agent_handle *h)
{
    const double t = boottime();
    eka_timeval limit = {0, 200000};
    eka_tm_object *item = eka_data_create("soak_item");
    int rc = item != NULL ? eka_tm_subscribe(h, item, "soak_item", &limit) : EKA_ERR_FAILED;
    if (item != NULL)
        eka_data_destroy(item);
    return timed(rc == EKA_ERR_TIMEOUT ? EKA_OK : rc, t);
}

int main(int argc, char **argv)
{
    if (argc != 5) {
        fprintf(stderr, "usage: %s SECONDS UPLOAD_FILE DOWNLOAD_NAME DOWNLOAD_DIR\n", argv[0]);
        return 2;
    }
    const double end = boottime() + atof(argv[1]);
    const eka_timeval transfer_limit = {10, 0};
    long done = 0, failed = 0;
    struct session s;
    if (!connect_session(&s))
        return 1;
    setvbuf(stdout, NULL, _IOLBF, 0);
    printf("started %.3f\n", boottime());

    for (long round = 0; boottime() < end; ++round) {
        int rc = post(s.handle, (double)round);
        if (rc == EKA_OK)
            rc = subscribe(s.handle);
        if (rc == EKA_OK) {
            const double t = boottime();
            rc = timed(eka_file_upload(s.handle, argv[2], &transfer_limit), t);
        }
        if (rc == EKA_OK) {
            const double t = boottime();
            rc = timed(eka_file_download(s.handle, argv[3], argv[4], &transfer_limit), t);
        }
        if (rc == EKA_OK) {
            done += 4;
            continue;
        }
        ++failed;
        if (!eka_handle_stale(s.handle))
            continue;
        printf("noticed %.3f\n", boottime());
        end_session(&s, 1);
        /* Reconnect, and count the time until a post works again. */
        for (;;) {
            if (!connect_session(&s)) {
                printf("no agent came back\n");
                return 1;
            }
            if (post(s.handle, (double)round) == EKA_OK)
                break;
            ++failed;
            end_session(&s, eka_handle_stale(s.handle));
        }
        ++done;
        printf("working %.3f\n", boottime());
    }
    end_session(&s, 0);
    printf("slowest %.3f\n", slowest);
    printf("ops %ld %ld\n", done + atomic_load(&actions_served), failed);
    return 0;
}
