# Shared by the benchmark scripts beside it (sourced, not run): a free loopback port, a
# scratch folder and the background programs, both taken away on exit, and the wait for a
# server's first line.

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

work="$(mktemp -d)"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# Waits until a server has written its first line to `file`, at most 10 s.
first_line() {
  local file="$1" pid="$2"
  for _ in $(seq 100); do
    if [[ -s "$file" ]]; then
      head -n1 "$file"
      return
    fi
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "server did not start; its errors:" >&2
  cat "$work"/*.err >&2 || true
  exit 1
}
