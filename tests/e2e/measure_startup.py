#!/usr/bin/python3
"""Start-up time and idle memory of the program, measured by hand (not part of ctest).

    measure_startup.py --binary build/default/brivex --xwin build/default/tests/xwin [-n 5]

Starts the program N times on a private Xvfb screen, one after the other, with one home
(so every start after the first finds its data folder and web data) and one session bus
for all of them (as on a desktop, where the accessibility bus already runs). For each
start it records:

  - exec -> splash window mapped, and exec -> main window mapped (the reveal), from the
    X server's map events (xwin wait-mapped, CLOCK_MONOTONIC on both sides);
  - about 5 s after the reveal, the memory of the program and every process below it
    (WebKitWebProcess, WebKitNetworkProcess): the sum of Pss and of Rss from
    /proc/PID/smaps_rollup.

It then closes the main window, as a user would, and prints the medians.
"""

from __future__ import annotations

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from harness import Display, Home, HarnessError, base_env, descendants, find_tools  # noqa: E402

SPLASH = (380, 250)
MAIN = (1100, 700)
IDLE_AFTER_REVEAL = 5.0
ON_OWN_BUS = "BRIVEX_MEASURE_ON_OWN_BUS"


def rollup(pid: int) -> tuple[str, int, int]:
    """(name, Pss kB, Rss kB) of one process; zeros if it is gone."""
    try:
        name = Path(f"/proc/{pid}/comm").read_text().strip()
        pss = rss = 0
        for line in Path(f"/proc/{pid}/smaps_rollup").read_text().splitlines():
            key, _, rest = line.partition(":")
            if key == "Pss":
                pss = int(rest.split()[0])
            elif key == "Rss":
                rss = int(rest.split()[0])
        return name, pss, rss
    except (OSError, ValueError):
        return "?", 0, 0


def one_start(tools: dict[str, str], display: Display, home: Home, log: Path) -> dict:
    env = {**base_env(), **display.env(), **home.env()}
    env["DBUS_SESSION_BUS_ADDRESS"] = os.environ["DBUS_SESSION_BUS_ADDRESS"]
    splash_watch = display.watch_mapped(SPLASH, 20)
    main_watch = display.watch_mapped(MAIN, 20)
    time.sleep(0.05)  # let both watchers connect before the start
    with open(log, "ab") as err:
        started = time.monotonic()
        process = subprocess.Popen([tools["brivex"]], env=env, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.DEVNULL, stderr=err)
    try:
        splash = splash_watch.result()
        main = main_watch.result()
        time.sleep(max(0.0, main.time + IDLE_AFTER_REVEAL - time.monotonic()))
        processes = [rollup(pid) for pid in descendants(process.pid)]
        display.close(main)
        code = process.wait(15)
    finally:
        splash_watch.cancel()
        main_watch.cancel()
        if process.poll() is None:
            process.kill()
            process.wait()
    return {
        "splash": splash.time - started,
        "main": main.time - started,
        "pss": sum(p[1] for p in processes),
        "rss": sum(p[2] for p in processes),
        "processes": processes,
        "code": code,
    }


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--binary", required=True)
    parser.add_argument("--xwin", required=True)
    parser.add_argument("-n", type=int, default=5, help="number of starts (5)")
    options = parser.parse_args()
    tools = find_tools(options.binary, options.xwin)

    if os.environ.get(ON_OWN_BUS) != "1":
        # Once more under a session bus of our own, shared by every start.
        env = {**base_env(), ON_OWN_BUS: "1"}
        return subprocess.call([tools["dbus-run-session"], "--", sys.executable,
                                os.path.abspath(__file__), *sys.argv[1:]], env=env)

    root = Path(tempfile.mkdtemp(prefix="brivex-measure-"))
    display = Display(tools)
    home = Home(root / "home")
    rows = []
    try:
        for i in range(options.n):
            row = one_start(tools, display, home, root / "stderr.log")
            rows.append(row)
            detail = ", ".join(f"{name} {pss / 1024:.0f}/{rss / 1024:.0f}"
                               for name, pss, rss in row["processes"])
            print(f"start {i + 1}: splash {row['splash'] * 1000:.0f} ms, "
                  f"main {row['main'] * 1000:.0f} ms, "
                  f"PSS {row['pss'] / 1024:.0f} MiB, RSS {row['rss'] / 1024:.0f} MiB "
                  f"[PSS/RSS MiB: {detail}], exit {row['code']}", flush=True)
    except HarnessError as e:
        print(f"measure_startup: {e}\n(stderr of the starts: {root / 'stderr.log'})",
              file=sys.stderr)
        display.stop()
        return 1
    display.stop()
    shutil.rmtree(root, ignore_errors=True)

    def median(key: str) -> float:
        return statistics.median(r[key] for r in rows)

    print(f"\nmedians over {len(rows)} starts:")
    print(f"  exec -> splash window mapped   {median('splash') * 1000:6.0f} ms")
    print(f"  exec -> main window mapped     {median('main') * 1000:6.0f} ms")
    print(f"  idle memory, {IDLE_AFTER_REVEAL:.0f} s after the reveal "
          f"(program + WebKit processes):")
    print(f"    PSS {median('pss') / 1024:6.0f} MiB")
    print(f"    RSS {median('rss') / 1024:6.0f} MiB")
    return 0 if all(r["code"] == 0 for r in rows) else 1


if __name__ == "__main__":
    sys.exit(main())
