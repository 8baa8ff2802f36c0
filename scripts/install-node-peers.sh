#!/usr/bin/env bash
# Installs the JavaScript test peers (scripted servers, independent clients).
# Each peer keeps its own folder under tests/peers/ with its own package.json and
# lock file, so peers pin their versions independently.
set -euo pipefail
cd "$(dirname "$0")/.."
shopt -s nullglob
for manifest in tests/peers/*/package.json; do
  dir="$(dirname "$manifest")"
  # npm ci refuses a lock file that cannot name the other platforms' optional
  # binaries (chdb's); npm install then keeps to the same lock file.
  (cd "$dir" && { npm ci --no-audit --no-fund --loglevel=silent ||
                  npm install --no-audit --no-fund --loglevel=error; })
done
