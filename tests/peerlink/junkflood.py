#!/usr/bin/env python3
"""What a flood of junk costs a plain (--noSSL) runner, measured inside the
sandbox with the stand-ins:

  tests/sandbox/sandbox tests/sandbox/with-standins python3 tests/peerlink/junkflood.py [--seconds 30] [--attaches 20]
                                                                                     [--attached]

4 other addresses hold the runner's 16 places with idle connections, 4
each, and 16 more each send one byte and end their side (a TCP half
close), opening the next connection as soon as the runner has answered and
closed the last: every such connection is a junk datagram, answered with
result 2.  For the given seconds it measures how fast the system log
($M2M_SANDBOX_DIR/syslog, the sandbox's sink) grows and the runner's share of a
core; then the neighbour's first attaches, each on a runner of its own
under the same hosts, and how many were answered at their first try.  Pin
it with the hosts to two cores as the figures in the README were taken:
prefix the command with `taskset -c 0,1`.

A runner that no neighbour attaches to ends after a minute: with
--attached the neighbour attaches first (from 10.77.0.2, whose lines are
all written), so that the flood can be measured over more than a minute,
across the minutes at which each flooding address is written again.
"""
import argparse
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
os.environ.setdefault("M2M_SOURCE_DIR", os.path.dirname(os.path.dirname(HERE)))
sys.path.insert(0, HERE)

import e2e  # noqa: E402
from e2eholders import HolderGroup, cpu_share  # noqa: E402
from e2elib import CONTROLLER, NeighbourHost, check, other_hosts  # noqa: E402
from sandboxguard import require_sandbox  # noqa: E402

SYSLOG = os.path.join(os.environ.get("M2M_SANDBOX_DIR", "/tmp/sandbox"), "syslog")


def hosts():
    addresses = other_hosts(20)
    return [HolderGroup("idle", addresses[:4], per_kind=4), HolderGroup("half-close", addresses[4:])]


def log_size():
    return os.path.getsize(SYSLOG) if os.path.exists(SYSLOG) else 0


def log_lines():
    if not os.path.exists(SYSLOG):
        return 0
    with open(SYSLOG, "rb") as log:
        return sum(1 for _ in log)


def flood(seconds, attached):
    program, port, _ = e2e.start_runner(ssl=False)
    if attached:
        neighbour = NeighbourHost()
        session = neighbour.session(port, tls=False, echo=None, timeout=15)
        attach = neighbour.attach(session)
        check(attach is not None and attach.result == 0, "the neighbour attaches before the flood")
    running = [group.start(e2e.NEIGHBOUR_COMMAND, CONTROLLER, port, False, pause=0) for group in hosts()]
    try:
        # The holders fill the table and the waiters come.
        time.sleep(5)
        size, lines, started = log_size(), log_lines(), time.monotonic()
        share = cpu_share(program.process.pid, seconds)
        # The sink writes in batches, a moment after the socket goes quiet.
        took = time.monotonic() - started
        grown, more = log_size() - size, log_lines() - lines
        with open(SYSLOG, "rb") as log:
            log.seek(size)
            counted = [line for line in log.read().decode(errors="replace").splitlines() if "left out since" in line]
    finally:
        opened = [holders.stop() for holders in running]
        program.stop()
    print("flood of junk over %.0f s: the system log grew %.0f bytes/s (%.0f lines/s), the runner at %.0f %% of a "
          "core; the hosts opened %s connections" % (took, grown / took, more / took, 100 * share, opened))
    print("%d lines counted what was left out%s" % (len(counted), ", the last: " + counted[-1] if counted else ""))


def main():
    require_sandbox("tests/peerlink/junkflood.py")
    parser = argparse.ArgumentParser()
    parser.add_argument("--seconds", type=float, default=30.0)
    parser.add_argument("--attaches", type=int, default=20)
    parser.add_argument("--attached", action="store_true")
    args = parser.parse_args()
    flood(args.seconds, args.attached)
    if args.attaches > 0:
        answered, outcomes = e2e.first_attaches(False, "junk flood", hosts(), args.attaches)
        print("first attaches under the flood: %d of %d answered (%s)" % (answered, args.attaches,
                                                                         "; ".join(outcomes)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
