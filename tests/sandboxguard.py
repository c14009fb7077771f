"""The guard of every test script that uses the system's fixed endpoints (the
database port, the core socket under /tmp, the discovery group on eth0,
/web/key): run by hand outside tests/sandbox/sandbox, such a script would
touch this machine's real network and folders, so it refuses to start.

Inside a sandbox M2M_SANDBOX is 1 and /tmp is the sandbox's private tmpfs,
mounted as "sandboxtmp"; the variable alone is no proof, since it may have
been left in an environment outside (the same test as tests/sandbox/sandbox
and tests/sandbox_guard.cpp make)."""
import os
import sys


def tmp_source():
    """The source of the file system mounted last on /tmp, or None."""
    source = None
    try:
        with open("/proc/self/mountinfo") as table:
            for line in table:
                fields = line.split()
                if len(fields) > 4 and fields[4] == "/tmp" and "-" in fields:
                    rest = fields[fields.index("-") + 1:]
                    source = rest[1] if len(rest) > 1 else None
    except OSError:
        return None
    return source


def inside_sandbox():
    return os.environ.get("M2M_SANDBOX") == "1" and tmp_source() == "sandboxtmp"


def require_sandbox(program):
    """Ends the program with 2 unless it runs inside the sandbox."""
    if not inside_sandbox():
        print("%s uses the fixed endpoints and runs only inside the sandbox: "
              "tests/sandbox/sandbox [tests/sandbox/with-standins] python3 %s ..." % (program, program),
              file=sys.stderr)
        sys.exit(2)
