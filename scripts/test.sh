#!/usr/bin/env bash
# Installs the dependencies, builds the sanitizer build and runs every test.
# Tests start the servers they need themselves, on loopback, in temporary folders.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/install-node-peers.sh
bash scripts/build.sh test
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:strict_string_checks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
rc=0
ctest --test-dir build/test --output-on-failure -j "${QV_TEST_JOBS:-$(nproc)}" "$@" || rc=$?
if [ "$rc" -ne 0 ]; then bash scripts/failure-digest.sh build/test; fi
exit "$rc"
