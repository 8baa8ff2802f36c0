#!/usr/bin/env bash
# build-ui.sh <out-dir>: builds the page (ui/) with Vite into <out-dir>.
# build-ui.sh --packages: only installs the page's packages (build.sh does this before
# the C++ build, so a machine without the npm registry fails in the first minute).
# Packages come from ui/package-lock.json; an install that already matches the
# lock file is used as it is, so the build also works with no network.
set -euo pipefail
if [ "${1:-}" = "--packages" ]; then out=""; else out="$(realpath -m "$1")"; fi
cd "$(dirname "$0")/../ui"
installed=node_modules/.package-lock.json
if [ -L node_modules ]; then
  # A link to another checkout's install is used as it is: npm ci would empty that
  # checkout's folder first.
  if [ ! -x node_modules/.bin/vite ]; then
    echo "ui/node_modules links to $(readlink node_modules), which holds no install;" \
      "remove the link (rm ui/node_modules) so that this checkout installs its own" >&2
    exit 1
  fi
elif [ ! -f "$installed" ] || [ package-lock.json -nt "$installed" ] || [ ! -x node_modules/.bin/vite ]; then
  if ! npm ci --no-audit --no-fund --prefer-offline --loglevel=error; then
    echo "The page's JavaScript packages could not be installed from the npm registry" \
      "(ui/package-lock.json); the build needs them once, then works offline." >&2
    exit 1
  fi
fi
[ -n "$out" ] || exit 0
node_modules/.bin/tsc --noEmit -p .
tmp="$out.tmp"
rm -rf "$tmp"
QV_UI_OUT_DIR="$tmp" node_modules/.bin/vite build --logLevel warn
# Swap the finished build in whole: a failed build never leaves a half-written page.
rm -rf "$out"
mv "$tmp" "$out"
