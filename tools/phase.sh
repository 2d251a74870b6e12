#!/usr/bin/env bash
# The phases of `make test`, timed:
#   phase.sh NAME COMMAND...  runs COMMAND, then says how long it took and notes it in
#                             build/phases.txt (its exit status is the command's)
#   phase.sh --reset          starts a new list
#   phase.sh --summary        prints the list and the total
set -uo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
list="$root/build/phases.txt"
case "${1:-}" in
  --reset) mkdir -p "$(dirname "$list")"; : >"$list"; exit 0 ;;
  --summary)
    [[ -f "$list" ]] || exit 0
    echo "== phases"
    awk '{ printf "  %-12s %6d s\n", $1, $2; total += $2 } END { printf "  %-12s %6d s\n", "total", total }' "$list"
    exit 0 ;;
esac
name="${1:?phase name}"
shift
start=$(date +%s)
"$@"
status=$?
took=$(( $(date +%s) - start ))
mkdir -p "$(dirname "$list")"
echo "$name $took" >>"$list"
echo "== $name: ${took} s$([[ $status -ne 0 ]] && echo " (failed, status $status)")"
exit $status
