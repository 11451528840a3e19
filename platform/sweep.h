// Removing what earlier clients left behind when they could not clean up
// (SIGKILL, a crash): their queues and channels would otherwise use up the
// user's message-queue budget and the channel directory for good.
#pragma once

namespace eka::sweep {

// Removes the client queues ("/voza_<s|a|d|f>_<ppid>_<pid>_<n>") and the
// channels ("<name>-<ppid>-<pid>-<n>" in channel_dir) that belong
// to the effective user and whose creating process no longer exists, or
// only as a zombie; a queue also only when no process holds it open (its
// creator's shared flock, inherited by forked children), a channel only
// when no process reads from it. Nothing of a living process or of another
// user is touched.
//
// The channels are listed only when an ended client's queue is found (a
// client makes its queue before its channel and removes it after) or the
// queues cannot be listed; a queue whose creator's channel is still read
// from stays with it.
//
// It acts only where a process id in a name can be checked: in the initial
// PID namespace, with /proc its own (where every process of the machine,
// nested namespaces included, is visible). Queues are swept only when the
// listing in /dev/mqueue is this IPC namespace's: the open queue mqd,
// named name, must be the file listed there under that name.
void remove_leftovers(int mqd, const char *name, const char *channel_dir);

// The channels of the same rule alone, for a process about to make one: a
// program that made channels without queues (through the platform layer)
// and was killed leaves nothing that remove_leftovers would look for.
void remove_leftover_channels(const char *channel_dir);

} // namespace eka::sweep
