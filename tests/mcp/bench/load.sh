#!/usr/bin/env bash
# tools/call list_servers per second at many connections, from the light client
# (load.cpp), against the local MCP server alone (serve.cpp): the figure the SDK client
# of run.sh cannot reach because it spends more per call than the server. Not a test; run
# it by hand from the repository:
#   tests/mcp/bench/load.sh [options] [-- load options, e.g. --connections 16 --seconds 10]
# Options:
#   --build DIR     the build folder (default build/default); both programs are built there
#   --server PATH   another server binary (e.g. one built from an older commit), to compare;
#                   then nothing is built (the client must be built already)
#   --repeat N      runs of the client against one server, one JSON line each (default 3)
#   --strace CALLS  instead: the server's futex calls over CALLS measured calls, per call
#   --perf          instead: a perf profile of the server over one run, its top entries
# Every call reads profiles.toml and appends one audit line; the audit lines are counted.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
repo="$(cd "$here/../../.." && pwd)"
build="build/default"
server_bin=""
repeat=3
strace_calls=0
perf=0
while [[ $# -gt 0 ]]; do
  case "$1" in
    --build) build="$2"; shift 2 ;;
    --server) server_bin="$2"; shift 2 ;;
    --repeat) repeat="$2"; shift 2 ;;
    --strace) strace_calls="$2"; shift 2 ;;
    --perf) perf=1; shift ;;
    --) shift; break ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
done
load_args=("$@")
[[ "$build" = /* ]] || build="$repo/$build"
if [[ -z "$server_bin" ]]; then
  cmake --build "$build" --target mcp_bench_server mcp_bench_load >/dev/null
  server_bin="$build/tests/mcp_bench_server"
fi
load_bin="$build/tests/mcp_bench_load"

source "$here/common.sh"

data="$work/data"
mkdir -m 0700 "$data"
mkfifo "$work/stdin"
port="$(free_port)"
"$server_bin" "$data" "$port" <"$work/stdin" >"$work/server.out" 2>"$work/server.err" &
server_pid=$!
pids+=("$server_pid")
exec {hold}>"$work/stdin"
token="$(first_line "$work/server.out" "$server_pid")"

echo "machine: $(nproc) cores, $(uname -sr), load average $(cut -d' ' -f1-3 /proc/loadavg)"
echo "server: $server_bin"
if ((strace_calls > 0)); then
  strace -f -c -e trace=futex -o "$work/strace.txt" -p "$server_pid" 2>/dev/null &
  tracer=$!
  sleep 1  # attached to every thread
  "$load_bin" "$port" "$token" --warmup 0 --calls "$strace_calls" "${load_args[@]}"
  kill -INT "$tracer"
  wait "$tracer" || true
  cat "$work/strace.txt"
  python3 - "$work/strace.txt" "$strace_calls" <<'EOF'
import sys
calls = int(sys.argv[2])
for line in open(sys.argv[1]):
    parts = line.split()
    if parts and parts[-1] == "futex":
        print(f"futex calls per tools/call: {int(parts[3]) / calls:.2f}")
        break
else:
    print("futex calls per tools/call: 0")
EOF
elif ((perf)); then
  perf record -F 999 -g -p "$server_pid" -o "$work/perf.data" 2>"$work/perf.err" &
  recorder=$!
  sleep 1
  "$load_bin" "$port" "$token" "${load_args[@]}"
  kill -INT "$recorder"
  wait "$recorder" || true
  # Cut first: perf pads its lines past the cut, so stripping before it leaves the padding.
  trim() { cut -c1-120 | sed -E 's/ +$//'; }
  echo "top entries (self time: thread, object, symbol):"
  # sed, not head: it reads to the end, where head's early exit would end the script
  # (pipefail) before the second summary and the audit count.
  perf report -i "$work/perf.data" --no-children --sort comm,dso,symbol --stdio 2>/dev/null |
    grep -E '^ +[0-9.]+%' | sed -n '1,25p' | trim
  echo "time under waking and waiting (with callees):"
  perf report -i "$work/perf.data" --children --sort symbol --stdio 2>/dev/null | trim |
    grep -E '^ +[0-9].*\] (__x64_sys_futex|try_to_wake_up|__x64_sys_epoll_wait|schedule|__x64_sys_write|__x64_sys_sendto|__x64_sys_recvfrom|__sys_sendmsg|__sys_recvmsg|__x64_sys_openat|__x64_sys_read)$' || true
else
  for _ in $(seq "$repeat"); do
    "$load_bin" "$port" "$token" "${load_args[@]}"
  done
fi
python3 - "$data" <<'EOF'
import pathlib, sys
lines = sum(sum(1 for _ in f.open()) for f in (pathlib.Path(sys.argv[1]) / "audit").glob("*.jsonl"))
print(f"audit lines: {lines}")
EOF
