#!/usr/bin/env bash
# Renders the client's main dialog (after a run through a SOCKS5 proxy with SSL), its certificate
# dialog and the About box under Xvfb into docs/*.png, at 1x and at 2x (docs/*@2x.png). Needs the
# [build], [client], [peers] and [screenshots] packages of scripts/packages.txt.
#   scripts/screenshots.sh [build directory]   (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
scripts/install-deps.sh build client peers screenshots
cmake -S . -B "$build" -G Ninja -DTAVREL_BUILD_TESTS=ON >/dev/null
cmake --build "$build" -j "${JOBS:-4}" --target tavrel-screenshots
mkdir -p docs
# A private display for each scale; the program draws each dialog into a PNG itself.
for scale in 1 2; do
  suffix=""
  [ "$scale" = 1 ] || suffix="@${scale}x"
  QT_QPA_PLATFORM=xcb QT_SCALE_FACTOR=$scale xvfb-run -a -s "-screen 0 2560x2048x24 -dpi 96" \
    "$build/client/tavrel-screenshots" docs "$suffix"
done
ls -l docs/main-dialog*.png docs/certificate-dialog*.png docs/about-box*.png
