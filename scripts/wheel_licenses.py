"""Collects the licence texts of everything a wheel carries into one folder.

    python3 scripts/wheel_licenses.py BUILD_DIR EXTENSION OUT_DIR

- Shared libraries that the extension loads from outside the base system
  (what auditwheel grafts into the wheel): the Debian copyright file of the
  package that ships each one.
- Headers compiled into the extension (static and header-only libraries):
  read from the build's dependency records (`ninja -t deps` in BUILD_DIR);
  the Debian copyright file of each package that ships them, pybind11's
  licence from its installed metadata, and the native audio libraries' texts
  from their build cache (or Debian's copyright file of the source package
  they are built from).

Writes one file per component, the full texts of the common licences those
files refer to (common-licenses/), and an index, THIRD_PARTY.txt. Fails when a
component's licence cannot be found, so that nothing ships without it.
"""
from __future__ import annotations

import importlib.metadata
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile

# Part of every Linux system the wheel supports (the manylinux base set):
# glibc, the GCC runtime, the kernel's headers.
BASE_LIBRARIES = {
    "linux-vdso.so.1", "ld-linux-x86-64.so.2", "libc.so.6", "libm.so.6", "libpthread.so.0", "libdl.so.2",
    "librt.so.1", "libstdc++.so.6", "libgcc_s.so.1",
}
BASE_PACKAGES = re.compile(r"^(libc6-dev|libc6|libgcc-\d+-dev|libstdc\+\+-\d+-dev|linux-libc-dev|libcrypt-dev)$")

# The native audio libraries built by scripts/native_deps.sh (by the folder
# of their headers in its cache): where their text lies in the cache, or the
# Debian binary package whose copyright file covers the source they are built
# from. WebRTC's headers bring abseil's along.
NATIVE: dict[str, tuple[str | None, str | None]] = {
    "opus": ("licenses/opus/COPYING", None),
    "rnnoise": ("licenses/rnnoise/COPYING", None),
    "webrtc": ("licenses/webrtc/LICENSE", "libtgowt-dev"),
    "absl": ("licenses/abseil/LICENSE", "libabsl20220623"),
}


def run(*args: str, check: bool = True) -> str:
    return subprocess.run(args, check=check, capture_output=True, text=True).stdout


def owning_packages(paths: list[str]) -> dict[str, str]:
    """Debian package of each path (with and without the /usr merge)."""
    owners: dict[str, str] = {}
    candidates: list[str] = []
    for p in paths:
        real = str(pathlib.Path(p).resolve())
        candidates += [p, real, real.removeprefix("/usr"), "/usr" + real if not real.startswith("/usr") else real]
    out = run("dpkg", "-S", *sorted(set(candidates)), check=False)
    for line in out.splitlines():
        if ": " not in line or line.startswith("diversion"):
            continue
        packages, path = line.split(": ", 1)
        owners[path] = packages.split(",")[0].split(":")[0].strip()
    result: dict[str, str] = {}
    for p in paths:
        real = str(pathlib.Path(p).resolve())
        for c in (p, real, real.removeprefix("/usr"), "/usr" + real):
            if c in owners:
                result[p] = owners[c]
                break
    return result


def linked_libraries(extension: str) -> list[str]:
    libs = []
    for line in run("ldd", extension).splitlines():
        m = re.match(r"\s*(\S+) => (\S+)", line)
        if m and m.group(1) not in BASE_LIBRARIES:
            if m.group(2) == "not":
                sys.exit(f"{extension}: {m.group(1)} not found")
            libs.append(m.group(2))
    return libs


def compiled_headers(build_dir: str) -> list[str]:
    out = run("ninja", "-C", build_dir, "-t", "deps")
    headers = set()
    for line in out.splitlines():
        line = line.strip()
        if line.startswith("/") and not line.startswith(str(pathlib.Path.cwd())):
            headers.add(line)
    return sorted(headers)


def debian_copyright(package: str, downloads: pathlib.Path) -> str:
    installed = pathlib.Path(f"/usr/share/doc/{package}/copyright")
    if installed.is_file():
        return installed.read_text(errors="replace")
    # Not installed here: take it from the package file.
    downloads.mkdir(parents=True, exist_ok=True)
    debs = list(downloads.glob(f"{package}_*.deb"))
    if not debs:
        subprocess.run(["apt-get", "download", "-q", package], cwd=downloads, check=True, capture_output=True)
        debs = list(downloads.glob(f"{package}_*.deb"))
    tar = subprocess.run(["dpkg-deb", "--fsys-tarfile", str(debs[0])], check=True, capture_output=True).stdout
    with tempfile.TemporaryDirectory() as tmp:
        subprocess.run(["tar", "-x", "-C", tmp, f"./usr/share/doc/{package}/copyright"], input=tar, check=True)
        return (pathlib.Path(tmp) / f"usr/share/doc/{package}/copyright").read_text(errors="replace")


def pybind11_license() -> str:
    dist = importlib.metadata.distribution("pybind11")
    for f in dist.files or []:
        if f.name.upper().startswith("LICENSE"):
            return f.read_text()
    sys.exit("pybind11's licence text not found in its metadata")


def main() -> None:
    build_dir, extension, out_dir = sys.argv[1:4]
    out = pathlib.Path(out_dir)
    shutil.rmtree(out, ignore_errors=True)
    out.mkdir(parents=True)
    downloads = pathlib.Path(build_dir) / "debs"
    index: list[str] = []

    def write(name: str, text: str, what: str) -> None:
        (out / name).write_text(text)
        index.append(f"{name}: {what}")

    linked = linked_libraries(extension)
    headers = compiled_headers(build_dir)
    system_headers = [h for h in headers if h.startswith("/usr/")]
    owners = owning_packages(linked + system_headers)
    missing = [p for p in linked if p not in owners]
    if missing:
        sys.exit(f"no Debian package ships {', '.join(missing)}")

    packages: dict[str, str] = {}
    for lib in linked:
        packages.setdefault(owners[lib], f"shared library {pathlib.Path(lib).name}, grafted into the wheel")
    for header in system_headers:
        package = owners.get(header)
        if package and not BASE_PACKAGES.match(package):
            packages.setdefault(package, "headers compiled into the extension")
    for package, what in sorted(packages.items()):
        write(f"{package}.copyright", debian_copyright(package, downloads), f"Debian package {package}: {what}")

    if any("/pybind11/include/" in h for h in headers):
        write("pybind11.LICENSE", pybind11_license(), "pybind11: headers compiled into the extension")

    native_roots = sorted({h.split("/include/")[0] for h in headers if "/vorn-native/" in h and "/include/" in h})
    for root in native_roots:
        used = {h[len(root) + len("/include/"):].split("/")[0] for h in headers if h.startswith(root + "/include/")}
        unknown = used - set(NATIVE)
        if unknown:
            sys.exit(f"native libraries without a licence entry in {__file__}: {', '.join(sorted(unknown))}")
        for component, (cached, package) in NATIVE.items():
            if component not in used and not (component == "absl" and "webrtc" in used):
                continue
            path = pathlib.Path(root) / cached if cached else None
            if path and path.is_file():
                write(f"{component}.LICENSE", path.read_text(errors="replace"),
                      f"{component}: compiled in statically")
            elif package:
                write(f"{component}.copyright", debian_copyright(package, downloads),
                      f"{component}: compiled in statically (from the source of Debian's {package})")
            else:
                sys.exit(f"no licence text for the native library {component} in {root}")

    # The voice isolation model's weights are embedded in the extension.
    dfn3 = pathlib.Path(__file__).resolve().parent.parent / "third_party" / "dfn3"
    for name in ("LICENSE-MIT", "LICENSE-APACHE"):
        write(f"deepfilternet3.{name}", (dfn3 / name).read_text(),
              "DeepFilterNet3 model weights: embedded in the extension")

    # Debian's copyright files name the full texts of common licences by
    # their place on a Debian system; the wheel carries those texts too.
    referenced = set()
    for f in list(out.iterdir()):
        referenced |= set(re.findall(r"/usr/share/common-licenses/([A-Za-z0-9.+-]*[A-Za-z0-9+-])", f.read_text()))
    for name in sorted(referenced):
        text = pathlib.Path("/usr/share/common-licenses", name)
        if text.is_file():
            (out / "common-licenses").mkdir(exist_ok=True)
            write(f"common-licenses/{name}", text.read_text(), f"the text of {name}, referred to above as "
                  f"/usr/share/common-licenses/{name}")

    (out / "THIRD_PARTY.txt").write_text(
        "Licences of the third-party software inside this wheel, one file each:\n\n" + "\n".join(index) + "\n")
    print("\n".join(index))


if __name__ == "__main__":
    main()
