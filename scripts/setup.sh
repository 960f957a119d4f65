#!/usr/bin/env bash
# Sets up a fresh Debian bookworm machine (as root) for building, testing and
# running vorn_voice: system packages, then the Python package itself and the
# reference room server with their test dependencies. Safe to run again.
#
#   bash scripts/setup.sh             set up this machine
#   bash scripts/setup.sh --packages  print the Debian packages it installs
set -euo pipefail
cd "$(dirname "$0")/.."

export DEBIAN_FRONTEND=noninteractive

APT_PACKAGES=(
  build-essential cmake ninja-build pkg-config ccache
  clang libclang-rt-14-dev
  libsamplerate0-dev
  libssl-dev libgnutls28-dev libcurl4-openssl-dev
  libasio-dev nlohmann-json3-dev libmsgpack-cxx-dev libfmt-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  espeak-ng sox libkissfft-dev
  chromium chromium-driver
)
BACKPORTS_PACKAGES=(libngtcp2-dev libngtcp2-crypto-gnutls-dev)
if [ "${1:-}" = --packages ]; then
  echo "${APT_PACKAGES[@]}" "${BACKPORTS_PACKAGES[@]}"
  exit 0
fi

SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO="sudo"; fi

backports_list=/etc/apt/sources.list.d/bookworm-backports.sources
if ! grep -rqs "bookworm-backports" /etc/apt/sources.list /etc/apt/sources.list.d/; then
  $SUDO tee "$backports_list" >/dev/null <<'SRC'
Types: deb
URIs: http://deb.debian.org/debian
Suites: bookworm-backports
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SRC
  apt_updated=""
fi

missing=()
for p in "${APT_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
missing_bp=()
for p in "${BACKPORTS_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing_bp+=("$p")
done
if [ ${#missing[@]} -gt 0 ] || [ ${#missing_bp[@]} -gt 0 ] || [ "${apt_updated-x}" = "" ]; then
  $SUDO apt-get update -q
fi
if [ ${#missing[@]} -gt 0 ]; then
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
if [ ${#missing_bp[@]} -gt 0 ]; then
  $SUDO apt-get install -y -q --no-install-recommends -t bookworm-backports "${missing_bp[@]}"
fi

# The pinned build tools (CMake among them) first, so that the native step and
# the module build run with the same ones.
PY=${PYTHON:-python3}
"$PY" -m pip install -q -r requirements-dev.txt

# Native audio libraries built from Debian source packages (libopus 1.5,
# RNNoise, the audio processing module), cached per machine.
$SUDO bash scripts/native_deps.sh

bash scripts/dfn3_model.sh  # voice isolation weights (needs onnx from requirements-dev.txt)
"$PY" -m pip install -q --no-build-isolation .
if [ -d devserver ]; then
  "$PY" -m pip install -q ./devserver
fi
