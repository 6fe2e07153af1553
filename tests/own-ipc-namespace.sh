#!/bin/sh
# Runs one test suite in an IPC namespace of its own where this user may make
# one. The suites that ctest runs side by side then never meet in each other's
# System V segments, the single-instance guard's key among them: that key is
# ftok() of a file, so two suites whose key files are not the same one can
# still hold equal keys (ftok keeps 16 bits of the inode, and inodes of removed
# files are given again).
if unshare --ipc true 2>/dev/null; then
  exec unshare --ipc -- "$@"
fi
exec "$@"
