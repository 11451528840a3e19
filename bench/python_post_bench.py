"""Driver of bench/python_post.sh: alternates the C loop (a process of its
own, timing its loop only) and the same loop through eka.Agent.post in this
process, and prints the medians and their ratio. Run it through the script.

    python_post_bench.py POST_LOOP ITERATIONS ROUNDS
"""

import statistics
import subprocess
import sys
import time

import eka


def python_round(agent: eka.Agent, iterations: int) -> float:
    post = agent.post
    start = time.perf_counter_ns()
    for i in range(iterations):
        post("bench_item", float(i))
    return (time.perf_counter_ns() - start) / iterations


def c_round(post_loop: str, iterations: int) -> float:
    done = subprocess.run([post_loop, str(iterations)], check=True, capture_output=True, text=True)
    return float(done.stdout.strip().splitlines()[-1])


def main(argv):
    post_loop, iterations, rounds = argv[1], int(argv[2]), int(argv[3])
    c_times, py_times = [], []
    with eka.Agent(wait=10) as agent:
        python_round(agent, min(iterations, 1000))  # warm-up
        for _ in range(rounds):
            c_times.append(c_round(post_loop, iterations))
            py_times.append(python_round(agent, iterations))
    c_median, py_median = statistics.median(c_times), statistics.median(py_times)
    # Each Python round runs right after its C round: the ratio within a
    # pair is the least disturbed by load that comes and goes.
    ratio = statistics.median(p / c for p, c in zip(py_times, c_times))
    print(f"post of a data item, {iterations} per round, {rounds} rounds alternating, one simulator")
    print(f"  C      (create, set value, post, destroy): median {c_median / 1000:8.2f} us   "
          f"rounds {' '.join(f'{t / 1000:.2f}' for t in c_times)}")
    print(f"  Python (eka.Agent.post, the same loop):    median {py_median / 1000:8.2f} us   "
          f"rounds {' '.join(f'{t / 1000:.2f}' for t in py_times)}")
    print(f"  ratio of the medians: {py_median / c_median:.2f}")
    print(f"  ratio Python / C, median of the rounds' ratios: {ratio:.2f} "
          f"(goal: at most 1.50, {'met' if ratio <= 1.5 else 'NOT met'})")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
