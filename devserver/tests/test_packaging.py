"""The package declares every distribution its code imports."""

from __future__ import annotations

import ast
import re
import sys
import tomllib
from importlib.metadata import packages_distributions
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[1]


def _normalized(name: str) -> str:
    return re.sub(r"[-_.]+", "-", name).lower()


def _requirement_names(requirements: list[str]) -> set[str]:
    return {_normalized(re.split(r"[\s<>=!~\[;]", r, maxsplit=1)[0]) for r in requirements}


def _imported_top_names(folder: Path) -> set[str]:
    names: set[str] = set()
    for path in folder.rglob("*.py"):
        for node in ast.walk(ast.parse(path.read_text(), str(path))):
            if isinstance(node, ast.Import):
                names.update(alias.name.split(".")[0] for alias in node.names)
            elif isinstance(node, ast.ImportFrom) and node.level == 0 and node.module:
                names.add(node.module.split(".")[0])
    return names


@pytest.mark.parametrize("folder, extra", [("vorn_devserver", None), ("bench", None), ("tests", "test")])
def test_every_import_is_declared(folder: str, extra: str | None) -> None:
    project = tomllib.loads((ROOT / "pyproject.toml").read_text())["project"]
    declared = _requirement_names(project["dependencies"])
    if extra is not None:
        declared |= _requirement_names(project["optional-dependencies"][extra])
    # vorn_voice is the library this repository builds (the web peer's tests
    # join rooms with it), never a distribution to fetch
    ours = {"vorn_devserver", "vorn_voice"} | {p.stem for p in (ROOT / "tests").glob("*.py")}
    providers = packages_distributions()
    undeclared = {
        name: sorted(providers.get(name, [name]))
        for name in _imported_top_names(ROOT / folder) - set(sys.stdlib_module_names) - ours
        if not {_normalized(d) for d in providers.get(name, [name])} & declared
    }
    assert undeclared == {}
