#!/usr/bin/env bash
# Installs every Debian package Quorvelin builds, runs or tests with.
# Safe to run again: apt-get skips what is already there.
set -euo pipefail

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

BUILD_PACKAGES=(
  build-essential g++ cmake ninja-build pkg-config git
  libgtest-dev libgmock-dev libbenchmark-dev
  libboost1.81-dev libboost-url1.81-dev
  libcurl4-openssl-dev libssl-dev libargon2-dev nlohmann-json3-dev
  libspdlog-dev libfmt-dev libre2-dev libpcre2-dev libicu-dev
  libsqlite3-dev libpq-dev libmariadb-dev libmongoc-dev libbson-dev
  libssh-dev libarchive-dev libxlsxwriter-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev
  zlib1g-dev libzstd-dev liblzma-dev libbz2-dev
)

# Real peers and independent oracles the tests start or call.
TEST_PACKAGES=(
  sqlite3 postgresql postgresql-client mariadb-server mariadb-client
  redis-server redis-tools openssh-server openssh-client passwd
  argon2 python3 python3-cryptography python3-botocore
  libpg-query-dev clang libclang-rt-14-dev
  nodejs xvfb xauth dbus-x11 imagemagick procps iproute2 sysbench webkit2gtk-driver xdotool xclip
  freetds-bin python3-tds curl openssl python3-openpyxl
  locales
  docker.io busybox-static
)

export DEBIAN_FRONTEND=noninteractive
stamp=/var/lib/apt/periodic/update-success-stamp
if [ ! -f /var/lib/apt/lists/lock ] || [ -z "$(ls -A /var/lib/apt/lists 2>/dev/null | grep -v lock)" ] \
   || [ "${QV_APT_UPDATE:-0}" = "1" ] || ! apt-cache policy libboost-url1.81-dev | grep -q Candidate; then
  $SUDO apt-get update -qq
fi

missing=()
for p in "${BUILD_PACKAGES[@]}" "${TEST_PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
# The machine's Node.js may come with its own npm; Debian's npm is only a fallback.
if ! command -v npm >/dev/null 2>&1; then missing+=(npm); fi
if [ "${#missing[@]}" -gt 0 ]; then
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Servers are started by the tests themselves; keep the packaged services from
# holding the default ports or data directories.
for svc in postgresql mariadb redis-server ssh docker.socket docker containerd; do
  if command -v systemctl >/dev/null 2>&1 && systemctl is-active --quiet "$svc" 2>/dev/null; then
    $SUDO systemctl stop "$svc" || true
  fi
done
echo "dependencies installed"
