#!/usr/bin/env bash
# Runs a command inside a private network, mount and IPC namespace: only lo,
# up, with multicast on and 224.0.0.0/4 routed to it, and a private /dev/shm
# (Fast DDS's shared-memory transport would otherwise reach across namespaces).
# Nothing run through this script can send traffic off this machine.
set -euo pipefail
[ $# -ge 1 ] || { echo "usage: $0 command [args...]" >&2; exit 2; }

if [ "${KALVOR_IN_NETNS:-}" = "1" ]; then
  exec "$@"
fi

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
exec $SUDO env KALVOR_IN_NETNS=1 unshare --net --mount --ipc --propagation private bash -c '
  set -e
  ip link set lo up
  ip link set lo multicast on
  ip route add 224.0.0.0/4 dev lo
  mount -t tmpfs -o size=512m tmpfs /dev/shm
  unset FASTRTPS_DEFAULT_PROFILES_FILE FASTDDS_ENVIRONMENT_FILE ROS_DISCOVERY_SERVER
  exec "$@"
' netns "$@"
