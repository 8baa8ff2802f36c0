#!/usr/bin/env bash
# Installs the dependencies, builds the application and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh app
exec build/app/quorvelin "$@"
