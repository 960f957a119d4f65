#!/usr/bin/env bash
# Builds the binary wheel and tries it as a user would.
#
#  1. `pip wheel .` (a release build in build/<wheel tag>/);
#  2. `auditwheel repair`: the shared libraries that are not part of every
#     Linux system (libsamplerate, ngtcp2, GnuTLS, libcrypto, libcurl, fmt,
#     ...) are grafted into the wheel, which gets the manylinux tag its
#     symbols allow;
#  3. the licence texts of everything inside it go into its dist-info;
#  4. a fresh virtual environment installs it from binaries only (no compiler
#     on PATH), `ldd` checks that the extension finds every library in the
#     wheel or in the base system, and the loopback example runs from outside
#     the source tree.
#
# Result: build/wheelhouse/vorn_voice-*-manylinux_*.whl
set -euo pipefail
cd "$(dirname "$0")/.."
PY=${PYTHON:-python3}
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-true}
export CMAKE_BUILD_PARALLEL_LEVEL=${VORN_JOBS:-$(nproc)}
OUT=build/wheelhouse
rm -rf "$OUT"
mkdir -p "$OUT/raw"

echo "== wheel: build"
"$PY" -m pip wheel . -q --no-build-isolation --no-deps -w "$OUT/raw"
raw=$(ls "$OUT"/raw/vorn_voice-*.whl)
tag=$(basename "$raw" .whl | cut -d- -f3-)
build_dir=build/$tag

echo "== wheel: repair"
"$PY" -m auditwheel repair -w "$OUT/repaired" "$raw" 2>&1 | grep -E "^(INFO:auditwheel.main_repair|Fixed-up)" || true
wheel=$(ls "$OUT"/repaired/vorn_voice-*.whl)

echo "== wheel: licences"
unpacked=$OUT/unpacked
"$PY" -m wheel unpack -d "$unpacked" "$wheel" >/dev/null
root=$(ls -d "$unpacked"/vorn_voice-*)
extension=$(ls "$build_dir"/python/vorn_voice.cpython-*.so)
"$PY" scripts/wheel_licenses.py "$build_dir" "$extension" "$root/vorn_voice-2.0.0.dist-info/licenses/third_party"
rm "$wheel"
"$PY" -m wheel pack -d "$OUT" "$root" >/dev/null
wheel=$(ls "$OUT"/vorn_voice-*.whl)
rm -rf "$unpacked" "$OUT/raw" "$OUT/repaired"
echo "$(basename "$wheel"): $(du -k "$wheel" | cut -f1) KiB"

echo "== wheel: install into a fresh virtual environment"
venv=$OUT/venv
"$PY" -m venv "$venv"
# No compiler: anything that tried to build from source would fail.
nocc=$OUT/nocc
mkdir -p "$nocc"
for tool in cc gcc g++ c++ clang clang++ cmake ninja; do
  printf '#!/bin/sh\necho "no %s in this environment" >&2\nexit 1\n' "$tool" >"$nocc/$tool"
  chmod +x "$nocc/$tool"
done
PATH="$PWD/$nocc:$PATH" "$venv/bin/python" -m pip install -q --only-binary :all: "$wheel" numpy

installed=$("$venv/bin/python" -c 'import vorn_voice; print(vorn_voice.__file__)')
echo "installed: $installed"
case "$installed" in "$PWD/$venv"/*) ;; *) echo "imported from outside the venv"; exit 1 ;; esac
# Every library from the wheel or from the base system that the manylinux
# policy guarantees (libz and libresolv are needed by the grafted HTTPS client).
bad=$(ldd "$installed" | awk '/=>/ {print $1, $3}' | grep -v -E \
  "^(libc|libm|libstdc\+\+|libgcc_s|libpthread|libdl|librt|libz|libresolv)\.so[^ ]* |/vorn_voice\.libs/" || true)
if [ -n "$bad" ]; then
  echo "libraries resolved from outside the wheel:"
  echo "$bad"
  exit 1
fi
ldd "$installed" | grep -c "vorn_voice.libs" | xargs echo "libraries from the wheel:"

# Type information is installed with it.
test -f "$("$venv/bin/python" -c 'import sysconfig; print(sysconfig.get_paths()["platlib"])')/vorn_voice-stubs/__init__.pyi"

# From a folder outside the tree, so that nothing of the build is found.
example=$PWD/examples/loopback.py
(cd "$(mktemp -d)" && "$OLDPWD/$venv/bin/python" "$example" --loss 0.1 --vad --noise-suppression High)
"$venv/bin/python" -X importtime -c 'import vorn_voice' 2>&1 | tail -n 1
echo "wheel: $wheel"
