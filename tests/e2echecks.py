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


def side_by_side(*strings):
    """Runs each string of series (functions that check, one after the
    other) on a thread of its own and waits for all of them; a series that
    raises fails the test, as it would have failed the script, and its
    string goes on with the next."""
    import threading

    def run(string):
        for one in string:
            try:
                one()
            except Exception as error:  # an exception would end only its thread
                check(False, "%s raised %s: %s" % (getattr(one, "__name__", "a series"), type(error).__name__,
                                                   error))
    threads = [threading.Thread(target=run, args=(string,)) for string in strings]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()


def kept_coming(group, opened, turns, label):
    """Connections that wait half closed hold no place: a program leaves
    them until their time is up, or closes them when their address or their
    number is over its bound.  That a group of them (a HolderGroup) pressed
    all the same is shown by a connection from each address for each turn
    of a series at least."""
    return check(opened >= len(group.sources) * turns,
                 "%s: the %d addresses of kind %s opened %d connections over the %d turns of the series"
                 % (label, len(group.sources), group.kind, opened, turns))
