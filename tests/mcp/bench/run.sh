#!/usr/bin/env bash
# tools/call list_servers per second from the official MCP SDK client, one session and many
# at once, against Brivex's local MCP server and against the SDK's own McpServer serving the
# same tool. Not a test; run it by hand from the repository:
#   tests/mcp/bench/run.sh [build dir] [-- bench.mjs options, e.g. --seconds 10 --clients 64]
# The build dir defaults to build/default; mcp_bench_server is built there first.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
repo="$(cd "$here/../../.." && pwd)"
build="build/default"
if [[ $# -gt 0 && "$1" != "--" ]]; then
  build="$1"
  shift
fi
[[ "${1:-}" == "--" ]] && shift
bench_args=("$@")
[[ "$build" = /* ]] || build="$repo/$build"

if [[ "$build" == "$repo/build/default" ]]; then
  (cd "$repo" && cmake --build --preset default --target mcp_bench_server)
else
  cmake --build "$build" --target mcp_bench_server
fi
server_bin="$build/tests/mcp_bench_server"

source "$here/common.sh"

data="$work/data"
mkdir -m 0700 "$data"

# The servers' standard input is a pipe this script holds open: they end when it exits.
mkfifo "$work/stdin"
brivex_port="$(free_port)"
"$server_bin" "$data" "$brivex_port" <"$work/stdin" >"$work/brivex.out" 2>"$work/brivex.err" &
pids+=($!)
exec {hold}>"$work/stdin"
token="$(first_line "$work/brivex.out" "${pids[-1]}")"

sdk_port="$(free_port)"
node "$here/sdk_server.mjs" "$data" "$sdk_port" "$token" <"$work/stdin" {hold}>&- \
  >"$work/sdk.out" 2>"$work/sdk.err" &
pids+=($!)
first_line "$work/sdk.out" "${pids[-1]}" >/dev/null

echo "machine: $(nproc) cores, $(node --version), $(uname -sr)"
echo "Brivex on :$brivex_port ..."
node "$here/bench.mjs" "http://127.0.0.1:$brivex_port/mcp" "$token" "${bench_args[@]}" \
  >"$work/brivex.json"
echo "SDK McpServer on :$sdk_port ..."
node "$here/bench.mjs" "http://127.0.0.1:$sdk_port/mcp" "$token" "${bench_args[@]}" >"$work/sdk.json"

python3 - "$work/brivex.json" "$work/sdk.json" "$data" <<'EOF'
import json, pathlib, sys
brivex = [json.loads(l) for l in open(sys.argv[1]) if l.strip()]
sdk = [json.loads(l) for l in open(sys.argv[2]) if l.strip()]
data = pathlib.Path(sys.argv[3])
print()
print(f"{'phase':<12} {'server':<8} {'calls/s':>9} {'p50 ms':>8} {'p99 ms':>8} {'failures':>8}")
for b, s in zip(brivex, sdk):
    for name, r in (("Brivex", b), ("SDK", s)):
        print(f"{r['phase']:<12} {name:<8} {r['callsPerSecond']:>9} {r['p50Ms']:>8.2f} "
              f"{r['p99Ms']:>8.2f} {r['failures']:>8}")
    ratio = b['callsPerSecond'] / s['callsPerSecond'] if s['callsPerSecond'] else float('inf')
    print(f"{r['phase']:<12} {'ratio':<8} {ratio:>8.2f}x  (Brivex calls/s over the SDK's)")
for folder in ("audit", "audit-sdk"):
    lines = sum(sum(1 for _ in f.open()) for f in (data / folder).glob("*.jsonl"))
    print(f"audit lines in {folder}: {lines}")
EOF
