#!/usr/bin/env bash
# Builds the native audio libraries that the module links statically, once per
# machine, into a cache outside the clone: libopus 1.5 (Debian ships it in
# trixie, whose binaries need a newer C library than bookworm's), RNNoise and
# WebRTC's audio processing module with its abseil pieces (Debian ships those
# only as source). Run as root; scripts/setup.sh runs it. A second run with
# the same build files finds the stamp and does nothing.
#
#   bash scripts/native_deps.sh           build the cache entry (or find it)
#   bash scripts/native_deps.sh --key     print the cache key
#   bash scripts/native_deps.sh --inputs  print the files the key hashes
#
#   VORN_NATIVE_ROOT   cache root (default /var/cache/vorn-native); the build
#                      lands in $VORN_NATIVE_ROOT/<key>/, where <key> hashes
#                      the names and contents of this script and of every
#                      file under third_party/native/. cmake/dependencies.cmake
#                      asks this script for it.
#   VORN_NATIVE_JOBS   parallel compile jobs (default 2)
set -euo pipefail
cd "$(dirname "$0")/.."
REPO=$(pwd)

native_inputs() {
  echo scripts/native_deps.sh
  find third_party/native -type f | LC_ALL=C sort
}
native_key() {
  native_inputs | while read -r file; do
    echo "$(sha256sum <"$file" | cut -c1-64)  $file"
  done | sha256sum | cut -c1-16
}
case "${1:-}" in
  --key) native_key; exit 0 ;;
  --inputs) native_inputs; exit 0 ;;
  "") ;;
  *) echo "usage: $0 [--key | --inputs]" >&2; exit 2 ;;
esac

# Pinned source packages, fetched by exact version and checked by sha256
# before anything is unpacked (apm_sources.cmake is tied to this libtgowt
# snapshot, gen_rnnoise_vad.py to this model file; libopus's neural loss
# concealment and speech enhancement use the weights in its dnn/ directory).
TGOWT=libtgowt_0~git20230105.5098730+dfsg
TGOWT_REV=2
ABSEIL=abseil_20220623.1
ABSEIL_REV=1+deb12u2
OBS=obs-studio_29.0.2+dfsg
OBS_REV=1
OPUS=opus_1.5.2
OPUS_REV=2
CHECKSUMS="\
d6185077bbd058842a5b196302c835384c805f334869dc0bbf2d075c0c828c4d  ${TGOWT}-${TGOWT_REV}.debian.tar.xz
6dea19e84d8dc1ae60d3f6215bf946fd445587189c3a768a40a9f75e974ac282  ${TGOWT}.orig.tar.xz
e08490fc7b6f3beca1925953b0c4fb92df2de5e2a01295e4641e2a3d4e528eeb  ${ABSEIL}-${ABSEIL_REV}.debian.tar.xz
abfe2897f3a30edaa74bc34365afe3c2a3cd012091a97dc7e008f7016adcd5fe  ${ABSEIL}.orig.tar.gz
1ac1cc5ec89dccbf40120db606e85a7aee3161c251fc46a929c657819aea6f6c  ${OBS}.orig.tar.xz
03408f5bbd128564b513ff884b1ddcb3b3ce6ddf0bb0ebe6c4bf46b522b5e78b  ${OPUS}-${OPUS_REV}.debian.tar.xz
65c1d2f78b9f2fb20082c38cbe47c951ad5839345876e46941612ee87f9a7ce1  ${OPUS}.orig.tar.gz"
RNN_DATA_SHA256=7b90ed18f065a34597d80b4c00e140a7c5eb6380ef8c9c6bf265384c944ae708

ROOT=${VORN_NATIVE_ROOT:-/var/cache/vorn-native}
JOBS=${VORN_NATIVE_JOBS:-2}
KEY=$(native_key)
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
# Shows the end of a step's log when it fails.
run_logged() {
  local log=$1
  shift
  "$@" >>"$log" 2>&1 || { tail -n 40 "$log" >&2; echo "native_deps.sh: failed: $*" >&2; exit 1; }
}

# 1. Sources: apt with a source list and package lists of this step's own
# (the source indices of bookworm and trixie, signed by Debian's archive
# keys), so the machine's apt configuration is left untouched.
URIS=$(awk '/^URIs:/ {print $2; exit}' /etc/apt/sources.list.d/debian.sources 2>/dev/null || true)
mkdir -p apt/lists/partial apt/cache/archives/partial apt/sources.list.d
for suite in bookworm trixie; do
  echo "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] ${URIS:-http://deb.debian.org/debian} $suite main"
done >apt/sources.list
APT=(-q -o Dir::Etc::SourceList="$WORK/apt/sources.list" -o Dir::Etc::SourceParts="$WORK/apt/sources.list.d"
     -o Dir::State::Lists="$WORK/apt/lists" -o Dir::Cache="$WORK/apt/cache")
run_logged apt.log apt-get "${APT[@]}" update
run_logged apt.log apt-get "${APT[@]}" source --download-only \
  "libtgowt=${TGOWT#*_}-$TGOWT_REV" "abseil=${ABSEIL#*_}-$ABSEIL_REV" \
  "obs-studio=${OBS#*_}-$OBS_REV" "opus=${OPUS#*_}-$OPUS_REV"

echo "$CHECKSUMS" | sha256sum -c --quiet
for dsc in "$TGOWT-$TGOWT_REV.dsc" "$ABSEIL-$ABSEIL_REV.dsc" "$OPUS-$OPUS_REV.dsc"; do
  run_logged apt.log dpkg-source --no-check -x "$dsc"  # unpacks and applies Debian's patches
done
TGOWT_DIR=$WORK/${TGOWT/_/-}
ABSL_DIR=$WORK/${ABSEIL/_/-}
OPUS_DIR=$WORK/${OPUS/_/-}
tar -xJf "$OBS.orig.tar.xz" --wildcards \
  '*/plugins/obs-filters/rnnoise/include/*' '*/plugins/obs-filters/rnnoise/src/*' \
  '*/plugins/obs-filters/rnnoise/COPYING'
RNNOISE_DIR=$(echo "$WORK"/obs-studio-*/plugins/obs-filters/rnnoise)
echo "$RNN_DATA_SHA256  $RNNOISE_DIR/src/rnn_data.c" | sha256sum -c --quiet

# 2. Build (nice, few jobs: the machine is shared), check that the archives
# link together and run, and install. ccache, when present, makes a rebuild
# after a change of the build files cheap.
LAUNCHER=$(command -v ccache || true)
export CCACHE_BASEDIR=$WORK
run_logged cmake.log cmake -S "$REPO/third_party/native" -B build -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_C_COMPILER_LAUNCHER="$LAUNCHER" -DCMAKE_CXX_COMPILER_LAUNCHER="$LAUNCHER" \
  -DCMAKE_POLICY_VERSION_MINIMUM=3.5 \
  -DPython3_EXECUTABLE=/usr/bin/python3 -DCMAKE_INSTALL_PREFIX="$PREFIX.tmp" \
  -DTGOWT_DIR="$TGOWT_DIR" -DABSL_DIR="$ABSL_DIR" -DRNNOISE_DIR="$RNNOISE_DIR" -DOPUS_DIR="$OPUS_DIR"
run_logged build.log nice cmake --build build -j "$JOBS"
build/native_smoke
run_logged cmake.log cmake --install build

# A second libopus from the same source and flags with DRED off, for the
# tests only: a decoder that does not know DRED must decode our packets as it
# decodes them with the extension stripped. Its global symbols get the
# prefix nodred_ so that it links next to the real one.
run_logged cmake.log cmake -S "$OPUS_DIR" -B build-nodred -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_C_COMPILER_LAUNCHER="$LAUNCHER" -DCMAKE_POLICY_VERSION_MINIMUM=3.5 \
  -DCMAKE_POSITION_INDEPENDENT_CODE=ON -DCMAKE_C_VISIBILITY_PRESET=hidden \
  -DOPUS_BUILD_SHARED_LIBRARY=OFF -DOPUS_BUILD_PROGRAMS=OFF -DOPUS_BUILD_TESTING=OFF \
  -DOPUS_DEEP_PLC=ON -DOPUS_OSCE=ON -DOPUS_DRED=OFF \
  -DOPUS_INSTALL_PKG_CONFIG_MODULE=OFF -DOPUS_INSTALL_CMAKE_CONFIG_MODULE=OFF
run_logged build.log nice cmake --build build-nodred -j "$JOBS" --target opus
nm --defined-only -g build-nodred/libopus.a | awk 'NF == 3 {print $3 " nodred_" $3}' | LC_ALL=C sort -u >nodred.syms
objcopy --redefine-syms=nodred.syms build-nodred/libopus.a "$PREFIX.tmp/lib/libopus_nodred.a"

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
sources ${TGOWT}-${TGOWT_REV} ${ABSEIL}-${ABSEIL_REV} ${OBS}-${OBS_REV} ${OPUS}-${OPUS_REV}
compiler $(c++ --version | head -n1)
built $(date -u +%Y-%m-%dT%H:%M:%SZ) in ${elapsed} s with -j$JOBS
EOF
mv "$PREFIX.tmp" "$PREFIX"
cd "$ROOT"
rm -rf "$WORK"
echo "native audio libraries: $PREFIX (built in ${elapsed} s)"
