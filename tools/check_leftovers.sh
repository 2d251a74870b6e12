#!/usr/bin/env bash
# The last step of `make test`: what the run's tests left behind.
#   check_leftovers.sh RUN_TMP
# The passes ran their tests with TMPDIR=RUN_TMP, a folder of this run's own, so every
# process a test started names it in its environment or command line (a server's sessions
# through their HOME there, sshd through its configuration's path). Fails when such a process
# still runs or a folder of a fixture or of the program (brivex-…) is still in RUN_TMP;
# names each, ends the processes and removes RUN_TMP.
set -uo pipefail
run_tmp=${1:?usage: check_leftovers.sh RUN_TMP}
[[ -d $run_tmp ]] || exit 0

# This script and the commands that started it name the folder in their arguments.
spared=" $$ "
pid=$$
while [[ $pid -gt 1 ]]; do
  pid=$(awk '{ print $4 }' "/proc/$pid/stat" 2>/dev/null) || break
  spared+="$pid "
done

processes() {
  local files pid self=$BASHPID  # the subshell this runs in, with this script's arguments
  # The list is taken before grep starts, so that grep does not find itself.
  files=(/proc/[0-9]*/cmdline /proc/[0-9]*/environ)
  grep -lsF -- "$run_tmp" "${files[@]}" | cut -d/ -f3 | sort -un | while read -r pid; do
    [[ $spared == *" $pid "* || $pid == "$self" ]] || echo "$pid"
  done
}

folders() {
  find "$run_tmp" -mindepth 1 -maxdepth 1 -name 'brivex-*' | sort
}

# A test's guard may still be removing its folders, a killed process still dying.
for _ in $(seq 20); do
  [[ -z $(processes) && -z $(folders) ]] && break
  sleep 0.1
done

left_processes=$(processes)
left_folders=$(folders)
status=0
if [[ -n $left_processes ]]; then
  status=1
  echo "check_leftovers: processes of the tests still run:"
  for pid in $left_processes; do
    ps -o pid=,ppid=,etime=,args= -p "$pid" | cut -c1-200
  done
  # shellcheck disable=SC2086 # one pid a word
  kill -KILL $left_processes 2>/dev/null
fi
if [[ -n $left_folders ]]; then
  status=1
  echo "check_leftovers: folders of the tests are left in $run_tmp:"
  while read -r folder; do echo "  $folder"; done <<<"$left_folders"
fi
chmod -R u+rwx "$run_tmp" 2>/dev/null
rm -rf "$run_tmp"
[[ $status -eq 0 ]] && echo "check_leftovers: nothing left behind"
exit $status
