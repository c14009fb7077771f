#!/usr/bin/env python3
"""Outside the sandbox every program that uses the fixed endpoints refuses to
start, even with M2M_SANDBOX=1 left in its environment: each exits with 2
and says where it runs.  The programs are every test script that uses them,
the demo's part inside the sandbox, and every test binary that CTest runs in
the sandbox (given on the command line).  They run in a network namespace
of their own, with no interface up (and a /tmp of their own), so that one
whose guard failed could reach nothing.

  guards.py SANDBOXED_TEST_BINARY..."""
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.dirname(HERE)
sys.path.insert(0, TESTS)
from e2echecks import check, finish  # noqa: E402

SCRIPTS = [
    ["tests/bench/bench.py", "--quick", "--out", "/dev/null"],
    ["tests/bench/capacity.py", "--rows", "turns-1000", "--out", "/dev/null"],
    ["tests/peerlink/junkflood.py", "--seconds", "1"],
    ["tests/centralrelay/kessa.py", "send", "hello"],
    ["tests/centralrelay/e2e.py", "relay"],
    ["tests/peerhub/e2e.py"],
    ["tests/peerlink/e2e.py", "session"],
    ["tests/client/search_client.py", "send"],
    ["tests/sandbox_check/multicast_link.py"],
]
# Programs of other kinds, with their arguments.
OTHERS = [
    ["bash", "scripts/demo", "--inside"],
    ["bash", "tests/sandbox/standins-selfconnect-check"],
]


def refused(command):
    environment = dict(os.environ, M2M_SANDBOX="1", M2M_SOURCE_DIR=os.path.dirname(TESTS))
    isolation = ["unshare", "--user", "--map-root-user", "--net"]
    if not os.path.dirname(TESTS).startswith("/tmp/"):
        # A /tmp of its own too, unless the project lives there, so that a
        # failed guard leaves nothing behind in this machine's /tmp.
        isolation += ["--mount", "--", "sh", "-c", 'mount -t tmpfs outsidetmp /tmp && exec "$@"', "sh"]
    else:
        isolation.append("--")
    done = subprocess.run(isolation + command,
                          env=environment, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          text=True, timeout=60)
    return done.returncode == 2 and "only inside the sandbox" in done.stderr, done


def main():
    if len(sys.argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    root = os.path.dirname(TESTS)
    commands = [[sys.executable, os.path.join(root, script[0])] + script[1:] for script in SCRIPTS]
    commands += [[other[0], os.path.join(root, other[1])] + other[2:] for other in OTHERS]
    commands += [[binary] for binary in sys.argv[1:]]
    for command in commands:
        ok, done = refused(command)
        name = (" ".join([os.path.relpath(command[1], root)] + command[2:]) if len(command) > 1
                else os.path.basename(command[0]))
        check(ok, "%s outside the sandbox: exit %d, %r" % (name, done.returncode, done.stderr.strip()[-160:]))
    return finish()


if __name__ == "__main__":
    sys.exit(main())
