#!/usr/bin/python3
"""The terminal against OpenSSH's own client, both in one run on the same loopback sshd.
Not a test; run it by hand under the same private Xvfb as the end-to-end tests:

    bench_terminal.py --binary build/default/brivex --xwin build/default/tests/xwin \
                      [--mib 100] [--keys 300] [--rounds 3]

Throughput: `cat` of a text file of --mib MiB, as bytes per second the widget has taken in
(from the Enter key to the file's last line and the prompt on the screen), against
`ssh -tt host cat FILE` into a pty whose other end a reader empties and discards.

Echo: --keys single key presses into an idle shell; for each the time from the page's
keydown to the output message carrying the echo reaching the widget's write (the page's
`atob` of that message: the widget parses it in its next task), against the time from a
write of the key to the pty of `ssh -tt` to its echo read back there. The page's clock
resolves 1 ms, so the widget's figures are whole milliseconds.
"""

from __future__ import annotations

import argparse
import os
import pty
import select
import statistics
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

import test_connections as tc  # noqa: E402
from harness import CTRL, ENTER, Harness, poll  # noqa: E402
from ssh_site import PROMPT, SshSite, user  # noqa: E402

ECHO_PROBE = r"""
// Keydown → the decoded output message that carries the key's character.
if (!window.__echoProbe) {
  const probe = { pending: null, samples: [] };
  const decode = window.atob.bind(window);
  window.atob = (text) => {
    const out = decode(text);
    if (probe.pending && out.includes(probe.pending.char)) {
      probe.samples.push(performance.now() - probe.pending.at);
      probe.pending = null;
    }
    return out;
  };
  document.addEventListener('keydown', (e) => {
    if (e.key.length === 1) probe.pending = { char: e.key, at: performance.now() };
  }, true);
  window.__echoProbe = probe;
}
return window.__echoProbe.samples.length;
"""


def percentile(values: list[float], p: float) -> float:
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(p / 100 * (len(ordered) - 1))))]


def ssh_argv(site: SshSite, *command: str) -> list[str]:
    return ["ssh", "-tt", "-F", "/dev/null", "-p", str(site.port),
            "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
            "-o", "LogLevel=ERROR", "-o", f"IdentityAgent={site.agent_socket}",
            f"{user()}@127.0.0.1", *command]


def spawn_in_pty(argv: list[str]) -> tuple[int, int]:
    pid, master = pty.fork()
    if pid == 0:
        os.execvp(argv[0], argv)
    return pid, master


def ssh_cat(site: SshSite, path: Path) -> float:
    """Bytes per second of `ssh -tt host cat FILE` through a pty read and discarded."""
    started = time.monotonic()
    pid, master = spawn_in_pty(ssh_argv(site, "cat", str(path)))
    while True:
        try:
            chunk = os.read(master, 1 << 16)
        except OSError:
            break
        if not chunk:
            break
    os.waitpid(pid, 0)
    os.close(master)
    # The file's size, as for the widget: the pty's added carriage returns count on neither side.
    return path.stat().st_size / (time.monotonic() - started)


def ssh_echo(site: SshSite, keys: int) -> list[float]:
    """Milliseconds from a key written to `ssh -tt`'s pty to its echo read back."""
    pid, master = spawn_in_pty(ssh_argv(site))
    seen = b""
    deadline = time.monotonic() + 20
    while PROMPT.encode() not in seen and time.monotonic() < deadline:
        if select.select([master], [], [], 0.5)[0]:
            seen += os.read(master, 4096)
    samples = []
    for i in range(keys):
        char = b"abcdefghijklmnopqrstuvwxyz"[i % 26:i % 26 + 1]
        at = time.perf_counter()
        os.write(master, char)
        got = b""
        while char not in got:
            select.select([master], [], [], 2)
            got += os.read(master, 4096)
        samples.append((time.perf_counter() - at) * 1000)
        time.sleep(0.02)
    os.write(master, b"\x15exit\r")
    time.sleep(0.3)
    os.kill(pid, 9)
    os.waitpid(pid, 0)
    os.close(master)
    return samples


def widget_cat(page: tc.Page, path: Path, last_line: str) -> float:
    page.run("clear")
    page.wait_prompt()
    # Timed from the Enter key: typing the line through the driver is no part of it.
    page.s.type(f"cat {path}")
    started = time.monotonic()
    page.s.keys(ENTER)
    page.wait_rows(lambda rows: last_line in rows and PROMPT.rstrip() in
                   [r.rstrip() for r in rows], "the file's last line, then the prompt", 900)
    return path.stat().st_size / (time.monotonic() - started)


def widget_echo(page: tc.Page, keys: int) -> list[float]:
    session = page.s
    session.execute(ECHO_PROBE)
    for i in range(keys):
        session.type("abcdefghijklmnopqrstuvwxyz"[i % 26])
        poll("the echo", lambda: True if session.execute(
            "return window.__echoProbe.samples.length;") > i else None, 5, 0.005)
        time.sleep(0.02)
    samples = session.execute("return window.__echoProbe.samples;")
    session.keys(tc.chord(CTRL, "u"))
    return samples


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--xwin", required=True)
    parser.add_argument("--mib", type=int, default=100)
    parser.add_argument("--keys", type=int, default=300)
    parser.add_argument("--rounds", type=int, default=3)
    options = parser.parse_args()

    harness = Harness(options.binary, options.xwin)
    site = SshSite(harness.root / "site")
    tc.H, tc.SITE = harness, site
    rows = []
    try:
        text_file = site.folder / "grande.txt"
        last_line = tc.write_numbered_file(text_file, options.mib)
        home = harness.new_home()
        driver = harness.driver(home, site.env())
        session = driver.new_session(str(Path(options.binary).resolve()))
        page = tc.Page(session)
        page.wait_shown()
        page.new_profile("bench", "127.0.0.1", opener=".empty button")
        page.save("bench")
        session.click(page.row("bench"))
        page.wait_text(".fingerprint", lambda t: t is not None, "the host-key dialog")
        time.sleep(0.6)
        session.click("[role='dialog'] button.primary")
        page.wait_prompt()
        for round_number in range(options.rounds):
            row = {"widget_mib_s": widget_cat(page, text_file, last_line) / 2**20,
                   "ssh_mib_s": ssh_cat(site, text_file) / 2**20}
            page.run("clear")
            page.wait_prompt()
            widget = widget_echo(page, options.keys)
            ssh = ssh_echo(site, options.keys)
            row.update({"widget_p50": percentile(widget, 50), "widget_p99": percentile(widget, 99),
                        "ssh_p50": percentile(ssh, 50), "ssh_p99": percentile(ssh, 99)})
            rows.append(row)
            print(f"round {round_number + 1}: " + ", ".join(f"{k} {v:.2f}" for k, v in row.items()),
                  file=sys.stderr)
        session.delete()
    finally:
        site.stop()
        harness.stop()
    med = {k: statistics.median(r[k] for r in rows) for k in rows[0]}
    print(f"medians over {options.rounds} rounds, {options.mib} MiB, {options.keys} keys")
    print(f"cat MiB/s: widget {med['widget_mib_s']:.1f}, ssh -tt {med['ssh_mib_s']:.1f} "
          f"(ratio {med['widget_mib_s'] / med['ssh_mib_s']:.2f})")
    print(f"echo ms:   widget p50 {med['widget_p50']:.2f} p99 {med['widget_p99']:.2f}; "
          f"ssh -tt p50 {med['ssh_p50']:.2f} p99 {med['ssh_p99']:.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
