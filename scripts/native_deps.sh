#!/usr/bin/env bash
# Builds the native audio libraries that Debian ships only as source (RNNoise,
# WebRTC's audio processing module with its abseil pieces) once per machine,
# into a cache outside the clone. Run as root (apt-get); scripts/setup.sh runs
# it. A second run with the same build files finds the stamp and does nothing.
#
#   VORN_NATIVE_ROOT   cache root (default /var/cache/vorn-native); the build
#                      lands in $VORN_NATIVE_ROOT/<key>/, where <key> hashes
#                      this script and third_party/native/, exactly as
#                      cmake/dependencies.cmake computes it.
#   VORN_NATIVE_JOBS   parallel compile jobs (default 2)
set -euo pipefail
cd "$(dirname "$0")/.."
REPO=$(pwd)

# Pinned source packages: apt fetches them by suite, and they are checked
# here by version and sha256 (apm_sources.cmake is tied to this libtgowt
# snapshot, gen_rnnoise_vad.py to this model file).
TGOWT=libtgowt_0~git20230105.5098730+dfsg
ABSEIL=abseil_20220623.1
OBS=obs-studio_29.0.2+dfsg
CHECKSUMS="\
d6185077bbd058842a5b196302c835384c805f334869dc0bbf2d075c0c828c4d  ${TGOWT}-2.debian.tar.xz
6dea19e84d8dc1ae60d3f6215bf946fd445587189c3a768a40a9f75e974ac282  ${TGOWT}.orig.tar.xz
e08490fc7b6f3beca1925953b0c4fb92df2de5e2a01295e4641e2a3d4e528eeb  ${ABSEIL}-1+deb12u2.debian.tar.xz
abfe2897f3a30edaa74bc34365afe3c2a3cd012091a97dc7e008f7016adcd5fe  ${ABSEIL}.orig.tar.gz
1ac1cc5ec89dccbf40120db606e85a7aee3161c251fc46a929c657819aea6f6c  ${OBS}.orig.tar.xz"
RNN_DATA_SHA256=7b90ed18f065a34597d80b4c00e140a7c5eb6380ef8c9c6bf265384c944ae708

ROOT=${VORN_NATIVE_ROOT:-/var/cache/vorn-native}
JOBS=${VORN_NATIVE_JOBS:-2}
KEY=$(find third_party/native -maxdepth 1 -type f | LC_ALL=C sort |
      xargs cat scripts/native_deps.sh | sha256sum | cut -c1-16)
PREFIX=$ROOT/$KEY

if [ -f "$PREFIX/stamp" ]; then
  echo "native audio libraries: $PREFIX (cached)"
  exit 0
fi
mkdir -p "$ROOT"
exec 9>"$ROOT/.lock"
flock 9  # one build per machine at a time; the first one fills the cache
if [ -f "$PREFIX/stamp" ]; then
  echo "native audio libraries: $PREFIX (cached)"
  exit 0
fi

start=$(date +%s)
WORK=$ROOT/work-$KEY
rm -rf "$WORK" "$PREFIX.tmp"
mkdir -p "$WORK"
cd "$WORK"

# 1. Sources: a deb-src entry of its own for bookworm, removed again at once.
SRCLIST=/etc/apt/sources.list.d/vorn-native-src.sources
URIS=$(awk '/^URIs:/ {print $2; exit}' /etc/apt/sources.list.d/debian.sources 2>/dev/null || true)
APT=(-q -o DPkg::Lock::Timeout=600)
drop_srclist() {
  if [ -f "$SRCLIST" ]; then
    rm -f "$SRCLIST"
    apt-get "${APT[@]}" update >/dev/null || true
  fi
}
trap drop_srclist EXIT
cat >"$SRCLIST" <<EOF
Types: deb-src
URIs: ${URIS:-http://deb.debian.org/debian}
Suites: bookworm
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
apt-get "${APT[@]}" update >/dev/null
apt-get "${APT[@]}" source libtgowt/bookworm abseil/bookworm >apt-source.log 2>&1
apt-get "${APT[@]}" source --download-only obs-studio/bookworm >>apt-source.log 2>&1
drop_srclist

echo "$CHECKSUMS" | sha256sum -c --quiet
TGOWT_DIR=$WORK/${TGOWT/_/-}
ABSL_DIR=$WORK/${ABSEIL/_/-}
tar -xJf "$OBS.orig.tar.xz" --wildcards \
  '*/plugins/obs-filters/rnnoise/include/*' '*/plugins/obs-filters/rnnoise/src/*' \
  '*/plugins/obs-filters/rnnoise/COPYING'
RNNOISE_DIR=$(echo "$WORK"/obs-studio-*/plugins/obs-filters/rnnoise)
echo "$RNN_DATA_SHA256  $RNNOISE_DIR/src/rnn_data.c" | sha256sum -c --quiet

# 2. Build (nice, few jobs: the machine is shared), check that both archives
# link and run, and install. ccache, when present, makes a rebuild after a
# change of the build files cheap.
LAUNCHER=$(command -v ccache || true)
export CCACHE_BASEDIR=$WORK
cmake -S "$REPO/third_party/native" -B build -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_C_COMPILER_LAUNCHER="$LAUNCHER" -DCMAKE_CXX_COMPILER_LAUNCHER="$LAUNCHER" \
  -DCMAKE_POLICY_VERSION_MINIMUM=3.5 \
  -DPython3_EXECUTABLE=/usr/bin/python3 -DCMAKE_INSTALL_PREFIX="$PREFIX.tmp" \
  -DTGOWT_DIR="$TGOWT_DIR" -DABSL_DIR="$ABSL_DIR" -DRNNOISE_DIR="$RNNOISE_DIR" >cmake.log
nice cmake --build build -j "$JOBS" --target rnnoise webrtc_apm native_smoke >build.log
build/native_smoke
cmake --install build >/dev/null

# The APM and the abseil archives it pulled in, as one archive.
{
  echo "create $PREFIX.tmp/lib/libwebrtc_apm.a"
  echo "addlib build/libwebrtc_apm.a"
  find build/absl -name 'libabsl_*.a' | LC_ALL=C sort | sed 's/^/addlib /'
  echo "save"
  echo "end"
} | ar -M
ranlib "$PREFIX.tmp/lib/libwebrtc_apm.a"

elapsed=$(($(date +%s) - start))
cat >"$PREFIX.tmp/stamp" <<EOF
key $KEY
sources ${TGOWT}-2 ${ABSEIL}-1+deb12u2 ${OBS}-1
compiler $(c++ --version | head -n1)
built $(date -u +%Y-%m-%dT%H:%M:%SZ) in ${elapsed} s with -j$JOBS
EOF
mv "$PREFIX.tmp" "$PREFIX"
cd "$ROOT"
rm -rf "$WORK"
echo "native audio libraries: $PREFIX (built in ${elapsed} s)"
