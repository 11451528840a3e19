// Test seams of the file copy (eka_file_copy, declared in eka_platform.h):
// the two calls that keep a copy without a name until it is complete, and
// a hook at each step of a copy, so that a test can force the named
// fallback or stop a copy half-way without racing. Not exported; nothing
// sets them outside tests.
#pragma once

#include <sys/types.h>

namespace eka::seam {

struct NamelessFileCalls {
    // Opens a new file without a name in directory dir (O_TMPFILE): a
    // descriptor, or -1 with errno set.
    int (*create)(const char *dir, mode_t mode);
    // Gives the open nameless file fd the name path (linkat): 0, or -1 with
    // errno set.
    int (*link)(int fd, const char *path);
};

// Replaces the calls (a null member: the real one) and gives the previous ones.
NamelessFileCalls set_nameless_file_calls(NamelessFileCalls calls);

enum class CopyStep {
    wrote_nameless, // a piece went into the copy that has no name yet
    wrote_named,    // a piece went into the named temporary file
    linked,         // the complete copy has its temporary name, not yet renamed
};

// Runs at each step of every copy; sets the hook (null: none) and gives the
// previous one.
using CopyStepHook = void (*)(CopyStep step);
CopyStepHook set_copy_step_hook(CopyStepHook hook);

} // namespace eka::seam
