#!/bin/sh
# Run a command in its own IPC and mount namespace with a private tmpfs on
# /var/eka (which holds the channel directory /var/eka/sock), so that the
# agent queue "/duv_ovo_d" and the channels never touch the machine's own.
# /dev/mqueue shows the new IPC namespace's queues (a mount made before
# would still list the machine's).
set -e
mkdir -p /var/eka /dev/mqueue
exec unshare --ipc --mount --propagation private -- /bin/sh -c '
  mount -t tmpfs -o mode=0755 rudidu-test /var/eka &&
  mkdir -p /var/eka/sock &&
  mount -t mqueue rudidu-test /dev/mqueue &&
  exec "$@"' hermetic "$@"
