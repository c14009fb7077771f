#!/usr/bin/env python3
"""What a search, a session request and a relayed byte cost, against the floor.

    bench.py [--quick] --out FILE

Runs inside the sandbox with the stand-ins (scripts/bench starts it there,
and CTest runs the quick form).  Every program runs as the system runs it,
from <build>/bin, and every measuring end is tests/bench/benchprobe, the same
client for a program and for its floor:

  peerhub       search request to search response, from the neighbour host,
                over the searches that its runner budget allows (one budget,
                spread over several sender addresses of the neighbour host);
                floor: benchprobe's UDP responder on the controller, the same
                datagrams on the same group, which before each response makes
                the search's own exchanges: peerhub's two statements (their
                form, types and row counts checked against the stand-in's log
                of peerhub's searches) and the core stand-in's start of a
                runner record of tests/bench/benchrunner, answered at its
                status line.  benchrunner is a minimal program linked against
                peerlink's shared libraries that prints a status line.
  peerlink      the start of peerlink, from its fork and exec to the end of
                its status line; floor: the same for benchrunner.
                A getstatus of one object after attach, plain and TLS, one
                connection per request from the neighbour host; floor: the
                database and core-service exchanges that one getstatus makes
                (counted in the stand-ins' logs during the run), made by a
                bare client on loopback, plus one connection per request to a
                bare responder: benchprobe's for plain, "openssl s_server"
                with the runner's own key for TLS.  The same getstatus
                while another host holds 100 idle connections to the port
                (tests/e2eholders.py), and while 32 other addresses churn
                (one idle connection each, opened again the moment the
                runner closes it: twice the runner's places), and while 16
                other addresses trickle (one connection each that sends a
                byte every 1.5 s, opened again at once: the runner's
                places), and, over TLS, while 16 other addresses complete
                a TLS handshake on every connection (one each, closed and
                opened again 1.5 s after its handshake, before it goes
                stale, and at once when the runner closes it), against the
                unattacked getstatus.
                A first attach over TLS, each on a runner of its own
                started from a first run's record, while the same 16
                addresses hold its places and have refreshed them, and
                while 4 other addresses hold them with 4 connections each
                that send a ClientHello made once for all (no cryptography
                on their side), closed and opened again every 1.8 s, and
                16 more keep a connection each waiting (one byte and a half
                close), against the same first attach unattacked.  Each
                runner is started when it is measured: one that waited for
                another's measures would reach its limit for a valid
                attach.
                And a push: the core service's CHANGESTATUS call to the
                changestatus connection's end at the neighbour, each after a
                pause; floor: the same work by bare ends one after the other,
                after the same pause and measured whole: the call answered by
                a bare server, the exchanges the push makes, one connection
                with one write from the controller to the same listener.
  centralrelay  100 MiB sent through the relay to an echo central and back,
                in MiB/s; floors: the same copy over direct TCP to the same
                central, and over direct TLS 1.2 to an echo server with the
                relay's key and CA; and connect to first relayed byte, against
                the same first byte from the direct TLS echo server.

Memory: PSS and private dirty memory from /proc/PID/smaps_rollup of each
program idle (started, nothing served), after its first piece of work (which
fills caches and the heap once) and after its run; growth after the first
piece is what the table reports.

The table goes to standard output and to FILE; the run fails when a number
is missing or not sane, never on a time.  --quick makes a smoke run of 30 to
45 seconds of measuring.
"""
import argparse
import json
import os
import re
import shutil
import signal
import socket
import sqlite3
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from e2eholders import program_connections  # noqa: E402
from sandboxguard import require_sandbox  # noqa: E402

BUILD = os.path.abspath(os.environ.get("M2M_BUILD_DIR", "build"))
SOURCE = os.path.abspath(os.environ.get("M2M_SOURCE_DIR", "."))
BIN = os.path.join(BUILD, "bin")
PROBE = os.path.join(BIN, "benchprobe")
NEIGHBOUR = os.path.join(SOURCE, "tests", "sandbox", "neighbour")
PEER_CLIENT = os.path.join(SOURCE, "tests", "client", "peer_client.py")
HOLDERS = os.path.join(SOURCE, "tests", "e2eholders.py")
WORK = "/tmp/bench"
DATABASE = "/tmp/standin/orvl.db"
DATABASE_LOG = "/tmp/standin/dbmanager.log"
CORE_LOG = "/tmp/standin/core.log"
CORE_REQUESTS = "/tmp/standin/core-requests.log"
KEYS = "/web/key"
CONTROLLER = "10.77.0.1"

# The runner budget of peerhub: at most 4 runners per sender and 16 in all
# within a minute.  The full run spends one whole budget from four senders.
BUDGET_SENDERS = ["10.77.0.2", "10.77.0.3", "10.77.0.4", "10.77.0.5"]
PER_SENDER = 4
# The sender whose searches start the runners that the getstatus rows measure.
SESSION_SENDER = "10.77.0.6"
# Another host that holds a runner's port with idle connections meanwhile.
HOLDING_HOST = "10.77.0.7"
HELD_CONNECTIONS = 100
# Addresses that churn: one idle connection each, opened again at once.
CHURNING_HOSTS = ["10.77.0.%d" % n for n in range(40, 72)]
# Addresses that trickle: one connection each that sends a byte every 1.5 s
# (over TLS of a ClientHello, which it never completes; without, of a
# datagram), opened again at once: as many as the runner has places.
TRICKLING_HOSTS = ["10.77.0.%d" % n for n in range(80, 96)]
TRICKLE_EVERY = 1.5
# Addresses that complete a TLS handshake on every connection: one
# connection each, closed and opened again by its host 1.5 s after its
# handshake (before it goes stale) and at once when the runner closes it.
HANDSHAKING_HOSTS = ["10.77.0.%d" % n for n in range(100, 116)]
REFRESH_EVERY = 1.5
# Addresses that hold a runner's places without computing anything: 4
# connections each, each sending one ClientHello made once for all, whose
# answer completes its first step, closed and opened again every 1.8 s
# (before its next step goes stale) and at once when the runner closes it;
# and addresses that keep a connection each waiting for a place: one byte
# and a half close, opened again once the runner closes it.
CANNED_HOSTS = ["10.77.0.%d" % n for n in range(120, 124)]
CANNED_EVERY = 1.8
WAITING_HOSTS = ["10.77.0.%d" % n for n in range(124, 140)]
# A first attach is measured on a runner of its own, started as the core
# service starts one from its record, once the hosts hold its places and
# have refreshed them (longer than a step may take).
FIRST_ATTACH_HELD = 2.5
# A runner's places.
PLACES = 16
# A first attach that the runner closes unanswered is tried again on a
# runner of its own, at most this many tries for each sample: how many were
# closed is a figure of the row's note, not a failure of the bench.
FIRST_ATTACH_TRIES = 3
# The seed's dimmer, a complex object, with its two element children by name.
STATUS_OBJECT = {"id": 12, "items": [{"name": "POWER"}, {"name": "LEVEL"}]}

CENTRAL_PORT = 45300  # the seed central's bridge_port
KESSA_PORT = 45301    # the seed central's kessa_port
TLS_ECHO_PORT = 45310
ANSWER_PORT = 45321
S_SERVER_PORT = 45320
PUSH_PORT = 47000     # the neighbour's push listeners: plain, TLS, the floor's
NEIGHBOUR_ADDRESS = "10.77.0.2"
# Between pushes, longer than one takes, so that they do not overlap: a
# push's first TLS handshake with its access check and value read comes near
# 50 ms in the sanitizer build.  A machine on which the first push of a
# runner takes longer gets three times that (see push_pause_ms); a push that
# still begins before the one before it has ended is counted in the notes.
PUSH_PAUSE_MS = 100
CHOSEN_PORTS_FROM = 50000  # every fixed port above lies below it
MIB = 1024 * 1024


class Sizes:
    def __init__(self, quick):
        self.searches = 4 if quick else PER_SENDER * len(BUDGET_SENDERS)
        self.search_senders = BUDGET_SENDERS[:1] if quick else BUDGET_SENDERS
        self.search_floor = 16 if quick else 200
        # Each of these starts a process, which the bench stops after.
        self.search_starts = 4 if quick else 50
        self.starts = 5 if quick else 50
        self.requests = 20 if quick else 1000
        self.pushes = 5 if quick else 100
        # Each first attach starts a runner of its own.
        self.first_attaches = 1 if quick else 10
        self.copy_bytes = (4 if quick else 100) * MIB
        self.first_bytes = 1 if quick else 10
        # Each sample of the relay waits out its pause of a second after the
        # one before: the smoke run spends none on warming up.
        self.first_byte_warmup = 0 if quick else 1


# ---- processes ------------------------------------------------------------------

def run(command, timeout=600):
    out = subprocess.run(command, capture_output=True, text=True, timeout=timeout)
    if out.returncode != 0:
        raise RuntimeError("%s failed (%d): %s%s" % (" ".join(command), out.returncode, out.stdout, out.stderr))
    return out.stdout


def on_neighbour(*command, timeout=600):
    return run([NEIGHBOUR] + list(command), timeout=timeout)


def samples_of(text):
    return [float(line.split()[0]) for line in text.split("\n") if line.strip()]


class Server:
    """A process whose standard output goes to a file under WORK."""

    def __init__(self, name, command, cwd=None):
        self.name = name
        self.path = os.path.join(WORK, name + ".out")
        self.output = open(self.path, "w")
        self.process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=self.output,
                                        stderr=subprocess.STDOUT, cwd=cwd)

    @property
    def pid(self):
        return self.process.pid

    def text(self):
        with open(self.path, errors="replace") as output:
            return output.read()

    def wait_for(self, pattern, count=1, seconds=20):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if len(re.findall(pattern, self.text(), re.M)) >= count:
                return
            if self.process.poll() is not None:
                raise RuntimeError("%s ended (%s): %s" % (self.name, self.process.returncode, self.text()))
            time.sleep(0.01)
        raise RuntimeError("%s: no %r within %d s: %s" % (self.name, pattern, seconds, self.text()[-2000:]))

    def finish(self, seconds=20):
        """Waits for a process that ends by itself, then stops it."""
        try:
            self.process.wait(timeout=seconds)
        except subprocess.TimeoutExpired:
            pass
        self.stop()

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.output.close()


def listening(port, seconds=10):
    """Waits until a socket of this network namespace listens on the TCP port."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        with open("/proc/net/tcp") as table:
            for line in table.readlines()[1:]:
                fields = line.split()
                if fields[1].endswith(":%04X" % port) and fields[3] == "0A":
                    return
        time.sleep(0.01)
    raise RuntimeError("nothing listens on port %d" % port)


def memory(pid):
    """(PSS, private dirty) in KiB."""
    values = {}
    with open("/proc/%d/smaps_rollup" % pid) as rollup:
        for line in rollup:
            name, _, rest = line.partition(":")
            if name in ("Pss", "Private_Dirty"):
                values[name] = int(rest.split()[0])
    return values["Pss"], values["Private_Dirty"]


def log_lines(path):
    try:
        with open(path, errors="replace") as log:
            return log.read().split("\n")[:-1]
    except FileNotFoundError:
        return []


# ---- figures --------------------------------------------------------------------

def p95(samples):
    """The 95th percentile by the nearest rank."""
    ordered = sorted(samples)
    return ordered[max(0, -(-len(ordered) * 95 // 100) - 1)]


class Figures:
    """Samples of one measure: microseconds, or MiB/s for a throughput."""

    def __init__(self, samples):
        self.samples = samples

    def count(self):
        return len(self.samples)

    def median(self):
        return statistics.median(self.samples)

    def p95(self):
        return p95(self.samples)


class SumOfFloors:
    """A floor made of parts measured apart: medians and 95th percentiles add."""

    def __init__(self, *parts):
        self.parts = parts

    def median(self):
        return sum(statistics.median(part) for part in self.parts)

    def p95(self):
        return sum(p95(part) for part in self.parts)


class Row:
    """One measure of a program against its floor.  A throughput compares
    the other way round, so that a ratio above 1 always means that the
    program costs more than the floor."""

    def __init__(self, program, measure, samples, floor, floor_figures, throughput=False, memory=None,
                 note=None):
        self.program, self.measure, self.floor = program, measure, floor
        self.figures = Figures(samples) if samples is not None else None
        self.floor_figures = Figures(floor_figures) if isinstance(floor_figures, list) else floor_figures
        self.throughput, self.memory, self.note = throughput, memory, note

    def ratio(self):
        if self.throughput:
            return self.floor_figures.median() / self.figures.median()
        return self.figures.median() / self.floor_figures.median()

    def numbers(self):
        return [self.figures.median(), self.figures.p95(), self.floor_figures.median(),
                self.floor_figures.p95(), self.ratio()]


def time_text(microseconds):
    return "%.3f ms" % (microseconds / 1000.0)


def memory_cells(snapshots):
    """The memory columns from (idle, warm, after) snapshots: warm is taken
    after the first piece of work, which fills caches and the allocator's
    heap once; only growth after it counts as growing."""
    if snapshots is None:
        return ["", "", ""]
    (pss_idle, dirty_idle), (_, dirty_warm), (pss_after, dirty_after) = snapshots
    growth = dirty_after - dirty_warm
    return ["%d → %d" % (pss_idle, pss_after), "%d → %d" % (dirty_idle, dirty_after),
            "+%d KiB" % growth if growth > 0 else "no"]


HEADER = ["program", "measure", "n", "median", "p95", "floor", "floor median", "floor p95",
          "ratio", "PSS KiB idle → after", "private dirty KiB idle → after", "grew after warm-up"]


def table(rows, notes):
    lines = ["| " + " | ".join(HEADER) + " |", "|" + "---|" * len(HEADER)]
    for row in rows:
        if row.figures is None:
            cells = [row.program, row.measure, "–", row.note or "not measured"] + [""] * (len(HEADER) - 4)
        elif row.throughput:
            cells = [row.program, row.measure, str(row.figures.count()),
                     "%.1f MiB/s" % row.figures.median(), "–", row.floor,
                     "%.1f MiB/s" % row.floor_figures.median(), "–", "%.2f" % row.ratio()]
        else:
            cells = [row.program, row.measure, str(row.figures.count()), time_text(row.figures.median()),
                     time_text(row.figures.p95()), row.floor, time_text(row.floor_figures.median()),
                     time_text(row.floor_figures.p95()), "%.2f" % row.ratio()]
        if row.figures is not None:
            cells += memory_cells(row.memory)
        lines.append("| " + " | ".join(cells) + " |")
    return "\n".join(lines) + "\n\n" + "\n".join("- " + note for note in notes) + "\n"


def check_sane(rows):
    """Every row measured, every figure a positive finite number.  Only the
    table's form and sanity decide: a time, however long, is a figure."""
    problems = []
    for row in rows:
        if row.figures is None:
            problems.append("%s %s: not measured (%s)" % (row.program, row.measure, row.note or "no samples"))
            continue
        numbers = row.numbers()
        if not all(0 < value < float("inf") for value in numbers):
            problems.append("%s %s: figures %r" % (row.program, row.measure, numbers))
        if row.memory and not all(value > 0 for pair in row.memory for value in pair):
            problems.append("%s %s: memory %r" % (row.program, row.measure, row.memory))
    return problems


# ---- peerhub --------------------------------------------------------------------

def start_peerhub(name):
    peerhub = Server(name, [os.path.join(BIN, "peerhub")])
    peerhub.wait_for(r"^0,\d+$")
    return peerhub


def search(count, senders, ssl=1, warmup=0):
    """(microseconds, announced port) per search."""
    out = on_neighbour(PROBE, "search", "--count", str(count), "--sources", ",".join(senders),
                       "--ssl", str(ssl), "--warmup", str(warmup))
    return [(float(line.split()[0]), int(line.split()[1])) for line in out.split("\n") if line.strip()]


# The search's own database exchanges, as peerhub makes them: the
# attach-enable flag, then the runner record with its ID.  The floor's record
# starts benchrunner instead of peerlink; the database stand-in logs both
# records alike, for it shows every literal that is not a number as '?'.
SEARCH_STATEMENTS = [
    "SELECT VALUE FROM ORVL_M2M_CONFIGURATION WHERE NAME = 'ORVL_M2M_ATTACH_ENABLE_FLAG';",
    "INSERT INTO ORVLD_OBJECT (NAME, TYPE, STATUS_ID, MSP, OPTIONALP, PHPCLASS) VALUES "
    "('Open Quelt Manager runner', 'CSCMD', '1', '/usr/local/bin/benchrunner --first-run --fd 6 "
    "--listen-for-attach-on-port 45056', 'loop=1|timer=0|startup=1|interpreter=c', 'orvlScriptRunner'); "
    "SELECT last_insert_rowid() AS ID;\n",
]
CORE_SOCKET = "/tmp/orvl_variables/sockets/orvl_ordan.socket"
RUNNER_START = re.compile(r"runner (\d+) started as process (\d+): (\S+)")
# What peerlink is started with in the start row: a port of the bench's own
# and a runner ID that no record has (it is ended at its status line).
START_PORT = 45330
START_ID = 999999


def logged_form(statement):
    """A statement as the database stand-in logs it: each literal that is
    not a plain number as '?', line feeds as blanks."""
    def literal(found):
        text = found.group(1).replace("''", "'")
        return found.group(0) if re.fullmatch(r"[-+]?\d+", text) else "'?'"
    return re.sub(r"'((?:[^']|'')*)'", literal, statement).replace("\n", " ").replace("\r", " ")


def search_statements(database_lines):
    """The floor's statements, each with the type and rows that peerhub's
    own statement of the same form got in the logged lines."""
    logged = {}
    for line in database_lines:
        found = STATEMENT_LINE.search(line)
        if found:
            logged[found.group(3).strip()] = (found.group(1), int(found.group(2)))
    statements = []
    for statement in SEARCH_STATEMENTS:
        form = logged_form(statement).strip()
        if form not in logged:
            raise RuntimeError("peerhub's searches made no statement of the floor's form %r" % form)
        statements.append(logged[form] + (statement.strip(),))
    return statements


def core_form(line):
    """A logged core-service request with its runner ID left out."""
    fields = line.split("\t")
    return "\t".join(fields[:3] + ["ID"] + fields[4:]) if len(fields) > 4 else line


def stop_runners(program, core_lines):
    """SIGTERM to every runner of the program that the core stand-in started
    in those lines (by process ID; the stand-in reaps them)."""
    for line in core_lines:
        found = RUNNER_START.search(line)
        if found and found.group(3) == "/usr/local/bin/" + program:
            try:
                os.kill(int(found.group(2)), signal.SIGTERM)
            except ProcessLookupError:
                pass


def starts(command, count, warmup):
    return samples_of(run([PROBE, "start", "--command", " ".join(command), "--count", str(count),
                           "--warmup", str(warmup)]))


def bench_peerhub(sizes):
    database_before = len(log_lines(DATABASE_LOG))
    core_before = len(log_lines(CORE_REQUESTS))
    peerhub = start_peerhub("peerhub")
    time.sleep(0.2)
    idle = memory(peerhub.pid)
    # The first search of the budget warms up the link (address resolution),
    # the client and peerhub, as the first one of the floor does.
    # The first sender has spent one of its searches on that: the others
    # come first, so that no sender goes beyond its part of the budget.
    senders = sizes.search_senders
    search(1, senders[:1])
    warm = memory(peerhub.pid)
    samples = [elapsed for elapsed, _ in search(sizes.searches - 1, senders[1:] + senders[:1])]
    after = memory(peerhub.pid)
    peerhub.stop()
    statements = search_statements(log_lines(DATABASE_LOG)[database_before:])
    program_core = set(core_form(line) for line in log_lines(CORE_REQUESTS)[core_before:])

    responder = Server("udp-responder", [PROBE, "udp-responder"])
    responder.wait_for("^ready$")
    trivial = [elapsed for elapsed, _ in search(sizes.search_floor, BUDGET_SENDERS[:1], warmup=1)]
    responder.stop()

    # The same search answered by a bare responder that makes the search's
    # exchanges itself: the same statements, and the start of a runner
    # record by the core stand-in, which answers at the runner's status line.
    path = write_file("search-statements", "".join("%s\t%d\t%s\n" % statement for statement in statements))
    core_before = len(log_lines(CORE_REQUESTS))
    core_log_before = len(log_lines(CORE_LOG))
    responder = Server("search-floor", [PROBE, "udp-responder", "--statements", path, "--core", CORE_SOCKET])
    responder.wait_for("^ready$")
    floor = [elapsed for elapsed, _ in search(sizes.search_starts, BUDGET_SENDERS[:1], warmup=1)]
    responder.stop()
    stop_runners("benchrunner", log_lines(CORE_LOG)[core_log_before:])
    floor_core = set(core_form(line) for line in log_lines(CORE_REQUESTS)[core_before:])
    if floor_core != program_core:
        raise RuntimeError("the search floor asked the core service %r, peerhub %r" % (floor_core, program_core))

    # From the fork to the status line: peerlink, and the minimal program
    # with the same libraries, in turns so that both see the same machine.
    peerlink = [os.path.join(BIN, "peerlink"), "--noSSL", "--fd", "6", "--listen-for-attach-on-port",
                str(START_PORT), "--id", str(START_ID)]
    minimal = [os.path.join(BIN, "benchrunner")] + peerlink[1:]
    started, minimal_started = [], []
    turns = 5
    for turn in range(turns):
        started += starts(peerlink, sizes.starts // turns, 1 if turn == 0 else 0)
        minimal_started += starts(minimal, sizes.starts // turns, 1 if turn == 0 else 0)

    rows = [Row("peerhub", "search → response", samples,
                "trivial UDP responder + %s + the core service's start of a minimal runner"
                % count_text(len(statements), "database exchange"), floor, memory=(idle, warm, after)),
            Row("peerlink", "start: exec → status line", started or None, "a minimal program with its libraries",
                minimal_started)]
    note = ("peerhub search floor: benchprobe's responder makes, before it answers, the search's %s (%s, "
            "with the types and row counts of peerhub's own) and has the core stand-in start a runner "
            "record of tests/bench/benchrunner, answered at its status line. Floor parts (median): the "
            "trivial UDP exchange alone %s; the start of benchrunner from exec to its status line %s."
            % (count_text(len(statements), "database exchange"),
               ", ".join("`%s`" % logged_form(text).strip() for _, _, text in statements),
               time_text(statistics.median(trivial)), time_text(statistics.median(minimal_started))))
    start_note = ("peerlink start: benchprobe forks and execs the program as the core service does (standard "
                  "output into a pipe) and times it to the end of its status line, then ends it with SIGTERM; "
                  "the floor is tests/bench/benchrunner, linked against the same shared libraries (OpenSSL, "
                  "jansson, the C++ library), which prints its status line and does nothing else.")
    return rows, [note, start_note]


def count_text(n, what):
    return "%d %s%s" % (n, what, "" if n == 1 else "s")


# ---- peerlink -------------------------------------------------------------------

class Runner:
    """A runner started the way the system starts one: a search, peerhub, the
    core service.  Its attach port, runner ID, process ID and commands port."""

    def __init__(self, ssl):
        ((_, self.port),) = search(1, [SESSION_SENDER], ssl=ssl)
        listening(self.port)
        started = re.compile(r"runner (\d+) started as process (\d+): .*--listen-for-attach-on-port %d\b"
                             % self.port)
        found = next((started.search(line) for line in reversed(log_lines(CORE_LOG))
                      if started.search(line)), None)
        if found is None:
            raise RuntimeError("no runner was started for port %d" % self.port)
        self.id, self.pid = int(found.group(1)), int(found.group(2))
        status = re.compile(r"\[runner %d\] start-up status line '0,(\d+)'" % self.id)
        found = next((status.search(line) for line in log_lines(CORE_LOG) if status.search(line)), None)
        if found is None:
            raise RuntimeError("runner %d printed no status line" % self.id)
        self.commands = int(found.group(1))
        time.sleep(0.2)


def attach(port, tls, name, push_port):
    state = os.path.join(WORK, name + ".json")
    command = [NEIGHBOUR, "python3", PEER_CLIENT, "--host", CONTROLLER, "--port", str(port),
               "--state", state]
    if not tls:
        command.append("--noSSL")
    out = json.loads(run(command + ["attach", "--username", "m2muser", "--password", "m2mpass",
                                    "--ipport", str(push_port)]))
    if out["response"] is None or out["response"].get("result") != 0:
        raise RuntimeError("the attach to port %d failed: %r" % (port, out))
    with open(state) as text:
        return json.load(text)


def write_file(name, text):
    path = os.path.join(WORK, name)
    with open(path, "w") as out:
        out.write(text)
    return path


def getstatus_request(state, name):
    """The request as the neighbour writes it: compact JSON, the header first."""
    message = {"type": "request", "function": "getstatus", "source": state["source"],
               "target": state.get("target", ""), "token": state["token"], "msg_id": "BBBBBBBB",
               "objects": [STATUS_OBJECT]}
    return write_file(name, json.dumps(message, separators=(",", ":")))


def core_call_text(object_id):
    """The core service's CHANGESTATUS call, as benchprobe's core-call sends it."""
    parameters = [str(object_id), "127.0.0.1", "CHANGESTATUS", str(object_id), "NO-PAYLOAD", "NO-OPTIONALS"]
    text = "Request: SERVICE_RUNONELEMENT\nParameter Count: %d\n" % len(parameters)
    for i, value in enumerate(parameters):
        text += "Param%03d Length: %d\nParam%03d:\n%s\n" % (i, len(value), i, value)
    return text + "Waittime: 5\n\n"


def peer(port, request, count, tls, save=None, warmup=2, expect='"result":0', host=CONTROLLER,
         local=False):
    command = [PROBE, "peer", "--host", host, "--port", str(port), "--request", request,
               "--count", str(count), "--warmup", str(warmup), "--expect", expect]
    if tls:
        command.append("--tls")
    if save:
        command += ["--save", save]
    return samples_of(run(command) if local else on_neighbour(*command))


STATEMENT_LINE = re.compile(r"standin_dbmanager: (?:DML-SQL|DDL-SQL) (\w[\w-]*): (\d+) rows.*?; statement: (.*)$")


class Exchanges:
    """The database statements and core-service requests that one piece of
    work made, as the stand-ins logged them: (type, rows, statement) each."""

    def __init__(self, work, uid):
        database_before = len(log_lines(DATABASE_LOG))
        core_before = len(log_lines(CORE_REQUESTS))
        work()
        self.statements = []
        for line in log_lines(DATABASE_LOG)[database_before:]:
            found = STATEMENT_LINE.search(line)
            if found:
                # The log shows the neighbour's UID as '?'; the floor needs it
                # back to find the same row.
                statement = found.group(3).strip().replace("HOST_UID='?'", "HOST_UID='%s'" % uid)
                self.statements.append((found.group(1), int(found.group(2)), statement))
        self.core = log_lines(CORE_REQUESTS)[core_before:]
        if self.core:
            raise RuntimeError("the work asked the core service %r; the floor knows no core requests" % self.core)

    def __eq__(self, other):
        return self.statements == other.statements and self.core == other.core

    def count(self):
        return count_text(len(self.statements), "database exchange")

    def write(self, name):
        return write_file(name, "".join("%s\t%d\t%s\n" % statement for statement in self.statements))

    def listing(self):
        return ", ".join("`%s`" % statement for _, _, statement in self.statements)

    def floor(self, count):
        path = self.write("statements-%d" % id(self))
        return samples_of(run([PROBE, "db", "--statements", path, "--count", str(count)]))


def pushes(starts, listener_lines, skip):
    """Push times: each start paired with the end of its connection at the
    neighbour, less the first skip of both; and how many of the samples
    kept began before the push before them had ended (their time holds a
    wait for it: the pause was too short on this machine)."""
    ends = [float(line.split()[0]) for line in listener_lines if line and line != "ready"]
    if len(ends) != len(starts):
        raise RuntimeError("%d pushes started, %d arrived" % (len(starts), len(ends)))
    overlapped = sum(1 for i in range(max(skip, 1), len(starts)) if ends[i - 1] > starts[i])
    return [end - start for start, end in zip(starts, ends)][skip:], overlapped


def push_pause_ms(first_push_seconds):
    """The pause between pushes: PUSH_PAUSE_MS, or three times a runner's
    first push where that took longer (a cold push is the slowest)."""
    return max(PUSH_PAUSE_MS, int(3000 * first_push_seconds))


def push_listener(name, port, count, tls, tls12=False, save=None):
    command = [NEIGHBOUR, PROBE, "listen", "--port", str(port), "--count", str(count)]
    if tls:
        command += ["--tls", "--cert", KEYS + "/m2mserver.pem", "--key", KEYS + "/m2mserver.key"]
    if tls12:
        command.append("--tls12")
    if save:
        command += ["--save", save]
    listener = Server(name, command)
    listener.wait_for("^ready$")
    return listener


def finished_lines(listener, count):
    """The lines of a listener that ends by itself after count connections."""
    listener.wait_for(r"^\d", count)
    listener.finish()
    return listener.text().split("\n")


# Each measure of a runner and its floor take turns, so that a shared
# machine whose speed drifts meets both alike.
TURNS = 5


def getstatus_floor_server(tls, request, response):
    """The bare answer of a getstatus's floor: benchprobe's for plain,
    openssl s_server with the runner's key for TLS, each giving the
    runner's own response.  (server, port, request file)"""
    if not tls:
        server = Server("answer", [PROBE, "answer", "--port", str(ANSWER_PORT), "--response", response])
        server.wait_for("^ready$")
        return server, ANSWER_PORT, request
    www = os.path.join(WORK, "www")
    os.makedirs(www, exist_ok=True)
    shutil.copyfile(response, os.path.join(www, "getstatus"))
    http_request = write_file("http-request", "GET /getstatus HTTP/1.0\r\n\r\n")
    server = Server("s_server", ["openssl", "s_server", "-4", "-accept", str(S_SERVER_PORT), "-HTTP", "-quiet",
                                 "-cert", KEYS + "/m2mserver.pem", "-key", KEYS + "/m2mserver.key"], cwd=www)
    listening(S_SERVER_PORT)
    return server, S_SERVER_PORT, http_request


def bench_session(runner, tls, sizes):
    """The getstatus and push measures of one runner and their floors, and
    its memory."""
    kind = "tls" if tls else "plain"
    idle = memory(runner.pid)
    push_port = PUSH_PORT + (1 if tls else 0)
    state = attach(runner.port, tls, kind, push_port)
    with sqlite3.connect(DATABASE, timeout=10) as db:
        db.execute("UPDATE ORVLD_NEIGHBOUR SET ENABLE_FLAG = 1")
    request = getstatus_request(state, "getstatus-" + kind)
    response = os.path.join(WORK, "response-" + kind)
    # Fills the runner's object caches; its response is the floor's.
    peer(runner.port, request, 1, tls, warmup=0, save=response)
    warm = memory(runner.pid)
    getstatus = Exchanges(lambda: peer(runner.port, request, 1, tls, warmup=0), state["source"])
    statements = getstatus.write("getstatus-statements-" + kind)
    server, floor_port, floor_request = getstatus_floor_server(tls, request, response)
    samples, database_floor, answer_floor = [], [], []
    per_turn = max(1, sizes.requests // TURNS)
    for _ in range(TURNS):
        samples += peer(runner.port, request, per_turn, tls)
        database_floor += samples_of(run([PROBE, "db", "--statements", statements, "--count", str(per_turn)]))
        answer_floor += peer(floor_port, floor_request, per_turn, tls)
    server.stop()
    # The same requests while another host opens 100 idle connections to the
    # port and opens each again as soon as the runner closes it.
    holders = Server("holders-" + kind, [NEIGHBOUR, "python3", HOLDERS, "--host", CONTROLLER, "--port",
                                         str(runner.port), "--source", HOLDING_HOST, "--count",
                                         str(HELD_CONNECTIONS)] + (["--tls"] if tls else []))
    holders.wait_for("^ready$")
    time.sleep(1)
    held = peer(runner.port, request, sizes.requests, tls)
    holders.stop()
    churners = Server("churners-" + kind, [NEIGHBOUR, "python3", HOLDERS, "--host", CONTROLLER, "--port",
                                           str(runner.port), "--pause", "0"]
                      + [word for address in CHURNING_HOSTS for word in ("--source", address)]
                      + (["--tls"] if tls else []))
    churners.wait_for("^ready$")
    time.sleep(1)
    churned = peer(runner.port, request, sizes.requests, tls)
    churners.stop()
    tricklers = Server("tricklers-" + kind, [NEIGHBOUR, "python3", HOLDERS, "--host", CONTROLLER, "--port",
                                             str(runner.port), "--pause", "0", "--every", str(TRICKLE_EVERY),
                                             "--kind", "hello-trickle" if tls else "trickle"]
                       + [word for address in TRICKLING_HOSTS for word in ("--source", address)]
                       + (["--tls"] if tls else []))
    tricklers.wait_for("^ready$")
    time.sleep(2 * TRICKLE_EVERY)  # they take the places, and hold them longer than a step may take
    trickled = peer(runner.port, request, sizes.requests, tls)
    tricklers.stop()
    # Over TLS: hosts that complete a handshake on every connection; the
    # recorded neighbour has a place made for it among theirs.
    handshaken = None
    if tls:
        handshakers = handshaking_hosts(runner.port, "handshakers-" + kind)
        time.sleep(2 * REFRESH_EVERY)
        handshaken = peer(runner.port, request, sizes.requests, tls)
        for server in handshakers:
            server.stop()

    pushed = os.path.join(WORK, "push-" + kind)
    listener = push_listener("listen-" + kind, push_port, 1, tls, save=pushed)
    call = [PROBE, "core-call", "--port", str(runner.commands), "--object", str(STATUS_OBJECT["id"])]

    def one_push():
        # The call is answered before the runner pushes: the push's work is
        # done once its connection has ended at the listener.
        run(call)
        listener.wait_for(r"^\d", 1)
    first_push = time.monotonic()
    push = Exchanges(one_push, state["source"])
    pause_ms = push_pause_ms(time.monotonic() - first_push)
    finished_lines(listener, 1)
    push_statements = push.write("push-statements-" + kind)
    call_answer = write_file("call-answer", "Response Status: ORDN-000\nParameter Count: 0\n\n")
    answer = Server("call-answer", [PROBE, "answer", "--port", str(ANSWER_PORT), "--response", call_answer])
    answer.wait_for("^ready$")
    push_samples, push_floor_samples = [], []
    overlapped, floor_overlapped = 0, 0
    # The first push of each turn comes from a new client and is not counted.
    batch = 1 + max(1, sizes.pushes // TURNS)
    for turn in range(TURNS):
        listener = push_listener("listen-%s-%d" % (kind, turn), push_port, batch, tls)
        starts = samples_of(run(call + ["--count", str(batch), "--pause-ms", str(pause_ms)]))
        samples_now, overlapped_now = pushes(starts, finished_lines(listener, batch), 1)
        push_samples += samples_now
        overlapped += overlapped_now
        samples_now, overlapped_now = push_floor(tls, pushed, push_statements, batch, pause_ms)
        push_floor_samples += samples_now
        floor_overlapped += overlapped_now
    answer.stop()
    after = memory(runner.pid)
    return {"state": state, "samples": samples, "database floor": database_floor, "answer floor": answer_floor,
            "held": held, "churned": churned, "trickled": trickled, "handshaken": handshaken,
            "memory": (idle, warm, after), "getstatus": getstatus, "push": push, "push_samples": push_samples,
            "push floor": push_floor_samples, "pause": pause_ms, "overlapped": (overlapped, floor_overlapped)}


def push_floor(tls, pushed, statements, count, pause_ms):
    """The push's work done by bare ends one after the other, after the same
    pause as the push: the call answered by a bare server (on ANSWER_PORT),
    the push's database exchanges, one connection from the controller to the
    neighbour's listener with one write of the pushed text, the close notify
    and the close.  Each sample from the call's start to that end; the first
    is not counted.  (samples, how many began before the one before ended)"""
    listener = push_listener("listen-floor", PUSH_PORT + 2, count, tls)
    command = [PROBE, "push-floor", "--answer-port", str(ANSWER_PORT), "--object", str(STATUS_OBJECT["id"]),
               "--statements", statements, "--host", NEIGHBOUR_ADDRESS, "--port", str(PUSH_PORT + 2),
               "--request", pushed, "--count", str(count), "--pause-ms", str(pause_ms)]
    starts = samples_of(run(command + (["--tls"] if tls else [])))
    return pushes(starts, finished_lines(listener, count), 1)


def holders(name, port, sources, kind, every=1.0, count=1):
    """e2eholders.py on the neighbour host against the port: count
    connections of the kind from each of the sources, each opened again at
    once when the runner closes it."""
    server = Server(name, [NEIGHBOUR, "python3", HOLDERS, "--host", CONTROLLER, "--port", str(port), "--pause",
                           "0", "--every", str(every), "--count", str(count), "--kind", kind, "--tls"]
                    + [word for address in sources for word in ("--source", address)])
    server.wait_for("^ready$")
    return server


def handshaking_hosts(port, name):
    """The hosts of HANDSHAKING_HOSTS on the neighbour host, against the port."""
    return [holders(name, port, HANDSHAKING_HOSTS, "handshake", REFRESH_EVERY)]


def canned_hosts_and_waiters(port, name):
    """The hosts of CANNED_HOSTS and WAITING_HOSTS on the neighbour host,
    against the port."""
    return [holders(name + "-canned", port, CANNED_HOSTS, "canned", CANNED_EVERY, count=4),
            holders(name + "-waiting", port, WAITING_HOSTS, "half-close")]


def runner_record(port):
    """A first run's runner record for the port, as peerhub records one, over
    TLS; its ID."""
    command = "/usr/local/bin/peerlink --first-run --fd 7 --listen-for-attach-on-port %d" % port
    with sqlite3.connect(DATABASE, timeout=10) as db:
        cursor = db.execute("INSERT INTO ORVLD_OBJECT (NAME, TYPE, STATUS_ID, MSP, OPTIONALP, PHPCLASS) VALUES "
                            "('Open Quelt Manager runner', 'CSCMD', 1, ?, 'loop=1|timer=0|startup=1|"
                            "interpreter=c', 'orvlScriptRunner')", (command,))
        return cursor.lastrowid


def first_attaches(count, state, hosts=None):
    """count first attaches of the neighbour over TLS, each on a runner of
    its own started from a first run's record (its command line with --id
    appended, as the core service runs it) on one port; given hosts (a
    function of the port and a name that starts them), they hold that port
    throughout, and each attach comes once they hold the runner's places
    and have refreshed them.  The samples, from the neighbour's connect to
    the end of the answer, and how many tries the runner closed
    unanswered."""
    with socket.socket() as probe:
        probe.bind(("0.0.0.0", 0))
        port = probe.getsockname()[1]
    message = {"type": "request", "function": "attach", "source": state["source"], "target": "", "token": "",
               "msg_id": "CCCCCCCC", "clienttag": "neighbour", "username": "m2muser", "password": "m2mpass",
               "manufacturertag": "7", "softwareversion": "0.0.3", "protocolversion": 1,
               "ipaddress": NEIGHBOUR_ADDRESS, "ipport": PUSH_PORT + 1, "options": {}, "communication_mode": 1}
    request = write_file("attach-first", json.dumps(message, separators=(",", ":")))
    name = "first-attach-" + (hosts.__name__ if hosts else "alone")
    servers = hosts(port, name) if hosts else []
    samples, closed, tries = [], 0, 0
    try:
        while len(samples) < count and tries < FIRST_ATTACH_TRIES * count:
            record = runner_record(port)
            runner = Server("%s-%d" % (name, tries), [os.path.join(BIN, "peerlink"), "--first-run", "--fd", "7",
                                                      "--listen-for-attach-on-port", str(port), "--id", str(record)])
            tries += 1
            try:
                runner.wait_for(r"^0,\d+$")
                listening(port)
                if hosts:
                    deadline = time.monotonic() + 8
                    while program_connections(runner.pid, port) < PLACES and time.monotonic() < deadline:
                        time.sleep(0.02)
                    time.sleep(FIRST_ATTACH_HELD)
                try:
                    samples += peer(port, request, 1, True, warmup=0)
                except RuntimeError:
                    if not hosts:
                        raise
                    closed += 1
            finally:
                runner.stop()
    finally:
        for server in servers:
            server.stop()
    return samples, closed


def bench_peerlink(sizes):
    # Each runner is started when it is measured, and attached at once: a
    # runner started beside another that is measured first would reach its
    # limit for a valid attach meanwhile.
    measured = {}
    for tls in (False, True):
        peerhub = start_peerhub("peerhub-sessions-" + ("tls" if tls else "plain"))
        try:
            runner = Runner(1 if tls else 0)
        finally:
            peerhub.stop()
        measured[tls] = bench_session(runner, tls, sizes)
    state = measured[True]["state"]
    attached_alone, _ = first_attaches(sizes.first_attaches, state)
    attached_handshaken, closed_handshaken = first_attaches(sizes.first_attaches, state, handshaking_hosts)
    attached_canned, closed_canned = first_attaches(sizes.first_attaches, state, canned_hosts_and_waiters)
    getstatus, push = measured[False]["getstatus"], measured[False]["push"]
    for work in ("getstatus", "push"):
        if measured[True][work] != measured[False][work]:
            raise RuntimeError("plain and TLS runners made different exchanges for a %s: %r, %r"
                               % (work, measured[False][work].statements + measured[False][work].core,
                                  measured[True][work].statements + measured[True][work].core))

    rows = []
    for tls in (False, True):
        kind = "TLS" if tls else "plain"
        rows.append(Row("peerlink", "getstatus, " + kind, measured[tls]["samples"],
                        getstatus.count() + (" + openssl s_server" if tls else " + bare TCP answer"),
                        SumOfFloors(measured[tls]["database floor"], measured[tls]["answer floor"]),
                        memory=measured[tls]["memory"]))
    for tls in (False, True):
        kind = "TLS" if tls else "plain"
        rows.append(Row("peerlink", "getstatus, %s, while another host holds %d idle connections"
                        % (kind, HELD_CONNECTIONS), measured[tls]["held"],
                        "the unattacked getstatus, %s" % kind, measured[tls]["samples"]))
    for tls in (False, True):
        kind = "TLS" if tls else "plain"
        rows.append(Row("peerlink", "getstatus, %s, while %d addresses churn" % (kind, len(CHURNING_HOSTS)),
                        measured[tls]["churned"], "the unattacked getstatus, %s" % kind, measured[tls]["samples"]))
    for tls in (False, True):
        kind = "TLS" if tls else "plain"
        rows.append(Row("peerlink", "getstatus, %s, while %d addresses trickle" % (kind, len(TRICKLING_HOSTS)),
                        measured[tls]["trickled"], "the unattacked getstatus, %s" % kind, measured[tls]["samples"]))
    rows.append(Row("peerlink", "getstatus, TLS, while %d addresses complete TLS handshakes"
                    % len(HANDSHAKING_HOSTS), measured[True]["handshaken"], "the unattacked getstatus, TLS",
                    measured[True]["samples"]))
    rows.append(Row("peerlink", "first attach, TLS, while %d addresses complete TLS handshakes"
                    % len(HANDSHAKING_HOSTS), attached_handshaken or None, "the unattacked first attach, TLS",
                    attached_alone, note="every try closed unanswered"))
    rows.append(Row("peerlink", "first attach, TLS, while %d addresses hold its places with a canned ClientHello "
                    "and %d keep connections waiting" % (len(CANNED_HOSTS), len(WAITING_HOSTS)),
                    attached_canned or None, "the unattacked first attach, TLS", attached_alone,
                    note="every try closed unanswered"))
    for tls in (False, True):
        kind = "TLS" if tls else "plain"
        rows.append(Row("peerlink", "push, " + kind, measured[tls]["push_samples"],
                        "the call answered + " + push.count() + " + one %s connection and write, in turn"
                        % kind, measured[tls]["push floor"]))
    notes = [
        "peerlink getstatus: one object with its two items, after attach; one connection per request from "
        "the neighbour host. It makes %s and no core-service exchange, counted in the stand-ins' logs "
        "during this run: %s. Floor parts (median), each measured in %d turns with the runner's own: those "
        "exchanges by a bare client on loopback %s beside the plain runner and %s beside the TLS one, a bare "
        "TCP answer from the neighbour host %s, an openssl s_server connection with the runner's key %s; a "
        "floor adds its parts' medians and 95th percentiles."
        % (getstatus.count(), getstatus.listing(), TURNS,
           time_text(statistics.median(measured[False]["database floor"])),
           time_text(statistics.median(measured[True]["database floor"])),
           time_text(statistics.median(measured[False]["answer floor"])),
           time_text(statistics.median(measured[True]["answer floor"]))),
        "peerlink first attach: the neighbour's attach over TLS, from its connect to the end of the answer, "
        "each on a runner of its own started from a first run's record; while attacked, %d addresses hold "
        "its places with a connection each that completes a TLS handshake and is closed and opened again "
        "%.1f s after it, and the attach comes %.1f s after they took them: it waits for the first place "
        "that comes free. Under the canned ClientHellos, %d addresses hold the places with %d connections each, "
        "each sending one ClientHello made once for all, closed and opened again every %.1f s, while %d "
        "addresses keep a connection each waiting (one byte and a half close, opened again once closed). A "
        "try that the runner closed unanswered is made again on a runner of its own, up to %d tries a sample: "
        "%d of %d under the handshakes and %d of %d under the canned ClientHellos were closed."
        % (len(HANDSHAKING_HOSTS), REFRESH_EVERY, FIRST_ATTACH_HELD, len(CANNED_HOSTS), PLACES // len(CANNED_HOSTS),
           CANNED_EVERY, len(WAITING_HOSTS), FIRST_ATTACH_TRIES, closed_handshaken,
           closed_handshaken + len(attached_handshaken), closed_canned, closed_canned + len(attached_canned)),
        "peerlink push: from the core service's CHANGESTATUS call on the runner's commands endpoint to the "
        "end of the changestatus connection at the neighbour host's listener, %s ms after the one before. It "
        "makes %s (%s) and no core-service request. Its floor makes the same work with bare ends, one after "
        "the other and after the same pause, each sample measured whole: the call answered by a bare server, "
        "those exchanges by a bare client, one connection from the controller with one write and the close "
        "(after a pause every process of the chain wakes from idleness, which costs more than the same "
        "exchanges made back to back); the pushes and their floor take %d turns, the first of each not "
        "counted." % (pause_text(measured), push.count(), push.listing(), TURNS),
    ]
    for tls in (False, True):
        overlapped, floor_overlapped = measured[tls]["overlapped"]
        if overlapped or floor_overlapped:
            notes.append("peerlink push, %s: %d of %d samples and %d of %d floor samples began before the one "
                         "before them had ended (the pause of %d ms was too short on this machine); their times "
                         "hold that wait." % ("TLS" if tls else "plain", overlapped, len(measured[tls]["push_samples"]),
                                              floor_overlapped, len(measured[tls]["push floor"]),
                                              measured[tls]["pause"]))
    return rows, notes


def pause_text(measured):
    pauses = sorted({measured[tls]["pause"] for tls in (False, True)})
    return " and ".join("%d" % pause for pause in pauses)


# ---- centralrelay ---------------------------------------------------------------

def client_tls():
    return ["--tls", "--cert", KEYS + "/client.pem", "--key", KEYS + "/client.key"]


def copy(port, size, tls):
    out = run([PROBE, "copy", "--port", str(port), "--bytes", str(size)] + (client_tls() if tls else []))
    return float(out.split()[1])


def first_bytes(port, sizes, pause_ms):
    return samples_of(run([PROBE, "first-byte", "--port", str(port), "--count", str(sizes.first_bytes),
                           "--warmup", str(sizes.first_byte_warmup), "--pause-ms", str(pause_ms)]
                          + client_tls()))


def bench_centralrelay(sizes):
    central = Server("central", [PROBE, "echo", "--port", str(CENTRAL_PORT)])
    central.wait_for("^ready$")
    relay = Server("centralrelay", [os.path.join(BIN, "centralrelay"), "--id", "21"])
    listening(KESSA_PORT)
    time.sleep(0.2)
    idle = memory(relay.pid)
    relayed = copy(KESSA_PORT, sizes.copy_bytes, True)
    # The central sees the end of a bridge after the relay's pause, when the
    # relay goes back to wait for its next client.
    central.wait_for("^closed$", 1)
    warm = memory(relay.pid)
    # The relay ends each bridge with a pause of a second before it accepts
    # the next client; the pause between the samples outlasts it.
    firsts = first_bytes(KESSA_PORT, sizes, pause_ms=1300)
    central.wait_for("^closed$", 1 + sizes.first_byte_warmup + sizes.first_bytes)
    after = memory(relay.pid)
    relay.stop()

    tcp_copy = copy(CENTRAL_PORT, sizes.copy_bytes, False)
    central.stop()
    tls_echo = Server("tls-echo", [PROBE, "echo", "--port", str(TLS_ECHO_PORT), "--tls",
                                   "--cert", KEYS + "/ZARNSERVER.pem", "--key", KEYS + "/ZARNSERVER.key",
                                   "--ca", KEYS + "/ZARNSERVERCA.crt"])
    tls_echo.wait_for("^ready$")
    tls_copy = copy(TLS_ECHO_PORT, sizes.copy_bytes, True)
    # The same pause as the relay's samples, so that both start as cold.
    first_floor = first_bytes(TLS_ECHO_PORT, sizes, pause_ms=1300)
    tls_echo.stop()

    size = "%d MiB there and back" % (sizes.copy_bytes // MIB)
    return [Row("centralrelay", size, [relayed], "direct TCP copy", [tcp_copy], throughput=True,
                memory=(idle, warm, after)),
            Row("centralrelay", size, [relayed], "direct TLS 1.2 copy", [tls_copy], throughput=True),
            Row("centralrelay", "connect → first relayed byte", firsts, "direct TLS 1.2 echo", first_floor)]


# ---- the run ------------------------------------------------------------------------

def cpu_model():
    with open("/proc/cpuinfo") as info:
        for line in info:
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    return "an unnamed processor"


def cpu_list():
    """The CPUs this run may use, as ranges ("0-3,6")."""
    cpus, ranges = sorted(os.sched_getaffinity(0)), []
    for cpu in cpus:
        if ranges and ranges[-1][1] == cpu - 1:
            ranges[-1][1] = cpu
        else:
            ranges.append([cpu, cpu])
    return ",".join("%d" % a if a == b else "%d-%d" % (a, b) for a, b in ranges)


def prepare_hosts():
    """The sender addresses of the neighbour host, beside its own 10.77.0.2;
    and on both hosts the ports that the system chooses (the runners' attach
    ports among them) above the fixed ports of the bench and of the seed."""
    present = run([NEIGHBOUR, "ip", "-4", "addr", "show", "dev", "eth0"])
    for address in (BUDGET_SENDERS[1:] + [SESSION_SENDER, HOLDING_HOST] + CHURNING_HOSTS + TRICKLING_HOSTS
                    + HANDSHAKING_HOSTS + CANNED_HOSTS + WAITING_HOSTS):
        if address + "/" not in present:
            run([NEIGHBOUR, "ip", "addr", "add", address + "/24", "dev", "eth0"])
    for host in ([], [NEIGHBOUR]):
        run(host + ["sh", "-c", "echo '%d 60999' > /proc/sys/net/ipv4/ip_local_port_range" % CHOSEN_PORTS_FROM])


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help="a smoke run of 30 to 45 seconds")
    parser.add_argument("--out", required=True, help="where the table is written")
    args = parser.parse_args()
    require_sandbox("tests/bench/bench.py")
    sizes = Sizes(args.quick)
    os.makedirs(WORK, exist_ok=True)
    prepare_hosts()

    started = time.monotonic()
    rows, search_notes = bench_peerhub(sizes)
    peerlink_rows, notes = bench_peerlink(sizes)
    rows += peerlink_rows
    notes = search_notes + notes
    rows += bench_centralrelay(sizes)

    notes = [
        "Times from the client's first byte to its last; median and 95th percentile over n samples. "
        "ratio = program / floor (medians; for MiB/s floor / program), so 1 is the floor and more "
        "costs more. Memory of the program's process, from /proc/PID/smaps_rollup: idle after start-up, "
        "after = at the end of its measures; grew = the growth of its private dirty memory after the first "
        "piece of work (a search, a getstatus, a relayed copy), which fills caches and the heap once.",
        "peerhub: a search reads the attach-enable flag and records a runner (two database exchanges) and "
        "has the core service start it (one core-service exchange; the core stand-in answers once the "
        "runner has printed its status line); n is the runner budget of one minute, less the first "
        "search, which warms up the link as the floor's first one does.",
    ] + notes + [
        "centralrelay: TLS 1.2 with a client certificate on both the relay and the direct TLS floor; "
        "the central is benchprobe's echo on 127.0.0.1; the relay's standard output goes to a file.",
        "%s run on %s, on CPUs %s (the run's affinity; the machine has %d); %.0f s."
        % ("quick" if args.quick else "full", cpu_model(), cpu_list(), os.cpu_count(), time.monotonic() - started),
    ]
    text = table(rows, notes)
    problems = check_sane(rows)
    with open(args.out, "w") as out:
        out.write(text)
    print(text)
    for problem in problems:
        print("bench.py: " + problem, file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
