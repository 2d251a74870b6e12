#!/usr/bin/env python3
"""Fails when code reaches upwards: an include of a library above its own, a link to one,
a system library used outside the one folder that wraps it, or an include that runs back up
inside a library.

The order of the libraries (each may use only those it lists):
  platform → core → profiles → ssh, shell → telemetry, updater, mcp → commands, splash → app
The installer program (setup/, beside src/) stands on shell, core and platform only, and
nothing in src/ may use it.

Inside a library the files are linked in one direction too. A header and its source are one
unit (mcp/approvals.hpp with mcp/approvals.cpp); a unit's includes of the library's other
units must never lead back to itself.
"""
import pathlib
import re
import sys

ALLOWED = {
    "platform": set(),
    "core": {"platform"},
    "profiles": {"core", "platform"},
    "ssh": {"profiles", "core", "platform"},
    "shell": {"core", "platform"},
    "telemetry": {"ssh", "profiles", "core", "platform"},
    "updater": {"core", "platform"},
    "mcp": {"telemetry", "ssh", "profiles", "core", "platform"},
    "commands": {"mcp", "telemetry", "updater", "shell", "ssh", "profiles", "core", "platform"},
    "splash": {"shell", "core", "platform"},
    "app": {"commands", "splash", "mcp", "telemetry", "updater", "shell", "ssh", "profiles",
            "core", "platform"},
    "setup": {"shell", "core", "platform"},
}

# System headers that only one library may include: the one that wraps them.
CONFINED = {
    "libssh/": "ssh",
    "openssl/": "ssh",
    "gtk/": "shell",
    "webkit2/": "shell",
    "libsoup/": "shell",
    "libnotify/": "shell",
    "brotli/": "shell",
    "curl/": "updater",
    "zlib.h": "updater",
    "re2/": "mcp",
    "boost/beast": "mcp",
    "unicode/": "core",
    "toml++/": "core",
}

# Units that still include each other, each group to be untangled: a cycle inside one of
# them is not reported, any other is.
TANGLED = [
    {"shell/app_core", "shell/bridge", "shell/scheme", "shell/shell", "shell/windows"},
    {"ssh/connection", "ssh/session_core"},
]

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]', re.M)
LINK = re.compile(r"target_link_libraries\(\s*brivex_(\w+)([^)]*)\)", re.S)


def sources(src: pathlib.Path):
    """Each source file with its library: src/<lib>/…, and the installer's own files."""
    for path in sorted(src.rglob("*")):
        yield path, path.relative_to(src).parts[0]
    for path in sorted((src.parent / "setup").glob("*")):
        yield path, "setup"


def unit(header: str) -> str:
    """The unit of a file named as an include names it: its path without the suffix."""
    return str(pathlib.PurePosixPath(header).with_suffix(""))


def reachable(includes: dict[str, dict[str, str]], start: str) -> set[str]:
    """The units that `start`'s includes lead to, one step or more."""
    found: set[str] = set()
    todo = [start]
    while todo:
        for nxt in includes.get(todo.pop(), {}):
            if nxt not in found:
                found.add(nxt)
                todo.append(nxt)
    return found


def way_round(includes: dict[str, dict[str, str]], start: str, group: set[str]) -> list[str]:
    """The shortest way from `start` through `group` back to it."""
    back: dict[str, str] = {}
    todo = [start]
    for at in todo:
        for nxt in sorted(includes.get(at, {})):
            if nxt == start:
                way = [at]
                while way[-1] != start:
                    way.append(back[way[-1]])
                return [*reversed(way), start]
            if nxt in group and nxt not in back:
                back[nxt] = at
                todo.append(nxt)
    return [start]


def cycles(includes: dict[str, dict[str, str]]) -> list[str]:
    """One line for each group of units that reach each other through `includes` (unit →
    included unit → where), outside TANGLED: the shortest way round it, with each include."""
    reach = {u: reachable(includes, u) for u in includes}
    faults = []
    seen: set[str] = set()
    for start in sorted(includes):
        if start in seen or start not in reach[start]:
            continue
        group = {u for u in reach[start] if start in reach.get(u, set())}
        seen |= group
        if any(group <= tangled for tangled in TANGLED):
            continue
        way = way_round(includes, start, group)
        steps = ", ".join(includes[a][b] for a, b in zip(way, way[1:]))
        lib = start.split("/")[0]
        faults.append(f"{' → '.join(way)}: includes run back up inside {lib} ({steps})")
    return faults


def check(src: pathlib.Path) -> list[str]:
    faults = []
    includes: dict[str, dict[str, str]] = {}
    for path, lib in sources(src):
        if path.suffix not in {".cpp", ".hpp", ".h", ".in"} or not path.is_file():
            continue
        if lib not in ALLOWED:
            faults.append(f"{path}: folder {lib} is not a known library")
            continue
        text = path.read_text(encoding="utf-8")
        own = unit(str(path.relative_to(src)) if lib != "setup" else f"setup/{path.name}")
        for match in INCLUDE.finditer(text):
            kind, header = match.groups()
            line = text.count("\n", 0, match.start()) + 1
            where = f"{path}:{line}"
            if kind == '"':
                target = header.split("/", 1)[0]
                if "/" in header and target in ALLOWED and target != lib and target not in ALLOWED[lib]:
                    faults.append(f'{where}: {lib} includes "{header}" of {target}, which is above it')
                if target == lib and unit(header) != own:
                    includes.setdefault(own, {}).setdefault(unit(header), where)
            else:
                for prefix, owner in CONFINED.items():
                    if header.startswith(prefix) and lib != owner:
                        faults.append(f"{where}: {lib} includes <{header}>, which only {owner} wraps")
    faults.extend(cycles(includes))
    for cmake in [*sorted(src.glob("*/CMakeLists.txt")), src.parent / "setup" / "CMakeLists.txt"]:
        for match in LINK.finditer(cmake.read_text(encoding="utf-8")):
            lib, rest = match.groups()
            for target in re.findall(r"\bbrivex_(\w+)", rest):
                if lib in ALLOWED and target != lib and target not in ALLOWED[lib]:
                    faults.append(f"{cmake}: brivex_{lib} links brivex_{target}, which is above it")
    return faults


def main() -> int:
    src = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "src")
    faults = check(src)
    for fault in faults:
        print(fault)
    if faults:
        print(f"check_layers: {len(faults)} upward dependencies or include cycles")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
