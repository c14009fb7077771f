"""The checks of the end-to-end scripts: each check prints one line, ok or
FAIL with what was checked, and the script's exit code counts the failures."""

failures = []


def check(condition, what):
    print(("ok    " if condition else "FAIL  ") + what, flush=True)
    if not condition:
        failures.append(what)
    return condition


def finish():
    print("%d failed" % len(failures), flush=True)
    return 1 if failures else 0
