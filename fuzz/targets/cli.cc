// rudidu's command line, carried out whole in process (init, run, free)
// against the agent thread, which answers every request as a
// well-behaved agent would and invokes each registered action at once.
// The first byte sets RURU_RODEZ and how shell command lines end; the rest
// of the input, split at NUL bytes, gives the words after the program name.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <string>
#include <vector>

#include "support/agent.h"
#include "support/target.h"
#include "tool/rudidu.h"

namespace {

enum Flags : uint8_t {
    kDebug = 1,
    kShellFails = 2,
};

constexpr std::size_t kMaxWords = 32;

char debug_on[] = "RURU_RODEZ=1";

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::Agent &agent = fuzz::Agent::get();
    agent.set_invoke_on_register(true);
    fuzz::Input in(data, size);
    const uint8_t flags = in.byte();

    // Each word its own allocation, so that a read past its end is seen.
    std::vector<std::string> words{"rudidu"};
    const uint8_t *rest = in.rest();
    const std::size_t left = in.left();
    std::size_t start = 0;
    for (std::size_t i = 0; i < left && words.size() < kMaxWords; ++i) {
        if (rest[i] == 0) {
            words.emplace_back(reinterpret_cast<const char *>(rest) + start, i - start);
            start = i + 1;
        }
    }
    if (start < left && words.size() < kMaxWords) // a last word without NUL
        words.emplace_back(reinterpret_cast<const char *>(rest) + start, left - start);
    std::vector<char *> argv;
    for (std::string &word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);

    // The process-wide state that one run of rudidu starts without.
    if (flags & kDebug)
        putenv(debug_on);
    else
        unsetenv("RURU_RODEZ");
    voza_set_debug(0);
    optind = 0;

    fuzz::Shell::enter((flags & kShellFails) != 0 ? 256 : 0);
    rudidu_main(static_cast<int>(words.size()), argv.data());
    fuzz::Shell::leave();

    agent.settle();
    if (voza_get_handle() != nullptr)
        __builtin_trap(); // the free hooks always release the handle
    fuzz::expect_released(fuzz::QueueNames{});
    return 0;
}
