#!/bin/sh
# The client's desktop files: the launcher and the AppStream description pass their validators
# (offline), and an install puts them, the icon at every size and the scalable icon in the
# freedesktop places. Usage: desktop-integration.sh <client/res> <build directory>
# Exits 77 (skipped) when a validator is not installed (scripts/packages.txt, [client]).
set -eu
res=$1
build=$2
for tool in desktop-file-validate appstreamcli; do
  command -v "$tool" >/dev/null || { echo "skipped: $tool is not installed"; exit 77; }
done
desktop-file-validate "$res/org.tavrel.Demo.desktop"
appstreamcli validate --no-net "$res/org.tavrel.Demo.metainfo.xml"

prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
share=$prefix/share
for f in applications/org.tavrel.Demo.desktop metainfo/org.tavrel.Demo.metainfo.xml \
         icons/hicolor/scalable/apps/tavrel-demo.svg; do
  [ -s "$share/$f" ] || { echo "missing: share/$f"; exit 1; }
done
[ -x "$prefix/bin/tavrel-demo" ] || { echo "missing: bin/tavrel-demo"; exit 1; }
for size in 16 32 48 64 128 256; do
  png=$share/icons/hicolor/${size}x${size}/apps/tavrel-demo.png
  [ -s "$png" ] || { echo "missing: $png"; exit 1; }
  # The PNG header holds width and height as big-endian 32-bit numbers at bytes 16 and 20.
  dims=$(od -An -tu1 -j16 -N8 "$png" | tr -s ' ' ' ' | sed 's/^ //')
  [ "$dims" = "0 0 $((size / 256)) $((size % 256)) 0 0 $((size / 256)) $((size % 256))" ] ||
    { echo "wrong size in $png: $dims"; exit 1; }
done
echo "desktop integration: ok"
