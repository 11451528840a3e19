/*
 * The loop of a long-lived device program: post a reading again and again,
 * and carry on when the agent is restarted underneath.
 *
 *   resilient_post NAME COUNT [MILLISECONDS]   (default: 100 ms apart)
 *
 * Posts COUNT values 1, 2, ... of the data item NAME. When a post fails
 * because the agent went away (eka_handle_stale says so), the program
 * deletes the stale handle, gets a new one - eka_gethandle waits for the
 * new agent as it does at start - and posts that value again. Any other
 * failure ends the program.
 *
 * This program has one thread, so that thread owns reconnection. A program
 * that serves actions on a second thread keeps that rule: the thread that
 * sees the stale handle waits until the action thread has returned from
 * eka_action_wait (it does so within about a second), then deletes the
 * handle, gets a new one, registers again and restarts the action thread.
 *
 * Exit status: 0 when every value was posted, 1 on a failure (the library
 * has printed why on standard output), 2 for a wrong command line.
 * Uses libeka only:  cc resilient_post.c $(pkg-config --cflags --libs eka)
 */
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <eka_agent.h>

/* Posts one value through the handle; the result code of the post. */
static int post_value(agent_handle *agent, const char *name, double value)
{
    eka_tm_object *item = eka_data_create(name);
    int rc = item != NULL ? eka_tm_setvalue_double(item, "data", value) : EKA_ERR_FAILED;
    if (rc == EKA_OK)
        rc = eka_tm_post(agent, item, 0, NULL);
    if (item != NULL)
        eka_data_destroy(item);
    return rc;
}

static void pause_ms(long ms)
{
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0) {
    }
}

int main(int argc, char **argv)
{
    if (argc < 3 || argc > 4) {
        fprintf(stderr, "usage: %s NAME COUNT [MILLISECONDS]\n", argv[0]);
        return 2;
    }
    const char *name = argv[1];
    long count = strtol(argv[2], NULL, 10);
    long every_ms = argc == 4 ? strtol(argv[3], NULL, 10) : 100;

    agent_handle *agent = eka_gethandle();
    if (agent == NULL)
        return 1;
    int reconnects = 0;
    for (long i = 1; i <= count; ++i) {
        int rc = post_value(agent, name, (double)i);
        if (rc != EKA_OK && eka_handle_stale(agent)) {
            /* The agent was restarted: the old handle is only freed, and
             * the new one belongs to the new agent. */
            eka_delete_handle(agent);
            agent = eka_gethandle();
            if (agent == NULL)
                return 1;
            ++reconnects;
            printf("reconnected to the agent\n");
            rc = post_value(agent, name, (double)i);
        }
        if (rc != EKA_OK) {
            fprintf(stderr, "resilient_post: post %ld failed with result %d\n", i, rc);
            eka_delete_handle(agent);
            return 1;
        }
        printf("posted %s = %ld\n", name, i);
        fflush(stdout);
        if (i < count)
            pause_ms(every_ms);
    }
    printf("%ld posts, %d reconnections\n", count, reconnects);
    eka_delete_handle(agent);
    return 0;
}
