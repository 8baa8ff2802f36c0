#!/usr/bin/env bash
# build.sh app|test: configures and builds one of the two build trees.
#   app  -> build/app   (optimised, with the desktop window)
#   test -> build/test  (AddressSanitizer and UndefinedBehaviorSanitizer, with the benchmarks)
set -euo pipefail
cd "$(dirname "$0")/.."
kind="${1:-app}"
jobs="${QV_JOBS:-$(nproc)}"
# Extra configure arguments, e.g. lighter debug info where many trees share a disk.
read -r -a extra <<<"${QV_CMAKE_ARGS:-}"
# Both trees build the window, whose page needs its npm packages: fetch them first.
bash scripts/build-ui.sh --packages
case "$kind" in
  app)
    cmake -S . -B build/app -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_BUILD_TESTS=OFF "${extra[@]}" >/dev/null
    cmake --build build/app -j "$jobs"
    ;;
  test)
    # The benchmarks are built here too (never run), so a change that breaks one fails the build.
    # Line tables only (-g1): the sanitizers' reports keep their file and line, and the
    # tree compiles and links in less time and room than with full debug information.
    cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQV_SANITIZE=ON -DQV_BUILD_APP=ON -DQV_BUILD_BENCH=ON \
      -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DCMAKE_C_FLAGS_DEBUG=-g1 "${extra[@]}" >/dev/null
    cmake --build build/test -j "$jobs"
    ;;
  *) echo "usage: build.sh app|test" >&2; exit 2 ;;
esac
