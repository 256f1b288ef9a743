#!/usr/bin/env python3
"""Writes the ctest tests of one GoogleTest program: one test per suite, since each start and exit
of a sanitizer program costs far more than most tests; the tests named in the cost file (the slow
ones) stay tests of their own, so that they run beside the others. Each entry runs through
ctest_run.py, which passes it only when every test it was given ran to its end and reports it
skipped (SKIP_RETURN_CODE 77) when one of them skipped. The list is read, and each entry run, with
the GTEST_* variables of the caller's environment left out, so that a filter or shard set for a run
never narrows it.

ctest_groups.py EXE OUT COSTS WORKDIR ENV...
"""
import os
import subprocess
import sys


def cmake_quote(text):
    """A bracket argument that holds any text."""
    eq = "="
    while f"]{eq}]" in text:
        eq += "="
    return f"[{eq}[{text}]{eq}]"


def list_tests(exe):
    env = {k: v for k, v in os.environ.items() if not k.startswith("GTEST_")}
    env["ASAN_OPTIONS"] = "detect_leaks=0"
    out = subprocess.run([exe, "--gtest_list_tests"], check=True, capture_output=True, text=True,
                         env=env, timeout=120).stdout
    suites = {}
    suite = None
    for line in out.splitlines():
        if not line.strip() or line.startswith("Running main()"):
            continue
        if not line.startswith(" "):
            suite = line.split("#")[0].strip().rstrip(".")
            suites.setdefault(suite, [])
        elif suite is not None:
            suites[suite].append(line.split("#")[0].strip())
    return suites


def main():
    exe, out, costs, workdir, *env = sys.argv[1:]
    slow = set()
    with open(costs) as f:
        for line in f:
            parts = line.split()
            if parts:
                slow.add(parts[0])
    # Each property one argument: the environment is a list joined by ";".
    props = (f" PROPERTIES WORKING_DIRECTORY {cmake_quote(workdir)}"
             f" ENVIRONMENT {cmake_quote(';'.join(env))} SKIP_RETURN_CODE 77")
    here = os.path.dirname(os.path.abspath(__file__))
    runner = [sys.executable, "-I", "-S", "-B", os.path.join(here, "ctest_run.py")]
    lines = []

    def add(name, filt, names):
        args = runner + [exe, filt] + names
        lines.append(f"add_test({cmake_quote(name)} {' '.join(cmake_quote(a) for a in args)})")
        lines.append(f"set_tests_properties({cmake_quote(name)}{props})")

    for suite, tests in sorted(list_tests(exe).items()):
        names = [f"{suite}.{t}" for t in tests]
        alone = [n for n in names if n in slow]
        rest = [n for n in names if n not in slow]
        for n in alone + rest[:len(rest) == 1]:
            add(n, n, [n])
        if len(rest) > 1:
            add(f"{suite}.*", f"{suite}.*" + (":-" + ":".join(alone) if alone else ""), rest)
    tmp = out + ".tmp"
    with open(tmp, "w") as f:
        f.write("\n".join(lines) + "\n")
    os.replace(tmp, out)


if __name__ == "__main__":
    main()
