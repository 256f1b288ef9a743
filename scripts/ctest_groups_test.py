#!/usr/bin/env python3
"""Builds a scratch GoogleTest program, lists its ctest entries with ctest_groups.py (a GTEST_FILTER
set in the environment) and runs them with ctest (a filter and a shard set in its environment): a
suite whose test ends the process early fails, one whose test skips is reported skipped, a slow test
of the cost file runs as its own entry, every suite is listed and run whole despite the filter and
the shard, a program killed by SIGKILL shows as killed, and an entry ended at its time-out leaves no
scratch folder of the runner behind.

Usage: ctest_groups_test.py CXX CTEST GTEST_INCLUDES GTEST_LIB GTEST_MAIN_LIB
  GTEST_INCLUDES: include folders joined by ';'.
Exit status 0 when ctest reports each entry as expected, 1 otherwise.
"""
import os
import re
import select
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))

SCRATCH = r"""#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>

TEST(Early, PassesFirst) { SUCCEED(); }
TEST(Early, EndsTheProcess) { std::exit(0); }
TEST(Early, FailsAfter) { ADD_FAILURE() << "the test after the early end"; }
TEST(Skips, Passes) { SUCCEED(); }
TEST(Skips, SkipsItself) { GTEST_SKIP() << "no rights for this"; }
TEST(Fine, One) { SUCCEED(); }
TEST(Fine, Two) { EXPECT_STREQ(std::getenv("SCRATCH_TWO"), "2"); }
TEST(Fine, Slow) { SUCCEED(); }
TEST(Quits, Underway) { ::_exit(0); }
TEST(Killed, BySignal) { std::raise(SIGKILL); }
TEST(Hangs, Forever) {
  for (;;) ::pause();
}
"""

# Entry -> the status ctest shows, and a text its output must hold.
EXPECTED = {
    "Early.*": ("Failed", "never ran to their end: Early.EndsTheProcess, Early.FailsAfter"),
    "Skips.*": ("Skipped", "reported as skipped (the other 1 passed): Skips.SkipsItself"),
    "Fine.*": ("Passed", ""),
    "Fine.Slow": ("Passed", ""),
    "Quits.Underway": ("Failed", "before its tests finished, in Quits.Underway"),
    "Killed.BySignal": ("Subprocess killed", "ended (signal 9) before its tests finished, in Killed.BySignal"),
    "Hangs.Forever": ("Timeout", ""),
}
# The status ctest shows, its asterisks left out: "Passed", "Failed", "Subprocess killed Exception:".
LINE = re.compile(r"Test\s+#\d+: (\S+) \.+\s*(.*?)\s+[\d.]+ sec")


def main(argv):
    if len(argv) != 5:
        print(__doc__)
        return 2
    cxx, ctest, includes, gtest, gtest_main = argv
    with tempfile.TemporaryDirectory(prefix="tw-ctest-groups-") as tmp:
        src, exe = os.path.join(tmp, "scratch.cpp"), os.path.join(tmp, "scratch")
        with open(src, "w") as f:
            f.write(SCRATCH)
        with open(os.path.join(tmp, "costs.txt"), "w") as f:
            f.write("Fine.Slow 1 30\n")
        built = subprocess.run([cxx, "-std=c++17", "-O0", "-g0", src, "-o", exe] +
                               [f"-I{d}" for d in includes.split(";") if d] + [gtest_main, gtest, "-pthread"],
                               capture_output=True, text=True)
        if built.returncode != 0:
            print(f"the scratch program does not build:\n{built.stderr}")
            return 1
        env = dict(os.environ, GTEST_FILTER="Fine.*")
        listed = subprocess.run([sys.executable, "-B", os.path.join(HERE, "ctest_groups.py"), exe,
                                 os.path.join(tmp, "groups.cmake"), os.path.join(tmp, "costs.txt"), tmp,
                                 "SCRATCH_ONE=1", "SCRATCH_TWO=2"], capture_output=True, text=True, env=env)
        if listed.returncode != 0:
            print(f"ctest_groups.py failed:\n{listed.stdout}{listed.stderr}")
            return 1
        with open(os.path.join(tmp, "CTestTestfile.cmake"), "w") as f:
            f.write('include("groups.cmake")\nset_tests_properties(Hangs.Forever PROPERTIES TIMEOUT 3)\n')
        runner_tmp = os.path.join(tmp, "tmp")
        os.mkdir(runner_tmp)
        # The runners' helpers that remove their scratch folders keep what they inherited: the end of
        # this pipe comes once the last of them has ended.
        done_r, done_w = os.pipe()
        os.set_inheritable(done_w, True)
        run = subprocess.run([ctest, "--output-on-failure", "-V"], cwd=tmp, capture_output=True, text=True,
                             pass_fds=(done_w,),
                             env=dict(os.environ, ASAN_OPTIONS="detect_leaks=0", TMPDIR=runner_tmp,
                                      GTEST_FILTER="Fine.One", GTEST_TOTAL_SHARDS="2", GTEST_SHARD_INDEX="1"))
        os.close(done_w)
        # A guard against a hang, not a timed check: the helpers end as their runners do.
        ended = select.select([done_r], [], [], 120)[0] and not os.read(done_r, 1)
        os.close(done_r)
        left = sorted(os.listdir(runner_tmp))
    out = run.stdout + run.stderr
    shown = {}
    for line in out.splitlines():
        m = LINE.search(line)
        if m:
            shown[m.group(1)] = " ".join(m.group(2).replace("*", " ").split())
    problems = [f"ctest lists {name}, which it should not" for name in sorted(set(shown) - set(EXPECTED))]
    for name, (status, text) in EXPECTED.items():
        if name not in shown:
            problems.append(f"ctest does not list {name}")
        elif shown[name] != status and not shown[name].startswith(status + " "):
            problems.append(f"{name}: ctest says {shown[name]}, not {status}")
        if text and text not in out:
            problems.append(f"{name}: the output does not say \"{text}\"")
    if not ended:
        problems.append("a runner's helper was still there two minutes after ctest ended")
    if left:
        problems.append(f"the runners left in TMPDIR: {', '.join(left)}")
    if problems:
        print(out)
        print("\n".join(problems))
        return 1
    print(f"ctest reports each of the {len(EXPECTED)} scratch entries as expected")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
