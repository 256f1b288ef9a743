"""What the checks run by ctest share: the closing report, and the walk over the sources."""

import os


def report(problems, failure, success):
    """Prints each problem, then `failure` (when there are problems) or `success`; the exit code."""
    for p in problems:
        print(p)
    if problems:
        print(failure)
        return 1
    print(success)
    return 0


def source_files(src, endings):
    """The paths of the source files below `src`, in a fixed order."""
    for dirpath, dirnames, filenames in os.walk(src):
        dirnames.sort()
        for name in sorted(filenames):
            if name.endswith(endings):
                yield os.path.join(dirpath, name)
