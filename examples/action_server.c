/*
 * Register an application with the agent and run the actions that the
 * cloud sends for it, until one of them is "stop" or no action comes for
 * a while.
 *
 *   action_server APP [IDLE_SECONDS]      (default: 60)
 *
 * Each action's argument text is printed; "stop" ends the program with
 * status 0, a quiet spell of IDLE_SECONDS with status 3.
 * Uses libvoza for the process's agent handle and libeka for the actions:
 *   cc action_server.c $(pkg-config --cflags --libs voza)
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <voza.h>

static int stop_requested;

/* Runs on the thread that waits, inside eka_action_wait. The strings live
 * only during the call: copy what must be kept. */
static int run_action(uint64_t ctx, const char *app_name, const char *args)
{
    (void)ctx;
    printf("action for %s: %s\n", app_name, args);
    fflush(stdout);
    if (strcmp(args, "stop") == 0)
        stop_requested = 1;
    return EKA_OK; /* eka_action_wait hands this back to the loop below */
}

int main(int argc, char **argv)
{
    if (argc < 2 || argc > 3) {
        fprintf(stderr, "usage: %s APP [IDLE_SECONDS]\n", argv[0]);
        return 2;
    }
    const char *app = argv[1];
    eka_timeval idle = {argc == 3 ? atoi(argv[2]) : 60, 0};

    if (voza_init() != EKA_OK) /* opens the process's agent handle */
        return 1;
    agent_handle *agent = voza_get_handle();

    int rc = eka_action_subscribe(agent, run_action, app);
    if (rc == EKA_OK) {
        printf("registered %s\n", app);
        fflush(stdout);
    }
    while (rc == EKA_OK && !stop_requested)
        rc = eka_action_wait(agent, &idle); /* one action per call */

    int status = 0;
    if (rc == EKA_ERR_TIMEOUT) {
        printf("no action for %lld seconds\n", (long long)idle.sec);
        status = 3;
    } else if (rc != EKA_OK) {
        fprintf(stderr, "action_server: failed with result %d\n", rc);
        status = 1;
    } else {
        eka_action_unsubscribe(agent, app);
    }
    voza_exit(); /* sends the agent its delete notices and frees the handle */
    return status;
}
