#!/bin/sh
# Run a command in its own IPC and mount namespace with a private tmpfs on
# /var/eka (which holds the channel directory /var/eka/sock), so that the
# agent queue "/duv_ovo_d" and the channels never touch the machine's own.
set -e

refused() {
  cat >&2 <<MSG
hermetic.sh: $1
The tests and the demo run in a private IPC and mount namespace, so that
they never touch a real agent's queue /duv_ovo_d or /var/eka/sock.
Run them as root, or as a normal user inside a user namespace of your own:
    unshare --user --map-root-user ./run-tests.sh
    unshare --user --map-root-user ctest        (in the build directory)
If that is refused too, this machine does not allow unprivileged user
namespaces; an administrator can allow them (sysctl
kernel.unprivileged_userns_clone=1, or on Ubuntu
kernel.apparmor_restrict_unprivileged_userns=0).
MSG
  exit 1
}

if ! mkdir -p /var/eka 2>/dev/null; then
  refused "/var/eka does not exist and cannot be created here (create it once as root: mkdir /var/eka)."
fi
if ! unshare --ipc --mount --propagation private true 2>/dev/null; then
  refused "unshare refused to create an IPC and mount namespace ($(id -un 2>/dev/null || id -u))."
fi
exec unshare --ipc --mount --propagation private -- /bin/sh -c '
  mount -t tmpfs -o mode=0755 rudidu-test /var/eka &&
  mkdir -p /var/eka/sock &&
  exec "$@"' hermetic "$@"
