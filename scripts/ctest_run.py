#!/usr/bin/env python3
"""Runs one ctest entry of a GoogleTest program (ctest_groups.py writes the entries) and holds what
ran against the tests the entry was given: the entry passes only when each of them ran to its end.
A test that ends the process early (exit(0) in a test) leaves GoogleTest's premature-exit file
behind, and the tests after it never run; a test that skipped is not reported as passed. The
program runs without the GTEST_* variables of the caller's environment (a filter or shard set for a
run never narrows an entry), and the runner's scratch folder goes however the runner ends.

ctest_run.py EXE FILTER TEST...
  FILTER: the --gtest_filter of the entry; TEST: the full names the entry was given.
Exit status: the program's own when it failed (a signal is raised again: SIGKILL, as the OOM killer
sends, shows in ctest as the program killed); 1 when it ended before
every test given ran to its end, or ran one it was not given; 77 (the entries' SKIP_RETURN_CODE)
when every test ran to its end but some skipped; 0 otherwise.
"""
import json
import os
import shutil
import signal
import subprocess
import sys

SKIPPED = 77
RUN = b"[ RUN      ] "
ENDS = (b"[       OK ] ", b"[  FAILED  ] ", b"[  SKIPPED ] ")


def test_name(line):
    """The test a progress line names: `Suite.Name (3 ms)`, `Suite.Name/1, where GetParam() = 2`."""
    return line[13:].split(b" ")[0].rstrip(b",").decode(errors="replace")


def run(exe, filt, tmp):
    """Runs the program, its output (stdout and stderr in order) passed on as it comes. Returns the
    exit status, the test running when the output ended and the tests that reached their end."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("GTEST_")}
    env["TEST_PREMATURE_EXIT_FILE"] = os.path.join(tmp, "running")
    proc = subprocess.Popen([exe, "--gtest_filter=" + filt, "--gtest_also_run_disabled_tests",
                             "--gtest_output=json:" + os.path.join(tmp, "report.json")],
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env)
    out = sys.stdout.buffer
    fd = proc.stdout.fileno()
    running, ended, rest = None, set(), b""
    while True:
        chunk = os.read(fd, 1 << 16)
        if not chunk:
            break
        out.write(chunk)
        out.flush()
        *lines, rest = (rest + chunk).split(b"\n")
        rest = rest[-4096:]  # a progress line is short; output without line ends is not kept whole
        for line in lines:
            if line.startswith(RUN):
                running = test_name(line)
            elif line.startswith(ENDS):
                name = test_name(line)
                ended.add(name)
                if name == running:
                    running = None
    proc.stdout.close()
    return proc.wait(), running, ended


def janitor(tmp):
    """Removes `tmp` once this runner has ended, however it ends: at its time-out ctest kills the
    runner and every process under it with SIGKILL, and so may the OOM killer. A process outside
    that tree (forked twice, in a session of its own, its output let go) waits for the end of a pipe
    only this runner holds. Returns the runner's end of the pipe, to keep open until the end."""
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            os.setsid()
            if os.fork() == 0:
                os.close(w)
                null = os.open(os.devnull, os.O_RDWR)
                for fd in (0, 1, 2):
                    os.dup2(null, fd)
                while os.read(r, 1):
                    pass
                shutil.rmtree(tmp, ignore_errors=True)
        finally:
            os._exit(0)
    os.close(r)
    os.waitpid(pid, 0)
    return w


def report_of(path):
    """Full test name -> result ("COMPLETED", "SKIPPED", …) of the tests the program ran, or None."""
    try:
        with open(path, encoding="utf-8") as f:
            data = json.load(f)
    except (OSError, ValueError):
        return None
    return {f"{suite['name']}.{t['name']}": t.get("result", "") for suite in data.get("testsuites", [])
            for t in suite.get("testsuite", []) if t.get("status") == "RUN"}


def listed(names, limit=10):
    shown = ", ".join(names[:limit])
    return shown + (f" and {len(names) - limit} more" if len(names) > limit else "")


def main(argv):
    if len(argv) < 3:
        print(__doc__)
        return 2
    exe, filt, *expected = argv
    tmp = os.path.join(os.environ.get("TMPDIR", "/tmp"), f"tw-ctest-{os.getpid()}-{os.urandom(4).hex()}")
    os.mkdir(tmp, 0o700)
    janitor(tmp)  # its pipe stays open until this runner ends
    try:
        status, running, ended = run(exe, filt, tmp)
        early = os.path.exists(os.path.join(tmp, "running"))
        results = report_of(os.path.join(tmp, "report.json"))
    finally:
        for name in ("running", "report.json"):
            try:
                os.unlink(os.path.join(tmp, name))
            except FileNotFoundError:
                pass
        os.rmdir(tmp)

    problems = []
    if early or results is None:
        # No report: what the output shows as ended is all that is known.
        how = f"signal {-status}" if status < 0 else f"status {status}"
        problems.append(f"the test program ended ({how}) before its tests finished"
                        + (f", in {running}" if running else ""))
        finished = ended
    else:
        finished = {n for n, r in results.items() if r in ("COMPLETED", "SKIPPED")}
        extra = sorted(set(results) - set(expected))
        if extra:
            problems.append(f"ran {len(extra)} test(s) this entry was not given (the ctest list is older "
                            f"than the program: build it again): {listed(extra)}")
    missing = [n for n in expected if n not in finished]
    if missing:
        problems.append(f"{len(missing)} of the {len(expected)} test(s) of this entry never ran to their end: "
                        f"{listed(missing)}")
    for p in problems:
        print(f"ctest_run: {p}")
    sys.stdout.flush()
    if status < 0:
        try:
            signal.signal(-status, signal.SIG_DFL)
        except (OSError, ValueError):
            pass  # SIGKILL and SIGSTOP have no handler to reset
        os.kill(os.getpid(), -status)
        return 1
    if status != 0:
        return status if status != SKIPPED else 1
    if problems:
        return 1
    skipped = [n for n in expected if results.get(n) == "SKIPPED"]
    if skipped:
        passed = len(expected) - len(skipped)
        print(f"ctest_run: {len(skipped)} of the {len(expected)} test(s) of this entry skipped, so the entry "
              f"is reported as skipped{f' (the other {passed} passed)' if passed else ''}: {listed(skipped)}")
        return SKIPPED
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
