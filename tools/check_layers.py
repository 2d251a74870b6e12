#!/usr/bin/env python3
"""Fails when code reaches upwards: an include of a library above its own, a link to one,
or a system library used outside the one folder that wraps it.

The order of the libraries (each may use only those it lists):
  platform → core → profiles → ssh, shell → telemetry, updater, mcp → commands, splash → app
The installer program (setup/, beside src/) stands on shell, core and platform only, and
nothing in src/ may use it.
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

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]', re.M)
LINK = re.compile(r"target_link_libraries\(\s*brivex_(\w+)([^)]*)\)", re.S)


def sources(src: pathlib.Path):
    """Each source file with its library: src/<lib>/…, and the installer's own files."""
    for path in sorted(src.rglob("*")):
        yield path, path.relative_to(src).parts[0]
    for path in sorted((src.parent / "setup").glob("*")):
        yield path, "setup"


def check(src: pathlib.Path) -> list[str]:
    faults = []
    for path, lib in sources(src):
        if path.suffix not in {".cpp", ".hpp", ".h", ".in"} or not path.is_file():
            continue
        if lib not in ALLOWED:
            faults.append(f"{path}: folder {lib} is not a known library")
            continue
        text = path.read_text(encoding="utf-8")
        for match in INCLUDE.finditer(text):
            kind, header = match.groups()
            line = text.count("\n", 0, match.start()) + 1
            where = f"{path}:{line}"
            if kind == '"':
                target = header.split("/", 1)[0]
                if "/" in header and target in ALLOWED and target != lib and target not in ALLOWED[lib]:
                    faults.append(f'{where}: {lib} includes "{header}" of {target}, which is above it')
            else:
                for prefix, owner in CONFINED.items():
                    if header.startswith(prefix) and lib != owner:
                        faults.append(f"{where}: {lib} includes <{header}>, which only {owner} wraps")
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
        print(f"check_layers: {len(faults)} upward dependencies")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
