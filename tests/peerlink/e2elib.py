"""What the end-to-end tests of peerlink share, inside the sandbox with the
stand-ins: the neighbour host, the database, the programs and the checks.

The neighbour's side runs on the neighbour host (10.77.0.2,
tests/neighbourhost.py): every socket of the neighbour (the peer client's
connections, its push listener, the search) is made on a thread that has
joined the neighbour's network namespace, so that it lives there.  The rest
of the test runs on the controller (10.77.0.1), where the programs and the
stand-ins are.
"""
import os
import re
import sqlite3
import subprocess
import sys
import threading
import time

BUILD = os.environ.get("M2M_BUILD_DIR", "build")
SOURCE = os.environ.get("M2M_SOURCE_DIR", ".")
PEERLINK = os.path.join(BUILD, "bin", "peerlink")
PEERHUB = os.path.join(BUILD, "bin", "peerhub")
DATABASE = "/tmp/standin/orvl.db"
CORE_LOG = "/tmp/standin/core.log"
CONTROLLER = "10.77.0.1"
NEIGHBOUR = "10.77.0.2"

sys.path.insert(0, os.path.join(SOURCE, "tests", "client"))
sys.path.insert(0, os.path.join(SOURCE, "tests"))
import peer_client  # noqa: E402  (the neighbour's side of the peer protocol)
import search_client  # noqa: E402

from e2echecks import check, failures, finish, kept_coming, side_by_side  # noqa: E402,F401
from e2eholders import program_connections  # noqa: E402
import neighbourhost  # noqa: E402


class NeighbourHost(neighbourhost.NeighbourHost):
    """Runs callables on the neighbour host, one after the other, and makes
    the peer client's sessions there."""

    def session(self, port, tls=True, echo=print, **options):
        return self.run(peer_client.PeerSession, CONTROLLER, port, tls=tls, echo=echo, **options)

    def attach(self, session, username="m2muser", password="m2mpass", ipport=0, seconds=15.0, **options):
        """The attach, tried again while the runner's port does not take
        connections yet (the runner opens it right after its status line)."""
        deadline = time.monotonic() + seconds
        while True:
            try:
                return self.run(session.attach, username, password, ipaddress=NEIGHBOUR, ipport=ipport,
                                **options)
            except ConnectionRefusedError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.1)


# Series on threads of their own may ask for addresses at the same time.
_adding = threading.Lock()


def other_hosts(count):
    """The addresses of `count` other hosts on the neighbour's link, from
    10.77.0.3 on, given to the neighbour host's interface (once)."""
    addresses = ["10.77.0.%d" % (3 + i) for i in range(count)]
    neighbour = os.path.join(SOURCE, "tests", "sandbox", "neighbour")
    with _adding:
        present = subprocess.run([neighbour, "ip", "-4", "-o", "addr", "show", "dev", "eth0"], capture_output=True,
                                 text=True, check=True).stdout
        for address in addresses:
            if " %s/" % address not in present:
                subprocess.run([neighbour, "ip", "addr", "add", address + "/24", "dev", "eth0"], check=True)
    return addresses


def accepted_connections(pid, port, wanted=1, seconds=10.0):
    """How many connections to the TCP port the process holds, once it holds
    `wanted` of them or seconds have passed (see program_connections)."""
    deadline = time.monotonic() + seconds
    while True:
        held = program_connections(pid, port)
        if held >= wanted or time.monotonic() >= deadline:
            return held
        time.sleep(0.02)


def sql(statement, *parameters):
    with sqlite3.connect(DATABASE, timeout=10) as db:
        return db.execute(statement, parameters).fetchall()


def session_rows():
    """Every stored row of every session: neighbours, client browsers,
    runners and all relations."""
    return (sql("SELECT * FROM ORVLD_NEIGHBOUR ORDER BY ID"),
            sql("SELECT * FROM ORVLD_OBJECT WHERE TYPE IN ('CLIENTBROWSER', 'CSCMD') ORDER BY ID"),
            sql("SELECT * FROM ORVLD_OBJECT_RELATION ORDER BY ID"))


def insert_runner(port, first_run=True, ssl=True):
    """A runner record as peerhub records it; its ID."""
    command = "/usr/local/bin/peerlink%s%s --fd 7 --listen-for-attach-on-port %d" % (
        " --first-run" if first_run else "", "" if ssl else " --noSSL", port)
    with sqlite3.connect(DATABASE, timeout=10) as db:
        cursor = db.execute("INSERT INTO ORVLD_OBJECT (NAME, TYPE, STATUS_ID, MSP, OPTIONALP, PHPCLASS) VALUES "
                            "('Open Quelt Manager runner', 'CSCMD', 1, ?, 'loop=1|timer=0|startup=1|interpreter=c', "
                            "'orvlScriptRunner')", (command,))
        return cursor.lastrowid


def database_answers():
    """Whether something listens at the database port.  A connect that was
    given the port itself as its source port meets itself where nothing
    listens: that is no answer, and it is reset so that no TIME_WAIT keeps
    the stand-in from binding the port again."""
    import socket
    import struct
    with socket.socket() as probe:
        if probe.connect_ex(("127.0.0.1", 45168)) != 0:
            return False
        if probe.getsockname() == probe.getpeername():
            probe.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            return False
        return True


def stop_database():
    """Stops the database stand-in that with-standins started, by its process
    ID, and waits until its port refuses connections."""
    with open("/tmp/standin/dbmanager.pid") as pid_file:
        os.kill(int(pid_file.read()), 15)
    deadline = time.monotonic() + 10
    while database_answers() and time.monotonic() < deadline:
        time.sleep(0.05)
    return not database_answers()


def start_database():
    """A database stand-in again on the same database file: its Program, once
    it answers."""
    program = Program(os.path.join(BUILD, "bin", "standin_dbmanager"), "--db", DATABASE)
    deadline = time.monotonic() + 10
    while not database_answers() and time.monotonic() < deadline:
        time.sleep(0.05)
    return program


def free_port():
    import socket
    with socket.socket() as probe:
        probe.bind(("0.0.0.0", 0))
        return probe.getsockname()[1]


class Program:
    """A program of the build on the controller, its output collected line
    by line (it writes whole lines: standard output is line-buffered)."""

    def __init__(self, path, *arguments):
        self.started = time.monotonic()
        self.process = subprocess.Popen([path] + list(arguments), stdin=subprocess.DEVNULL,
                                        stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.lines = []
        self._lock = threading.Lock()
        self._reader = threading.Thread(target=self._drain, daemon=True)
        self._reader.start()

    def _drain(self):
        for line in self.process.stdout:
            with self._lock:
                self.lines.append(re.sub(r"\x1b\[[0-9;]*m", "", line.decode(errors="replace")).rstrip("\n"))

    def output(self):
        with self._lock:
            return list(self.lines)

    def logged(self, text):
        return any(text in line for line in self.output())

    def status_line(self, seconds=10):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            lines = self.output()
            if lines:
                return lines[0]
            if self.process.poll() is not None:
                self._reader.join(1)
                return (self.output() or [""])[0]
            time.sleep(0.02)
        return ""

    def wait(self, seconds):
        try:
            code = self.process.wait(timeout=seconds)
        except subprocess.TimeoutExpired:
            return None
        self._reader.join(2)
        return code

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            if self.wait(10) is None:
                self.process.kill()
                self.wait(10)


def runner_exit_code(runner_id, seconds=15):
    """The exit code of a runner that the core stand-in started, from its log."""
    pattern = re.compile(r"runner %d \(process \d+\) exited with code (\d+)" % runner_id)
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        with open(CORE_LOG, errors="replace") as log:
            found = pattern.findall(log.read())
        if found:
            return int(found[-1])
        time.sleep(0.1)
    return None


def started_by_core(runner_id):
    """Whether the core stand-in started that runner from its record."""
    with open(CORE_LOG, errors="replace") as log:
        return re.search(r"runner %d started as process \d+: /usr/local/bin/peerlink .* --id %d\n"
                         % (runner_id, runner_id), log.read()) is not None
