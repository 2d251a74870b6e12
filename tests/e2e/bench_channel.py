#!/usr/bin/python3
"""How fast channel messages reach the page, and how late: the test build's `__test_stream`
sends N stamped messages on a page channel; the page notes when each one reaches its
onmessage. Not a test; run it by hand under the same private Xvfb as the end-to-end tests:

    bench_channel.py --binary build/default/brivex [--binary OTHER ...] \
                     --xwin build/default/tests/xwin [--rounds 3]

With several binaries every round starts each of them once, in turn, so that both sides
of a comparison see the same machine load. Per scenario it prints the median over rounds of
messages per second (first send() to last onmessage) and the latency p50 / p99 / max
(send() to onmessage, wall clock on both sides; the page's clock resolves 1 ms, so
figures below a few milliseconds are good to about half a millisecond, the mean better).

Scenarios: `burst` (20,000 small messages back to back: the rate), `terminal` (400
messages of a terminal's full 64 KiB batch as base64, back to back: the bytes), `paced`
(1,000 small messages 2 ms apart: the latency of a message that finds the road empty).

The wall-clock figures follow the machine's load; the CPU time per message of the program
(`prog us`: the sender's serialising included) and of its web process (`web us`: the page's
script evaluations) much less so.
"""

from __future__ import annotations

import argparse
import os
import statistics
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from harness import Harness, Session, descendants, poll  # noqa: E402

TICK = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid: int) -> float:
    """User and system time of a process, all its threads, so far."""
    stat = Path(f"/proc/{pid}/stat").read_text()
    fields = stat[stat.rindex(")") + 2:].split()
    return (int(fields[11]) + int(fields[12])) / TICK


def processes(session: Session) -> dict[str, int]:
    """The program and its web process (the one that runs the page's scripts)."""
    program = session.run.pid
    found = {"program": program}
    for pid in descendants(program):
        try:
            name = Path(f"/proc/{pid}/comm").read_text().strip()
        except OSError:
            continue
        if name.startswith("WebKitWebProces"):
            found["web"] = pid
    if "web" not in found:
        raise AssertionError("the program's web process was not found")
    return found

SCENARIOS = [
    # name, messages, padding characters, microseconds between sends
    ("burst", 20000, 0, 0),
    ("terminal", 400, 87384, 0),
    ("paced", 1000, 0, 2000),
]

STREAM = r"""
const [count, bytes, gapUs, done] = arguments;
// The page's clock resolves whole milliseconds: its offset from the wall clock is taken
// from Date.now() over 20 ms, and half a step added back for the floor both take.
const perf = () => performance.timeOrigin + performance.now();
let sum = 0, samples = 0;
for (const start = perf(); perf() - start < 20; ++samples) sum += Date.now() - perf();
const offset = sum / samples + 0.5;
const now = () => (perf() + offset) * 1000;
const latency = [];
let first = null, last = null, inOrder = true, expected = 0, reply = null;
const finish = () => {
  if (reply === null || latency.length < count) return;
  done({ reply, latency, first, last, inOrder });
};
const channel = new window.__BRIVEX__.Channel();
channel.onmessage = (m) => {
  const at = now();
  if (m.n !== expected++) inOrder = false;
  if (first === null) first = m.t;
  last = at;
  latency.push(at - m.t);
  finish();
};
setTimeout(() => done({ error: 'timed out', received: latency.length, reply }), 60000);
window.__BRIVEX__.invoke('__test_stream', { onEvent: channel, count, bytes, gapUs }).then(
  (value) => { reply = value; finish(); },
  (error) => done({ error }));
"""


def percentile(values: list[float], p: float) -> float:
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(p / 100 * (len(ordered) - 1))))]


def run_scenario(session: Session, count: int, pad: int, gap: int) -> dict:
    pids = processes(session)
    before = {name: cpu_seconds(pid) for name, pid in pids.items()}
    seen = session.execute_async(STREAM, count, pad, gap)
    cpu = {name: (cpu_seconds(pid) - before[name]) * 1e6 / count for name, pid in pids.items()}
    if "error" in seen:
        raise AssertionError(f"the stream failed: {seen}")
    if not seen["inOrder"]:
        raise AssertionError("the messages arrived out of order")
    span = (seen["last"] - seen["first"]) / 1e6
    latency = seen["latency"]
    return {
        "rate": count / span if span > 0 else float("inf"),
        "mib_s": count * pad / span / 2**20 if span > 0 else float("inf"),
        "mean": statistics.fmean(latency) / 1000,
        "p50": percentile(latency, 50) / 1000,
        "p99": percentile(latency, 99) / 1000,
        "max": max(latency) / 1000,
        "send_ms": seen["reply"]["sendUs"] / 1000,
        "cpu_program": cpu["program"],
        "cpu_web": cpu["web"],
    }


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", action="append", required=True)
    parser.add_argument("--xwin", required=True)
    parser.add_argument("--rounds", type=int, default=3)
    options = parser.parse_args()

    harness = Harness(options.binary[0], options.xwin)
    results: dict[str, dict[str, list[dict]]] = {b: {s[0]: [] for s in SCENARIOS}
                                                 for b in options.binary}
    try:
        for round_number in range(options.rounds):
            for binary in options.binary:
                driver = harness.driver(harness.new_home())
                session = driver.new_session(str(Path(binary).resolve()))
                poll("the main page to mount", lambda: True if session.execute(
                    "const app = document.querySelector('#app');"
                    "return !!app && app.childElementCount > 0;") else None, timeout=15)
                run_scenario(session, 2000, 0, 0)  # warm-up: the JIT, the first pages
                for name, count, pad, gap in SCENARIOS:
                    results[binary][name].append(run_scenario(session, count, pad, gap))
                session.delete()
                session.run.wait_exit(10)
                print(f"round {round_number + 1}: {binary} done", file=sys.stderr)
    finally:
        harness.stop()

    print(f"medians over {options.rounds} rounds")
    print(f"{'binary':<40} {'scenario':<9} {'msg/s':>9} {'MiB/s':>7} {'p50 ms':>8} "
          f"{'mean ms':>8} {'p99 ms':>8} {'max ms':>8} {'send ms':>8} {'prog us':>8} "
          f"{'web us':>8}")
    for binary in options.binary:
        for name, *_ in SCENARIOS:
            rows = results[binary][name]
            med = {k: statistics.median(r[k] for r in rows) for k in rows[0]}
            print(f"{binary:<40} {name:<9} {med['rate']:>9.0f} {med['mib_s']:>7.1f} "
                  f"{med['p50']:>8.2f} {med['mean']:>8.2f} {med['p99']:>8.2f} {med['max']:>8.2f} "
                  f"{med['send_ms']:>8.1f} {med['cpu_program']:>8.1f} {med['cpu_web']:>8.1f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
