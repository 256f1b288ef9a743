"""The closing report of the source checks run by ctest."""


def report(problems, failure, success):
    """Prints each problem, then `failure` (when there are problems) or `success`; the exit code."""
    for p in problems:
        print(p)
    if problems:
        print(failure)
        return 1
    print(success)
    return 0
