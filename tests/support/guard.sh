#!/bin/sh
# The guard of one test process (process.hpp, harness.py): it reads the temporary folders
# the test makes, one path a line, from its standard input, which the test holds open. When
# that closes, the test process has ended, however it ended: every folder still there goes,
# after every process that still names it in its command line or environment (a server the
# test left, a session's command that outlived its connection).
#
# The test starts it with `setsid -f`, outside the test's process tree, which ctest ends
# whole at a time limit.
set -u

while IFS= read -r folder; do
  set -- "$@" "$folder"
done

for folder in "$@"; do
  [ -e "$folder" ] || continue
  for _ in 1 2 3 4 5 6 7 8 9 10; do
    # The list of processes is taken before grep starts, so that grep does not find itself.
    files=$(printf '%s ' /proc/[0-9]*/cmdline /proc/[0-9]*/environ)
    # shellcheck disable=SC2086 # one path a word
    pids=$(grep -lsF -- "$folder" $files | cut -d/ -f3 | grep -vx "$$" | sort -u)
    [ -n "$pids" ] || break
    # shellcheck disable=SC2086 # one pid a word
    kill -KILL $pids 2>/dev/null
    sleep 0.05
  done
  chmod -R u+rwx "$folder" 2>/dev/null
  rm -rf "$folder"
done
