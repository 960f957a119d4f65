#!/usr/bin/env python3
"""Checks that a build and the test suites use only what the project's own
scripts install, so that a package left on a machine by hand cannot hide a
missing install step.

    python3 scripts/check_deps.py [BUILD_DIR]      (default build/test)

System side: every header the compiler read from under /usr (the build's
depfiles, `ninja -t deps`), every library a link step named or a built binary
loads, must belong to a Debian package that scripts/setup.sh installs or pulls
in through Depends. Headers of the interpreter's own include folder and of pip
packages are the Python side's.

Python side: every module that the test suites, the reference server, the
examples they run, the benchmarks they load and the scripts the C++ tests
spawn import must come from a distribution that a requirement file of the
project installs, directly or as a declared dependency.

Prints each offender with the file that uses it and exits 1; prints a summary
and exits 0 when everything is accounted for.
"""

from __future__ import annotations

import ast
import importlib.metadata as metadata
import os
import re
import shutil
import subprocess
import sys
import sysconfig
import tomllib
from collections.abc import Iterable, Iterator
from pathlib import Path

from packaging.requirements import Requirement

ROOT = Path(__file__).resolve().parents[1]

# What the Python side scans: the suites and everything they run or load.
PYTHON_SOURCES = ["tests", "devserver", "examples"]
# Benchmarks are run by hand; those the suites load by path are scanned too.
BENCH = ROOT / "bench"
REQUIREMENT_FILES = [ROOT / "requirements-dev.txt"]
PYPROJECTS = [ROOT / "pyproject.toml", ROOT / "devserver" / "pyproject.toml"]


def run(*args: str, stdin: str | None = None) -> str:
    return subprocess.run(args, input=stdin, capture_output=True, text=True, check=False).stdout


# ---------------------------------------------------------------- system side


def setup_packages() -> list[str]:
    out = run("bash", str(ROOT / "scripts" / "setup.sh"), "--packages")
    packages = out.split()
    if not packages:
        sys.exit("check_deps: scripts/setup.sh --packages listed nothing")
    return packages


def debian_closure(packages: list[str]) -> set[str]:
    """The packages and everything they pull in through (Pre-)Depends."""
    out = run("apt-cache", "depends", "--recurse", "--no-recommends", "--no-suggests", "--no-conflicts",
              "--no-breaks", "--no-replaces", "--no-enhances", *packages)
    closure = {line.strip().removesuffix(":amd64") for line in out.splitlines()
               if line and not line.startswith((" ", "<"))}
    return closure | set(packages)


def ninja_headers(build: Path) -> set[str]:
    out = run("ninja", "-C", str(build), "-t", "deps")
    return {line.strip() for line in out.splitlines() if line.startswith("    /usr/")}


def link_libraries(build: Path) -> set[str]:
    """Libraries the link steps name: full paths, and -lNAME as the linker finds it."""
    tokens = set(run("ninja", "-C", str(build), "-t", "commands").split())
    found = {t for t in tokens if t.startswith("/usr/") and re.search(r"\.(a|so)(\.\d+)*$", t)}
    for token in tokens:
        if token.startswith("-l") and len(token) > 2:
            for suffix in (".so", ".a"):
                path = run("c++", f"-print-file-name=lib{token[2:]}{suffix}").strip()
                if path.startswith("/"):
                    found.add(path)
                    break
    return found


def loaded_libraries(build: Path) -> set[str]:
    """Shared libraries the built programs and modules load."""
    found: set[str] = set()
    for path in build.rglob("*"):
        if "CMakeFiles" in path.parts or not path.is_file() or path.is_symlink():
            continue
        if not (path.suffix == ".so" or (os.access(path, os.X_OK) and path.suffix == "")):
            continue
        with open(path, "rb") as f:
            if f.read(4) != b"\x7fELF":
                continue
        for line in run("ldd", str(path)).splitlines():
            m = re.search(r"=> (/\S+)", line)
            if m and m.group(1).startswith(("/usr/", "/lib")):
                found.add(m.group(1))
    return found


def python_owned(path: str) -> bool:
    """Headers of the interpreter and of pip packages are the Python side's."""
    places = {sysconfig.get_paths()[k] for k in ("include", "platinclude", "purelib", "platlib")}
    return any(path.startswith(p.rstrip("/") + "/") for p in places) or "/site-packages/" in path


def dpkg_owners(paths: Iterable[str]) -> dict[str, list[str]]:
    """Each path's owning packages ([] when no package ships it). dpkg knows
    a file by the name its package installed it under: /usr-merged libraries
    under /lib, headers behind a symbolic link under the link's name; so each
    spelling is asked, all paths of one spelling in one call."""
    owners: dict[str, list[str]] = {}
    pending = {p: [p, os.path.realpath(p)] for p in paths}
    for p, names in pending.items():
        names += [n.removeprefix("/usr") for n in list(names) if n.startswith("/usr/lib/")]
    for round_ in range(max((len(v) for v in pending.values()), default=0)):
        asked = {names[round_]: p for p, names in pending.items()
                 if p not in owners and round_ < len(names)}
        if not asked:
            continue
        for line in run("dpkg", "-S", *asked).splitlines():
            pkgs, sep, owned = line.partition(": ")
            if sep and owned.strip() in asked:
                owners[asked[owned.strip()]] = [x.strip().removesuffix(":amd64") for x in pkgs.split(",")]
    return {p: owners.get(p, []) for p in pending}


def check_system(build: Path) -> tuple[list[str], int]:
    closure = debian_closure(setup_packages())
    used: dict[str, str] = {}
    for kind, paths in (("header", ninja_headers(build)), ("linked library", link_libraries(build)),
                        ("loaded library", loaded_libraries(build))):
        for path in paths:
            if not python_owned(path):
                used.setdefault(path, kind)
    problems = []
    for path, pkgs in sorted(dpkg_owners(used).items()):
        if not pkgs:
            problems.append(f"{used[path]} {path} belongs to no Debian package (installed by hand?)")
        elif not closure.intersection(pkgs):
            problems.append(f"{used[path]} {path} comes from {', '.join(pkgs)}, which scripts/setup.sh "
                            "does not install")
    return problems, len(used)


# ---------------------------------------------------------------- Python side


def canonical(name: str) -> str:
    return re.sub(r"[-_.]+", "-", name).lower()


def requirement_lines() -> Iterator[str]:
    for path in REQUIREMENT_FILES:
        for line in path.read_text().splitlines():
            line = line.split("#", 1)[0].strip()
            if line and not line.startswith("-"):
                yield line
    for path in PYPROJECTS:
        data = tomllib.loads(path.read_text())
        yield from data.get("build-system", {}).get("requires", [])
        project = data.get("project", {})
        yield from project.get("dependencies", [])
        for extra in project.get("optional-dependencies", {}).values():
            yield from extra


def python_closure() -> set[str]:
    """Distributions the requirement files install, with their declared
    dependencies (extras only where a requirement asks for them)."""
    pending = [Requirement(line) for line in requirement_lines()]
    seen: set[str] = set()
    while pending:
        req = pending.pop()
        name = canonical(req.name)
        if name in seen or (req.marker and not req.marker.evaluate({"extra": ""})):
            continue
        seen.add(name)
        try:
            requires = metadata.requires(req.name) or []
        except metadata.PackageNotFoundError:
            continue  # reported below when a module needs it
        for text in requires:
            dep = Requirement(text)
            if dep.marker is None or any(dep.marker.evaluate({"extra": e}) for e in ("", *req.extras)):
                pending.append(dep)
    return seen


def python_files() -> list[Path]:
    files = [p for d in PYTHON_SOURCES for p in (ROOT / d).rglob("*.py")]
    # Benchmarks the suites run or import, and those that these import in
    # turn (by file name or module name).
    pending = list(files)
    while pending:
        text = "\n".join(p.read_text(errors="replace") for p in pending)
        pending = [p for p in BENCH.glob("*.py") if p not in files and (p.name in text or p.stem in text)]
        files += pending
    return sorted(files)


# Calls that import the module their first argument names: pytest's, the
# standard library's, and the reference scripts' of the C++ tests.
IMPORTING_CALLS = ("importorskip", "import_module", "__import__", "need")


def imported_modules(path: Path) -> Iterator[str]:
    for node in ast.walk(ast.parse(path.read_text(), str(path))):
        if isinstance(node, ast.Import):
            yield from (alias.name.split(".")[0] for alias in node.names)
        elif isinstance(node, ast.ImportFrom) and node.level == 0 and node.module:
            yield node.module.split(".")[0]
        elif (isinstance(node, ast.Call) and getattr(node.func, "attr", getattr(node.func, "id", None))
              in IMPORTING_CALLS and node.args
              and isinstance(node.args[0], ast.Constant) and isinstance(node.args[0].value, str)):
            yield node.args[0].value.split(".")[0]


def local_modules(files: list[Path]) -> set[str]:
    names = {"vorn_voice"}  # the module under test, built from this tree
    # Test-only native modules, built from this tree beside it.
    names |= {p.stem for p in (ROOT / "tests" / "python" / "native").glob("*.cpp")}
    for path in files:
        names.add(path.stem)
        if path.name == "__init__.py":
            names.add(path.parent.name)
    return names


def check_python() -> tuple[list[str], int]:
    files = python_files()
    local = local_modules(files)
    closure = python_closure()
    providers = metadata.packages_distributions()
    problems = []
    modules: dict[str, Path] = {}
    for path in files:
        for module in imported_modules(path):
            if module not in sys.stdlib_module_names and module not in local:
                modules.setdefault(module, path)
    for module, path in sorted(modules.items()):
        where = path.relative_to(ROOT)
        dists = providers.get(module)
        if not dists:
            problems.append(f"module {module} (imported by {where}) is not installed by any package")
        elif not closure.intersection(canonical(d) for d in dists):
            problems.append(f"module {module} (imported by {where}) comes from {', '.join(dists)}, which no "
                            "requirement file of the project installs")
    return problems, len(modules)


def main() -> int:
    build = Path(sys.argv[1] if len(sys.argv) > 1 else ROOT / "build" / "test")
    if not (build / "build.ninja").is_file():
        sys.exit(f"check_deps: no ninja build in {build}")
    if not shutil.which("dpkg"):
        sys.exit("check_deps: needs dpkg (a Debian machine)")
    system, n_system = check_system(build)
    python, n_python = check_python()
    for line in system + python:
        print(f"check_deps: {line}")
    if system or python:
        return 1
    print(f"check_deps: {n_system} system headers and libraries from packages that scripts/setup.sh installs; "
          f"{n_python} Python modules from the project's requirement files")
    return 0


if __name__ == "__main__":
    sys.exit(main())
