#!/usr/bin/env bash
# Build tool: the self-extracting package of this platform, a POSIX sh script followed by a
# gzip-compressed tar of the program (without its debug information), its icon and its
# menu entry.
#   make_package.sh <program> <icon.svg> <brivex.desktop> <install.sh.in> <version> <output>
set -euo pipefail
if (($# != 6)); then
  echo "usage: make_package.sh <program> <icon.svg> <brivex.desktop> <install.sh.in> <version> <output>" >&2
  exit 2
fi
program=$1 icon=$2 desktop=$3 template=$4 version=$5 output=$6

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/files"
strip --strip-debug -o "$work/files/brivex" "$program"
chmod 755 "$work/files/brivex"
install -m 644 "$icon" "$work/files/brivex.svg"
install -m 644 "$desktop" "$work/files/brivex.desktop"
# The same inputs give the same bytes.
tar -C "$work/files" --owner=0 --group=0 --numeric-owner --mtime=@0 --sort=name \
  -cf - brivex brivex.desktop brivex.svg | gzip -9n >"$work/payload.tar.gz"
sha=$(sha256sum <"$work/payload.tar.gz")
sha=${sha%% *}

# The payload starts on the line after the script.
lines=$(wc -l <"$template")
sed -e "s/@VERSION@/$version/g" -e "s/@SHA256@/$sha/" -e "s/@LINE@/$((lines + 1))/" \
  "$template" >"$work/package"
if [[ $(wc -l <"$work/package") != "$lines" ]]; then
  echo "make_package.sh: the script's length changed while it was filled in" >&2
  exit 1
fi
cat "$work/payload.tar.gz" >>"$work/package"
chmod 755 "$work/package"
mv -f "$work/package" "$output"
