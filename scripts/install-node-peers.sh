#!/usr/bin/env bash
# Installs the JavaScript test peers (scripted servers, independent clients).
set -euo pipefail
cd "$(dirname "$0")/.."
if [ -f tests/peers/package.json ]; then
  (cd tests/peers && npm ci --no-audit --no-fund --loglevel=error)
fi
