// Copying a 64 MiB file with eka_file_copy against cp(1),
// in the same run and on the same files. After the benchmarks, the two
// copy in alternating pairs (which goes first alternates too), and the
// median of the pairs' ratios is printed: a drift of a shared machine
// cancels within a pair. The source is read from the page cache after the
// first copy, for both.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <benchmark/benchmark.h>

#include "eka_platform.h"

// posix_spawnp passes this process's environment to cp, so cp is looked up and run with the same
// PATH and locale as the benchmark.
extern char **environ;

namespace {

// 64 << 20 = 67,108,864 bytes. The same constant sizes the source file and the byte count reported
// per iteration.
constexpr std::size_t kFileSize = 64u << 20;
// The count is even, so each copier goes first in exactly 15 pairs, and the median averages the
// 15th and 16th sorted values.
constexpr int kPairs = 30;

struct Files {
    std::string dir, source, dest;
};

// A function-local static shared by the benchmarks and the pairs; main fills in the paths before
// anything runs.
Files &files()
{
    static Files f;
    return f;
}

bool make_source(const std::string &path)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0)
        return false;
    // Each 1 MiB block is refilled with the next stretch of a fixed-seed recurrence, so the bytes
    // vary yet are identical on every run. 64 blocks make the 64 MiB.
    std::string block(1u << 20, '\0');
    unsigned seed = 12345;
    for (std::size_t done = 0; done < kFileSize; done += block.size()) {
        for (char &c : block)
            c = static_cast<char>(seed = seed * 1103515245u + 12345u);
        // A short write counts as a failure, like an error.
        if (write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) {
            close(fd);
            return false;
        }
    }
    return close(fd) == 0;
}

// True when both files hold the same bytes.
bool same_content(const std::string &a, const std::string &b)
{
    // If either open fails, the loop never runs and the result is false. Only the descriptors that
    // opened are closed below.
    const int fa = open(a.c_str(), O_RDONLY), fb = open(b.c_str(), O_RDONLY);
    bool same = fa >= 0 && fb >= 0;
    std::string ba(1u << 20, '\0'), bb(1u << 20, '\0');
    while (same) {
        const ssize_t na = read(fa, ba.data(), ba.size());
        const ssize_t nb = read(fb, bb.data(), bb.size());
        // Unequal read lengths mean one file ended first, so sizes that differ are caught. Two
        // zero-length reads mean both ended together.
        if (na != nb || na < 0)
            same = false;
        else if (na == 0)
            break;
        else
            same = std::memcmp(ba.data(), bb.data(), static_cast<std::size_t>(na)) == 0;
    }
    if (fa >= 0)
        close(fa);
    if (fb >= 0)
        close(fb);
    return same;
}

int run_cp(const std::string &src, const std::string &dst)
{
    const char *argv[] = {"cp", src.c_str(), dst.c_str(), nullptr};
    pid_t pid;
    // A spawn failure and an abnormal exit both give -1. A normal exit gives cp's own status, so 0
    // means success, as with eka_file_copy.
    if (posix_spawnp(&pid, "cp", nullptr, nullptr, const_cast<char **>(argv), environ) != 0)
        return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

template <typename Copy>
void copy_benchmark(benchmark::State &state, Copy copy)
{
    const Files &f = files();
    for (auto _ : state) {
        // Removing the old destination is left out of the timing, so every timed copy creates a
        // new file.
        state.PauseTiming();
        unlink(f.dest.c_str());
        state.ResumeTiming();
        if (copy(f.dest, f.source) != 0) {
            state.SkipWithError("copy failed");
            return;
        }
    }
    // Only the last copy is checked against the source, after the timed loop.
    if (!same_content(f.source, f.dest))
        state.SkipWithError("the copy differs from the source");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kFileSize));
}

// Both adapters take (destination, source); run_cp itself takes (source, destination).
int eka_copy(const std::string &dst, const std::string &src) { return eka_file_copy(dst.c_str(), src.c_str()); }
int run_cp_into(const std::string &dst, const std::string &src) { return run_cp(src, dst); }

void BM_EkaFileCopy(benchmark::State &state)
{
    copy_benchmark(state, eka_copy);
}

void BM_Cp(benchmark::State &state)
{
    copy_benchmark(state, run_cp_into);
}

// Wall time is used because cp's work happens in a child process, which this process's CPU time
// would not include.
BENCHMARK(BM_EkaFileCopy)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_Cp)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// Milliseconds of one copy into a destination that does not exist yet; -1
// when the copy fails.
double time_copy(int (*copy)(const std::string &, const std::string &))
{
    const Files &f = files();
    unlink(f.dest.c_str());
    const auto start = std::chrono::steady_clock::now();
    if (copy(f.dest, f.source) != 0)
        return -1;
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    // For the 30 values from report_pairs, this averages the sorted elements at indices 14 and 15.
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// The pairs after the benchmarks: false when a copy failed.
bool report_pairs()
{
    std::vector<double> eka, cp, ratios;
    for (int i = 0; i < kPairs; ++i) {
        double e = 0, c = 0;
        // Even pairs run eka first and odd pairs run cp first, so any penalty for going first
        // falls on both equally.
        if (i % 2 == 0) {
            e = time_copy(eka_copy);
            c = time_copy(run_cp_into);
        } else {
            c = time_copy(run_cp_into);
            e = time_copy(eka_copy);
        }
        // Requiring c > 0 also keeps the ratio below from dividing by zero.
        if (e < 0 || c <= 0)
            return false;
        eka.push_back(e);
        cp.push_back(c);
        // Below 1 means eka_file_copy was faster; for example, 20 ms against 25 ms gives 0.80.
        ratios.push_back(e / c);
    }
    std::printf("64 MiB copy, %d alternating pairs: eka_file_copy median %.1f ms, cp median %.1f ms, "
                "median ratio %.2f\n",
                kPairs, median(eka), median(cp), median(ratios));
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    // Initialize removes the benchmark library's own flags from argv before the remaining setup.
    benchmark::Initialize(&argc, argv);
    // mkdtemp overwrites the XXXXXX in place, so tmpl then holds the created directory's name.
    char tmpl[] = "/tmp/rudidu-copy-bench-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    Files &f = files();
    f.dir = tmpl;
    f.source = f.dir + "/source.bin";
    f.dest = f.dir + "/dest.bin";
    if (!make_source(f.source)) {
        std::perror("creating the 64 MiB source");
        return 1;
    }

    benchmark::RunSpecifiedBenchmarks();
    // The pairs run after the benchmarks, so the source is already in the page cache for both
    // copiers.
    const bool paired = report_pairs();
    if (!paired)
        std::fprintf(stderr, "a copy of the pairs failed\n");

    // Both files are removed before rmdir, which only removes an empty directory. This cleanup
    // runs even when the pairs failed.
    unlink(f.dest.c_str());
    unlink(f.source.c_str());
    rmdir(f.dir.c_str());
    benchmark::Shutdown();
    return paired ? 0 : 1;
}
