// Copying a 64 MiB file with eka_file_copy against cp(1),
// in the same run and on the same files. Prints both times per copy and
// their ratio after the benchmarks. The source is read from the page cache
// after the first copy, for both.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "eka_platform.h"

extern char **environ;

namespace {

constexpr std::size_t kFileSize = 64u << 20;

struct Files {
    std::string dir, source, dest;
};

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
    std::string block(1u << 20, '\0');
    unsigned seed = 12345;
    for (std::size_t done = 0; done < kFileSize; done += block.size()) {
        for (char &c : block)
            c = static_cast<char>(seed = seed * 1103515245u + 12345u);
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
    const int fa = open(a.c_str(), O_RDONLY), fb = open(b.c_str(), O_RDONLY);
    bool same = fa >= 0 && fb >= 0;
    std::string ba(1u << 20, '\0'), bb(1u << 20, '\0');
    while (same) {
        const ssize_t na = read(fa, ba.data(), ba.size());
        const ssize_t nb = read(fb, bb.data(), bb.size());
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
        state.PauseTiming();
        unlink(f.dest.c_str());
        state.ResumeTiming();
        if (copy(f.dest, f.source) != 0) {
            state.SkipWithError("copy failed");
            return;
        }
    }
    if (!same_content(f.source, f.dest))
        state.SkipWithError("the copy differs from the source");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kFileSize));
}

void BM_EkaFileCopy(benchmark::State &state)
{
    copy_benchmark(state, [](const std::string &dst, const std::string &src) {
        return eka_file_copy(dst.c_str(), src.c_str());
    });
}

void BM_Cp(benchmark::State &state)
{
    copy_benchmark(state, [](const std::string &dst, const std::string &src) { return run_cp(src, dst); });
}

BENCHMARK(BM_EkaFileCopy)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_Cp)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// Keeps the real time per copy of each benchmark for the ratio.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &run : runs) {
            if (run.error_occurred || run.iterations == 0)
                continue;
            const double per_copy = run.real_accumulated_time / static_cast<double>(run.iterations);
            if (run.benchmark_name().rfind("BM_EkaFileCopy", 0) == 0)
                eka_seconds = per_copy;
            else if (run.benchmark_name().rfind("BM_Cp", 0) == 0)
                cp_seconds = per_copy;
        }
    }
    double eka_seconds = 0, cp_seconds = 0;
};

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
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

    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    if (reporter.eka_seconds > 0 && reporter.cp_seconds > 0)
        std::printf("64 MiB copy: eka_file_copy %.1f ms, cp %.1f ms, ratio %.2f\n",
                    reporter.eka_seconds * 1e3, reporter.cp_seconds * 1e3,
                    reporter.eka_seconds / reporter.cp_seconds);

    unlink(f.dest.c_str());
    unlink(f.source.c_str());
    rmdir(f.dir.c_str());
    benchmark::Shutdown();
    return 0;
}
