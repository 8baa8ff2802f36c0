#!/usr/bin/env bash
# Installs the dependencies, builds the application and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
# The window needs a display; say so before a build of several minutes, not after.
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "No display: set DISPLAY (a desktop session), or run under a virtual one:" \
    "xvfb-run -a bash scripts/run.sh" >&2
  exit 1
fi
bash scripts/install-deps.sh
bash scripts/build.sh app
exec build/app/quorvelin "$@"
