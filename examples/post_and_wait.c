/*
 * Post a number as a data item, then wait for the cloud's next change of
 * that item and print the new value.
 *
 *   post_and_wait NAME NUMBER [SECONDS]      (default: wait 30 seconds)
 *
 * Exit status: 0 when the change arrived, 1 on any failure (the library
 * has printed why on standard output), 2 for a wrong command line.
 * Uses libeka only:  cc post_and_wait.c $(pkg-config --cflags --libs eka)
 */
#include <stdio.h>
#include <stdlib.h>

#include <eka_agent.h>

/* Prints the item's value, whatever its type. */
static void print_value(eka_tm_object *item, const char *name)
{
    int32_t type = -1;
    double number;
    bool flag;
    char *text;

    eka_tm_getvalue_int(item, "datatype", &type);
    if (type == EKA_TM_DOUBLE && eka_tm_getvalue_double(item, "data", &number) == EKA_OK)
        printf("the cloud changed %s to %g\n", name, number);
    else if (type == EKA_TM_BOOL && eka_tm_getvalue_bool(item, "data", &flag) == EKA_OK)
        printf("the cloud changed %s to %s\n", name, flag ? "true" : "false");
    else if (type == EKA_TM_STRING && eka_tm_getvalue_string(item, "data", &text) == EKA_OK)
        printf("the cloud changed %s to \"%s\"\n", name, text);
    else
        printf("the cloud changed %s to a value of unknown type %d\n", name, (int)type);
}

int main(int argc, char **argv)
{
    if (argc < 3 || argc > 4) {
        fprintf(stderr, "usage: %s NAME NUMBER [SECONDS]\n", argv[0]);
        return 2;
    }
    const char *name = argv[1];
    double number = strtod(argv[2], NULL);
    eka_timeval timeout = {argc == 4 ? atoi(argv[3]) : 30, 0};

    /* One handle per process; it retries for about 90 s while the agent is absent. */
    agent_handle *agent = eka_gethandle();
    if (agent == NULL)
        return 1;

    /* The object is ours: destroy it on every path. */
    eka_tm_object *item = eka_data_create(name);
    int rc = item != NULL ? EKA_OK : EKA_ERR_FAILED;
    if (rc == EKA_OK)
        rc = eka_tm_setvalue_double(item, "data", number); /* also stamps the time */
    if (rc == EKA_OK)
        rc = eka_tm_post(agent, item, 0, NULL);
    if (rc == EKA_OK) {
        printf("posted %s = %g\n", name, number);
        fflush(stdout);
        /* Blocks until the cloud changes the item or the time-out runs out
         * (EKA_ERR_TIMEOUT); on success the object holds the new state. */
        rc = eka_tm_subscribe(agent, item, name, &timeout);
    }
    if (rc == EKA_OK)
        print_value(item, name);
    else
        fprintf(stderr, "post_and_wait: failed with result %d\n", rc);

    if (item != NULL)
        eka_data_destroy(item);
    eka_delete_handle(agent);
    return rc == EKA_OK ? 0 : 1;
}
