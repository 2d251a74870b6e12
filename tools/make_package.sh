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
payload_sha=$(sha256sum <"$work/payload.tar.gz")
payload_sha=${payload_sha%% *}

# The payload starts on the line after the script. The script's third line holds the digest
# of every other byte of the file, payload included, and the script checks it first; the
# line's place in bytes is filled in, as its length is fixed.
lines=$(wc -l <"$template")
if [[ $(sed -n 3p "$template") != *"@PACKAGE_SHA256@" ]]; then
  echo "make_package.sh: the script's third line must end with @PACKAGE_SHA256@" >&2
  exit 1
fi
sha_placeholder=@PACKAGE_SHA256@
before=$(head -n 2 "$template" | wc -c)
digest_line=$(($(sed -n 3p "$template" | wc -c) - ${#sha_placeholder} + ${#payload_sha}))
sed -e "s/@VERSION@/$version/g" -e "s/@PAYLOAD_SHA256@/$payload_sha/" \
  -e "s/@PAYLOAD_LINE@/$((lines + 1))/" -e "s/@DIGEST_BEFORE@/$before/g" \
  -e "s/@DIGEST_FROM@/$((before + 1))/g" -e "s/@DIGEST_TO@/$((before + digest_line))/g" \
  -e "s/@REST_FROM@/$((before + digest_line + 1))/g" "$template" >"$work/script"
if [[ $(wc -l <"$work/script") != "$lines" ]]; then
  echo "make_package.sh: the script's length changed while it was filled in" >&2
  exit 1
fi
package_sha=$({ head -n 2 "$work/script" && tail -n +4 "$work/script" &&
  cat "$work/payload.tar.gz"; } | sha256sum)
package_sha=${package_sha%% *}
sed -e "3s/@PACKAGE_SHA256@/$package_sha/" "$work/script" >"$work/package"
if [[ $(head -c "$((before + digest_line))" "$work/package" | tail -c "+$((before + 1))") != \
  "$(sed -n 3p "$work/package")" ]]; then
  echo "make_package.sh: the digest's line is not where the script looks for it" >&2
  exit 1
fi
cat "$work/payload.tar.gz" >>"$work/package"
chmod 755 "$work/package"
mv -f "$work/package" "$output"
