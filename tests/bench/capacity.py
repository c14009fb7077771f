#!/usr/bin/env python3
"""The capacity of the connection tables of peerlink (over TLS) and of
centralrelay under hosts that hold what they take.

    capacity.py [--programs BUILD] [--rows NAME,...] [--repeat N] [--label TEXT] [--out FILE]

Runs inside the sandbox with the stand-ins, like bench.py (see the README's
bench section for the command).  The programs measured are BUILD/bin's
peerlink and centralrelay (--programs; default M2M_BUILD_DIR), so that the
same harness measures an older build; the hosts, the stand-ins and the
clients are this tree's (M2M_BUILD_DIR).

The hosts are tests/bench/capacityhost on the neighbour host: one event-
driven process that holds what the program gives it for as long as the
limits allow and reopens at once, from addresses of 10.78.0.0/16, which the
neighbour host takes as its own (a local route on its loopback) and the
controller reaches through it.  Every row is measured on a program started
for it, and its hosts start with it:

  turns-N      N addresses, each given a place once (a canned ClientHello,
               let go once answered), then holding with canned ClientHellos
               in the same order, 20 connections always waiting, no new
               address after that
  drip-R       real TLS handshakes whose steps are each completed 1.7 s into
               them (the second flight, then a datagram whose answer is
               never read) from 64 addresses, 20 connections always
               waiting; R addresses never used a second besides, each one
               such connection
  canned-R     canned ClientHellos from 64 addresses, each place held until
               the program closes it, 20 always waiting; R new addresses a
               second besides
  late-datagram  handshakes completed at once and a datagram 1.8 s after
               the place, whose long answer is never read: held as long as
               the limits allow a connection that delivers in time (the
               host cannot see the program close such a connection, whose
               answer never reaches it: the places given a second tell how
               fast they come free; peerlink only)
  turn-60      canned ClientHellos from 60 addresses that all hold or wait
               (16 placed, 44 waiting), no new address: a neighbour given a
               place a moment ago asks again and again for 30 s (its
               answers a second), then first attaches from addresses never
               seen (peerlink only)

Against each row: peerlink, 20 first attaches, each from an address of the
neighbour host never seen, one after the other, answered within 6 s (the
runner serves one neighbour, attached before the hosts start so that it
does not end for want of one: an attach from another address is answered,
whatever its result, once it has its place); the relay, 12 clients with a
verified certificate, each from an address never served, served within 5 s.

Reported for each row: the answers, the program's CPU (a share of one core)
and the bytes a second of its log lines over the series, and the hosts'
achieved rates over the same time: connections opened, new addresses given
a place and places freed (answered connections that the program closed),
each a second, with the hosts' own
CPU and their lateness (the most any timed step came late): hosts at a
fraction of a core and on time are not what limits the figures.
"""
import argparse
import json
import os
import random
import signal
import socket
import ssl
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.dirname(HERE)
sys.path.insert(0, TESTS)
sys.path.insert(0, os.path.join(TESTS, "peerlink"))
sys.path.insert(0, os.path.join(TESTS, "centralrelay"))
from sandboxguard import require_sandbox  # noqa: E402

PARSER = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
PARSER.add_argument("--programs", default=os.environ.get("M2M_BUILD_DIR", "build"),
                    help="the build whose bin/ holds the peerlink and centralrelay measured")
PARSER.add_argument("--rows", default="all", help="comma-separated rows (see the head of this file), or all")
PARSER.add_argument("--targets", default="peerlink,relay", help="peerlink, relay or both")
PARSER.add_argument("--repeat", type=int, default=1, help="times each row is measured")
PARSER.add_argument("--label", default="", help="names the programs measured in the table (a commit)")
PARSER.add_argument("--out", help="the table also goes there, and its rows as JSON lines to OUT.json")
PARSER.add_argument("--compare", nargs=2, metavar=("BEFORE.json", "AFTER.json"),
                    help="measure nothing: one table of two runs' rows side by side (runs anywhere)")

import e2elib  # noqa: E402  (peerlink's end-to-end helpers)
import kessa  # noqa: E402  (the relay's clients and central)
import peer_client  # noqa: E402

CONTROLLER = e2elib.CONTROLLER
NEIGHBOUR = e2elib.NEIGHBOUR
NEIGHBOUR_COMMAND = os.path.join(e2elib.SOURCE, "tests", "sandbox", "neighbour")
HOST = os.path.join(os.path.abspath(e2elib.BUILD), "bin", "capacityhost")
# The hosts' addresses: the pool that holds, the newcomers (each used once
# in a row) and the neighbour's fresh addresses.
PREFIX = "10.78.0.0/16"
POOL = "10.78.0.1"
NEWCOMERS = "10.78.32.1"
NEWCOMER_COUNT = 6000
PROBES = 250  # third octet of the neighbour's fresh addresses
# Longer than a step may take: hosts that have held the places for a while.
HELD_FOR = 2.5
ATTACH_LIMIT = 6.0  # as the end-to-end tests of peerlink allow
ECHO_LIMIT = 5.0    # as those of the relay allow
PEERLINK_TRIES = 20
RELAY_TRIES = 12
# The relay of the seed installation.
RELAY_ARGUMENTS = ("--id", "21")

DRIP_RATES = (2, 4, 6, 8, 12)
# The relay takes no datagram, and only peerlink's neighbour asks again.
PEERLINK_ONLY = ("late-datagram", "turn-60")
CANNED_RATES = (4, 8, 10, 12, 16)


def drip_row(rate):
    return ("dripped handshakes (1.7 s a step, the answer never read), %g new addresses a second" % rate,
            ["--pool", "%s/64" % POOL, "--sweep", "--kind", "drip", "--waiting", "20", "--drip", "1700,1700"]
            + newcomers(rate))


def canned_row(rate):
    return ("canned ClientHellos, each place held until stale, 20 waiting, %g new addresses a second" % rate,
            ["--pool", "%s/64" % POOL, "--sweep", "--kind", "canned", "--waiting", "20"] + newcomers(rate))


def late_row(rate):
    return ("handshakes completed at once, a datagram 1.8 s after the place whose 64,000-character answer is never "
            "read, 20 waiting, %g new addresses a second" % rate,
            ["--pool", "%s/64" % POOL, "--sweep", "--kind", "drip", "--waiting", "20", "--drip", "0,1800",
             "--datagram-size", "64000"] + newcomers(rate))


def rows():
    """The rows of a whole run: name -> (what the hosts do, capacityhost's
    options)."""
    table = {}
    for count in (1100, 1000):
        table["turns-%d" % count] = (
            "%d addresses each given a place once, then holding with canned ClientHellos, no new address" % count,
            ["--pool", "%s/%d" % (POOL, count), "--sweep", "--kind", "canned", "--waiting", "20"])
    for rate in DRIP_RATES:
        table["drip-%g" % rate] = drip_row(rate)
    for rate in CANNED_RATES + (8.4,):
        table["canned-%g" % rate] = canned_row(rate)
    table["late-datagram"] = late_row(0)
    table["turn-60"] = ("60 addresses holding and waiting with canned ClientHellos, no new address",
                        ["--pool", "%s/60" % POOL, "--sweep", "--kind", "canned", "--waiting", "44"])
    return table


def row(name):
    """A row by its name: one of rows(), or drip-R, canned-R and late-R
    (late-datagram's hosts with R new addresses a second) for any rate R,
    to look closer where the answers drop."""
    kind, _, rate = name.partition("-")
    makers = {"drip": drip_row, "canned": canned_row, "late": late_row}
    if name not in rows() and kind in makers:
        try:
            return makers[kind](float(rate))
        except ValueError:
            pass
    return rows().get(name)


def newcomers(rate):
    return ["--new-rate", str(rate), "--new-pool", "%s/%d" % (NEWCOMERS, NEWCOMER_COUNT)] if rate > 0 else []


def fresh_addresses():
    """The neighbour's addresses never seen by the program of a row."""
    for third in range(PROBES, 255):
        for last in range(1, 255):
            yield "10.78.%d.%d" % (third, last)


def route_prefix():
    """The hosts' prefix: local to the neighbour host (any address of it can
    be bound there without being added one by one) and routed to it from
    the controller.  Inside the sandbox only."""
    for command, where in ((["ip", "route", "replace", "local", PREFIX, "dev", "lo"], "neighbour"),
                           (["ip", "route", "replace", PREFIX, "via", NEIGHBOUR, "dev", "eth0"], "controller")):
        subprocess.run(([NEIGHBOUR_COMMAND] if where == "neighbour" else []) + command, check=True)


def cpu_seconds(pid):
    try:
        with open("/proc/%d/stat" % pid) as stat:
            fields = stat.read().rsplit(")", 1)[1].split()
    except OSError:
        return None
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class Hosts:
    """capacityhost on the neighbour host against a port."""

    def __init__(self, port, options):
        self.process = subprocess.Popen([NEIGHBOUR_COMMAND, HOST, "--to", CONTROLLER, "--port", str(port)] + options,
                                        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, text=True)
        self.sweep = self._line("holding")

    def _line(self, word):
        line = self.process.stdout.readline()
        if not line.startswith(word + " "):
            raise RuntimeError("capacityhost said %r instead of %s" % (line, word))
        return json.loads(line[len(word) + 1:])

    def counters(self):
        self.process.send_signal(signal.SIGUSR1)
        return self._line("counters")

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        counters = self._line("counters")
        self.process.wait(10)
        return counters


def wait_for_port(port, seconds=15.0):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        with socket.socket() as probe:
            if probe.connect_ex((CONTROLLER, port)) == 0:
                return True
        time.sleep(0.05)
    return False


# ---- peerlink ----------------------------------------------------------------

def start_runner(programs):
    port = e2elib.free_port()
    runner_id = e2elib.insert_runner(port, True, True)
    program = e2elib.Program(os.path.join(programs, "bin", "peerlink"), "--listen-for-attach-on-port", str(port),
                             "--id", str(runner_id), "--first-run")
    if not program.status_line().startswith("0,") or not wait_for_port(port):
        program.stop()
        raise RuntimeError("the runner did not start: %r" % program.output()[:5])
    return program, port


def attach_from(port, address, function="attach"):
    """On the neighbour host: a first request from the address: (answered
    within the limit, seconds from its connect, what came)."""
    session = peer_client.PeerSession(CONTROLLER, port, tls=True, timeout=ATTACH_LIMIT + 1,
                                      framing={"source": address})
    started = time.monotonic()
    try:
        if function == "attach":
            exchange = session.attach("m2muser", "m2mpass", ipaddress=NEIGHBOUR)
        else:
            exchange = session.getstatus({12: []})
    except (OSError, ssl.SSLError) as error:
        return False, time.monotonic() - started, "failed: %s" % error
    answered = exchange.response is not None and exchange.elapsed < ATTACH_LIMIT
    return answered, exchange.elapsed, "result %s" % exchange.result if exchange.response else exchange.end


def between():
    """The pause between two tries of a series: at random over a step's
    limit, since places held until stale come free together, every 2 s, and
    a try that always came just after them would see the shortest line."""
    time.sleep(random.uniform(0.2, 2.2))


def peerlink_series(neighbour, port, addresses, count=PEERLINK_TRIES):
    answered, outcomes = 0, []
    for _ in range(count):
        ok, seconds, what = neighbour.run(attach_from, port, next(addresses))
        answered += ok
        outcomes.append("%.2f s%s" % (seconds, "" if ok else " (%s)" % what))
        between()
    return answered, count, outcomes


def asked_again(neighbour, port, address, seconds=30.0):
    """The neighbour, given a place a moment ago, asks again at once each
    time, for seconds: its answers a second and the longest gap between
    two (from the start for the first)."""
    started = last = time.monotonic()
    answers, gaps = 0, []
    while time.monotonic() - started < seconds:
        ok, _, _ = neighbour.run(attach_from, port, address, "getstatus")
        if ok:
            now = time.monotonic()
            answers += 1
            gaps.append(now - last)
            last = now
        else:
            time.sleep(0.05)
    gaps.append(time.monotonic() - last)
    return answers / (time.monotonic() - started), max(gaps)


# ---- the relay ----------------------------------------------------------------

def start_relay(programs):
    central = kessa.Central("echo")
    relay = e2elib.Program(os.path.join(programs, "bin", "centralrelay"), *RELAY_ARGUMENTS)
    # The status line may follow a warning about the seed's options.
    if not wait_for_port(kessa.KESSA_PORT) or not any(line.startswith("0,") for line in relay.output()):
        relay.stop()
        central.stop()
        raise RuntimeError("the relay did not start: %r" % relay.output()[:5])
    return relay, central


def client_from(address):
    """On the neighbour host: a valid client from the address, its echo:
    (served within the limit, seconds from its connect)."""
    data = ("client %s %f" % (address, time.monotonic())).encode()
    served, took = kessa.echo_from(address, CONTROLLER, data, ECHO_LIMIT)
    return served and took < ECHO_LIMIT, took


def relay_series(neighbour, addresses, count=RELAY_TRIES):
    served, outcomes = 0, []
    for _ in range(count):
        ok, seconds = neighbour.run(client_from, next(addresses))
        served += ok
        outcomes.append("%.2f s%s" % (seconds, "" if ok else " (not served)"))
        between()
    return served, count, outcomes


# ---- the rows -----------------------------------------------------------------

def rates(before, after, seconds):
    def rate(name):
        return (after[name] - before[name]) / seconds
    return {"connections": rate("opened"), "new_placed": rate("newcomers_placed"), "freed": rate("freed"),
            "placed": rate("placed"),
            "host_cpu": rate("cpu"), "late_most_ms": after["late_most_ms"], "late": after["late"] - before["late"],
            "timers": after["timers"] - before["timers"], "refused": rate("refused"),
            "newcomers": rate("newcomers")}


def measure(target, name, programs):
    what, options = row(name)
    neighbour = e2elib.NeighbourHost()
    addresses = fresh_addresses()
    result = {"target": target, "row": name, "hosts": what}
    if target == "peerlink":
        program, port = start_runner(programs)
        first = neighbour.run(attach_from, port, NEIGHBOUR)
        result["neighbour_attached"] = first[0]
        pid = program.process.pid
    else:
        program, central = start_relay(programs)
        port = kessa.KESSA_PORT
        pid = program.process.pid
    hosts = None
    try:
        hosts = Hosts(port, options)
        result["sweep"] = hosts.sweep
        time.sleep(HELD_FOR)
        before, cpu_before, started = hosts.counters(), cpu_seconds(pid), time.monotonic()
        logged_before = logged_bytes(program)
        if target == "peerlink" and name == "turn-60":
            per_second, longest = asked_again(neighbour, port, next(addresses))
            result["asked_again"] = {"answers_per_second": per_second, "longest_gap": longest}
        if target == "peerlink":
            answered, count, outcomes = peerlink_series(neighbour, port, addresses)
        else:
            answered, count, outcomes = relay_series(neighbour, addresses)
        after, cpu_after, seconds = hosts.stop(), cpu_seconds(pid), time.monotonic() - started
        hosts = None
        result.update(answered=answered, of=count, outcomes=outcomes, seconds=seconds,
                      program_cpu=(cpu_after - cpu_before) / seconds if cpu_after is not None else None,
                      log_bytes_per_second=(logged_bytes(program) - logged_before) / seconds,
                      hosts_rates=rates(before, after, after["at"] - before["at"]))
    finally:
        if hosts is not None:
            hosts.process.kill()
            hosts.process.wait()
        program.stop()
        if target == "relay":
            central.stop()
        if os.environ.get("CAPACITY_LOG"):
            with open(os.environ["CAPACITY_LOG"], "a") as log:
                log.write("\n".join(["== %s %s" % (target, name)] + program.output()) + "\n")
    return result


def logged_bytes(program):
    """The bytes of the log lines the program has written so far (its
    standard output, which carries what it writes to the system log)."""
    return sum(len(line) + 1 for line in program.output())


def table_line(result, label):
    r = result["hosts_rates"]
    answered = "%d of %d" % (result["answered"], result["of"])
    if "asked_again" in result:
        again = result["asked_again"]
        answered += "; given a place a moment ago: %.2f answers/s, longest gap %.1f s" % (
            again["answers_per_second"], again["longest_gap"])
    sweep = result.get("sweep", {})
    if sweep.get("swept"):
        answered += "; swept %d addresses in %.1f s" % (sweep["swept"], sweep["sweep_seconds"])
    cpu = "%.1f %%" % (100 * result["program_cpu"]) if result["program_cpu"] is not None else "?"
    logged = "%.0f" % result["log_bytes_per_second"] if "log_bytes_per_second" in result else "?"
    return ("| %s | %s | %s | %s | %s | %s | %.0f | %.1f | %.1f (%.1f) | %.0f %% | %.0f ms |"
            % (label, result["target"], result["row"], answered, cpu, logged, r["connections"], r["new_placed"],
               r["freed"], r["placed"], 100 * r["host_cpu"], r["late_most_ms"]))


HEADER = ("| programs | target | row | answered | program CPU | program's log, bytes/s | hosts: connections/s "
          "| new addresses placed/s | places freed/s (given) | hosts' CPU | hosts' latest step |\n"
          "|---|---|---|---|---|---|---|---|---|---|---|")


def compared(before_file, after_file):
    """The rows of two runs side by side: for each, every measurement of the
    row (a series each), before and after."""
    runs = []
    for name in (before_file, after_file):
        with open(name) as lines:
            runs.append([json.loads(line) for line in lines if line.strip()])
    order = []
    for result in runs[0] + runs[1]:
        if (result["target"], result["row"]) not in order:
            order.append((result["target"], result["row"]))
    labels = [run[0]["label"] if run else "?" for run in runs]

    def cell(results, key):
        return ", ".join(key(result) for result in results) or "-"

    def answered(result):
        text = "%d/%d" % (result["answered"], result["of"])
        if "asked_again" in result:
            text += " (again: %.2f/s, gap %.1f s)" % (result["asked_again"]["answers_per_second"],
                                                      result["asked_again"]["longest_gap"])
        return text

    out = [
           "| target | row | answered, %s | answered, %s | program CPU, %s | program CPU, %s | places freed/s "
           "(given), %s | places freed/s (given), %s | new addresses placed/s, %s | new addresses placed/s, %s | "
           "hosts' CPU and latest step, both |" % (labels[0], labels[1], labels[0], labels[1], labels[0], labels[1],
                                                    labels[0], labels[1]),
           "|---|---|---|---|---|---|---|---|---|---|---|"]
    for target, row in order:
        sides = [[r for r in run if (r["target"], r["row"]) == (target, row)] for run in runs]
        both = sides[0] + sides[1]
        out.append("| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |" % (
            target, row, cell(sides[0], answered), cell(sides[1], answered),
            cell(sides[0], lambda r: "%.1f %%" % (100 * r["program_cpu"])),
            cell(sides[1], lambda r: "%.1f %%" % (100 * r["program_cpu"])),
            cell(sides[0], lambda r: "%.1f (%s)" % (r["hosts_rates"]["freed"], "%.1f" % r["hosts_rates"]["placed"]
                                                    if "placed" in r["hosts_rates"] else "-")),
            cell(sides[1], lambda r: "%.1f (%s)" % (r["hosts_rates"]["freed"], "%.1f" % r["hosts_rates"]["placed"]
                                                    if "placed" in r["hosts_rates"] else "-")),
            cell(sides[0], lambda r: "%.1f" % r["hosts_rates"]["new_placed"]),
            cell(sides[1], lambda r: "%.1f" % r["hosts_rates"]["new_placed"]),
            "%.0f %% at most, %.0f ms" % (max(100 * r["hosts_rates"]["host_cpu"] for r in both),
                                          max(r["hosts_rates"]["late_most_ms"] for r in both))))
    return "\n".join(out)


def main():
    args = PARSER.parse_args()
    if args.compare:
        print(compared(*args.compare))
        return
    require_sandbox("tests/bench/capacity.py")
    programs = os.path.abspath(args.programs)
    names = list(rows()) if args.rows == "all" else args.rows.split(",")
    unknown = [name for name in names if row(name) is None]
    if unknown:
        PARSER.error("unknown rows: %s" % ", ".join(unknown))
    route_prefix()
    label = args.label or programs
    lines, results = [HEADER], []
    print(HEADER, flush=True)
    for target in args.targets.split(","):
        for name in names:
            if target == "relay" and (name in PEERLINK_ONLY or name.startswith("late-")):
                continue
            for _ in range(args.repeat):
                result = measure(target, name, programs)
                results.append(result)
                lines.append(table_line(result, label))
                print(lines[-1], flush=True)
                print("    %s" % "; ".join(result["outcomes"]), file=sys.stderr, flush=True)
    cpus = sorted(os.sched_getaffinity(0))
    lines.append("\nCPUs: %s of %d." % (",".join(map(str, cpus)), os.cpu_count()))
    if args.out:
        with open(args.out, "w") as out:
            out.write("\n".join(lines) + "\n")
        with open(args.out + ".json", "w") as out:
            for result in results:
                out.write(json.dumps(dict(result, label=label)) + "\n")
    print(lines[-1])


if __name__ == "__main__":
    main()
