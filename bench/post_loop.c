/*
 * The C side of the Python post benchmark: ITERATIONS posts of a data item
 * through libeka, each in the loop's shape (create the object, set its
 * value, post it, destroy it), against a running agent. Prints the loop's
 * wall time in nanoseconds per post.
 *
 *   post_loop ITERATIONS
 */
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <eka_agent.h>

static long long now_ns(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: %s ITERATIONS\n", argv[0]);
        return 2;
    }
    const long iterations = atol(argv[1]);
    agent_handle *agent = eka_gethandle();
    if (agent == NULL)
        return 1;
    int rc = EKA_OK;
    const long long start = now_ns();
    for (long i = 0; i < iterations && rc == EKA_OK; ++i) {
        eka_tm_object *item = eka_data_create("bench_item");
        if (item == NULL) {
            rc = EKA_ERR_FAILED;
            break;
        }
        rc = eka_tm_setvalue_double(item, "data", (double)i);
        if (rc == EKA_OK)
            rc = eka_tm_post(agent, item, 0, NULL);
        eka_tm_destroy(item);
    }
    const long long elapsed = now_ns() - start;
    eka_delete_handle(agent);
    if (rc != EKA_OK) {
        fprintf(stderr, "post_loop: failed with result %d\n", rc);
        return 1;
    }
    printf("%.1f\n", (double)elapsed / (double)iterations);
    return 0;
}
