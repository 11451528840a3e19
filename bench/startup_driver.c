/*
 * Start-up benchmark driver: runs two commands alternately, each to
 * completion, and reports the whole-process wall time of each (spawn to
 * exit), their means and medians, the ratios of the means and of the
 * medians, and the median of the ratios of the pairs.
 *
 *   startup_driver ITERATIONS COMMAND_A... -- COMMAND_B...
 *
 * Alternating the two spreads any drift of the machine over both. Both
 * commands' output goes to /dev/null; a run that does not exit with 0 stops
 * the benchmark, so a broken set-up cannot pass for a fast one.
 */
#define _GNU_SOURCE
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>

extern char **environ;

static double now_us(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1e6 + ts.tv_nsec / 1e3;
}

/* Runs argv to completion; returns its wall time in microseconds, or -1,
 * and stores the processor time it used (user and system) in cpu. */
static double run_once(char **argv, posix_spawn_file_actions_t *quiet, double *cpu)
{
    double start = now_us();
    pid_t pid;
    if (posix_spawn(&pid, argv[0], quiet, NULL, argv, environ) != 0)
        return -1;
    int status;
    struct rusage usage;
    if (wait4(pid, &status, 0, &usage) != pid)
        return -1;
    double took = now_us() - start;
    *cpu = usage.ru_utime.tv_sec * 1e6 + usage.ru_utime.tv_usec + usage.ru_stime.tv_sec * 1e6 +
           usage.ru_stime.tv_usec;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        fprintf(stderr, "startup_driver: %s exited with status %d\n", argv[0],
                WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
        return -1;
    }
    return took;
}

static int by_value(const void *a, const void *b)
{
    double x = *(const double *)a, y = *(const double *)b;
    return (x > y) - (x < y);
}

struct stats {
    double mean, median, min;
};

static struct stats summarise(double *t, int n)
{
    double sum = 0;
    for (int i = 0; i < n; ++i)
        sum += t[i];
    qsort(t, (size_t)n, sizeof *t, by_value);
    struct stats s = {sum / n, n % 2 ? t[n / 2] : (t[n / 2 - 1] + t[n / 2]) / 2, t[0]};
    return s;
}

static void print_command(const char *label, char **argv)
{
    printf("%s:", label);
    for (; *argv; ++argv)
        printf(" %s", *argv);
    printf("\n");
}

int main(int argc, char **argv)
{
    int split = 0;
    for (int i = 2; i < argc; ++i)
        if (strcmp(argv[i], "--") == 0) {
            split = i;
            break;
        }
    int n = argc > 1 ? atoi(argv[1]) : 0;
    if (n < 1 || split < 3 || split + 1 >= argc) {
        fprintf(stderr, "usage: startup_driver ITERATIONS COMMAND_A... -- COMMAND_B...\n");
        return 2;
    }
    argv[split] = NULL;
    char **a = argv + 2, **b = argv + split + 1;

    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);

    double *ta = malloc(sizeof *ta * (size_t)n), *tb = malloc(sizeof *tb * (size_t)n);
    double *ca = malloc(sizeof *ca * (size_t)n), *cb = malloc(sizeof *cb * (size_t)n);
    if (!ta || !tb || !ca || !cb)
        return 1;
    /* Warm-up: page cache, dynamic loader, the agent's first client. */
    for (int i = 0; i < 20; ++i)
        if (run_once(a, &quiet, ca) < 0 || run_once(b, &quiet, cb) < 0)
            return 1;
    for (int i = 0; i < n; ++i) {
        ta[i] = run_once(a, &quiet, &ca[i]);
        tb[i] = run_once(b, &quiet, &cb[i]);
        if (ta[i] < 0 || tb[i] < 0)
            return 1;
    }
    /* Each pair's own ratio first: a drift of the machine during the run
     * then cancels within each pair. */
    double *pair = malloc(sizeof *pair * (size_t)n);
    if (!pair)
        return 1;
    for (int i = 0; i < n; ++i)
        pair[i] = tb[i] / ta[i];
    struct stats sp = summarise(pair, n);
    struct stats sa = summarise(ta, n), sb = summarise(tb, n);
    struct stats sca = summarise(ca, n), scb = summarise(cb, n);
    print_command("A", a);
    print_command("B", b);
    printf("iterations: %d each, alternating\n", n);
    printf("A: mean %8.1f us   median %8.1f us   min %8.1f us\n", sa.mean, sa.median, sa.min);
    printf("B: mean %8.1f us   median %8.1f us   min %8.1f us\n", sb.mean, sb.median, sb.min);
    printf("ratio B/A: mean %.2f   median %.2f\n", sb.mean / sa.mean, sb.median / sa.median);
    printf("ratio B/A of each pair: median %.3f\n", sp.median);
    printf("processor time (user + system): A median %.1f us, B median %.1f us\n", sca.median,
           scb.median);
    free(pair);
    free(ca);
    free(cb);
    free(ta);
    free(tb);
    return 0;
}
