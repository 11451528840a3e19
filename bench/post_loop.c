/*
 * Posts one data item COUNT times through one agent handle and prints the
 * posts per second: the agent's throughput as a client sees it.
 *
 *   post_loop COUNT
 */
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include "eka_agent.h"

int main(int argc, char **argv)
{
    long count = argc > 1 ? strtol(argv[1], NULL, 10) : 10000;
    agent_handle *handle = eka_gethandle();
    if (handle == NULL || count <= 0)
        return 1;
    struct timespec start, end;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (long i = 0; i < count; ++i) {
        eka_tm_object *obj = eka_tm_create("data-tm", "bench");
        if (obj == NULL || eka_tm_setvalue_double(obj, "data", (double)(i % 100)) != 0 ||
            eka_tm_post(handle, obj, 0, NULL) != 0)
            return 1;
        eka_tm_destroy(obj);
    }
    clock_gettime(CLOCK_MONOTONIC, &end);
    double seconds = (double)(end.tv_sec - start.tv_sec) + (double)(end.tv_nsec - start.tv_nsec) / 1e9;
    printf("%.0f\n", (double)count / seconds);
    eka_delete_handle(handle);
    return 0;
}
