#!/usr/bin/env python3
"""Fails when a test skipped for anything but a condition of the machine
itself, so that a tool or package that nothing installs cannot turn a suite
into a silent pass.

    python3 scripts/check_skips.py RESULTS_DIR

RESULTS_DIR holds what scripts/test.sh writes: pytest.xml (pytest's JUnit
report), ctest.xml (ctest's) and ctest-tests.json (which executable runs each
C++ test). A skip is the machine's when its reason begins with "machine:"
(for example "machine: no IPv6 loopback"); every other skip is an error, and a
suite (a pytest module or a GoogleTest executable) that skipped whole is named
as such.
"""

from __future__ import annotations

import json
import re
import sys
import xml.etree.ElementTree as ET
from collections import defaultdict
from pathlib import Path

MACHINE = "machine:"


def pytest_results(path: Path) -> list[tuple[str, str, str | None]]:
    """(suite, test, skip reason or None) for each pytest case."""
    results = []
    for case in ET.parse(path).iter("testcase"):
        name = case.get("name", "")
        # pytest writes the module as a dotted path (a class adds one more
        # part); a module skipped at collection has no class name, only a name
        suite = re.sub(r"\.(Test\w*)$", "", case.get("classname", "")) or name
        skipped = case.find("skipped")
        reason = None
        if skipped is not None:
            reason = skipped.get("message", "")
            if reason == "collection skipped":  # the text is a (path, line, "Skipped: reason") tuple
                m = re.search(r"Skipped: (.*)['\"]\)\s*$", skipped.text or "", re.S)
                reason = m.group(1) if m else reason
            reason = reason.strip()
        results.append((suite, name if name != suite else "(module)", reason))
    return results


def ctest_results(path: Path, tests_json: Path) -> list[tuple[str, str, str | None]]:
    """(executable, test, skip reason or None) for each C++ test."""
    executable = {}
    for test in json.loads(tests_json.read_text()).get("tests", []):
        command = test.get("command") or ["?"]
        executable[test["name"]] = Path(command[0]).name
    results = []
    for case in ET.parse(path).iter("testcase"):
        name = case.get("name", "")
        reason = None
        if case.get("status") == "notrun" or case.find("skipped") is not None:
            out = case.findtext("system-out") or ""
            m = re.search(r"Skipped\s*\n(.*?)\n", out)
            reason = (m.group(1) if m else (case.find("skipped").get("message", "")
                                             if case.find("skipped") is not None else "")).strip()
        results.append((executable.get(name, "?"), name, reason))
    return results


def main() -> int:
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    folder = Path(sys.argv[1])
    results = []
    if (folder / "pytest.xml").is_file():
        results += pytest_results(folder / "pytest.xml")
    if (folder / "ctest.xml").is_file():
        results += ctest_results(folder / "ctest.xml", folder / "ctest-tests.json")
    if not results:
        print(f"check_skips: no test results in {folder}")
        return 1
    by_suite: dict[str, list[str | None]] = defaultdict(list)
    problems = []
    machine = 0
    for suite, name, reason in results:
        by_suite[suite].append(reason)
        if reason is None:
            continue
        if reason.startswith(MACHINE):
            machine += 1
        else:
            problems.append(f"{suite} {name} skipped: {reason or '(no reason given)'}")
    for suite, reasons in sorted(by_suite.items()):
        if all(r is not None for r in reasons) and not all(r.startswith(MACHINE) for r in reasons):  # type: ignore[union-attr]
            problems.append(f"the whole suite {suite} skipped")
    for line in problems:
        print(f"check_skips: {line}")
    if problems:
        return 1
    print(f"check_skips: {len(results)} tests in {len(by_suite)} suites; "
          f"{machine} skipped for a condition of the machine, none for anything else")
    return 0


if __name__ == "__main__":
    sys.exit(main())
