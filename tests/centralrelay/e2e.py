#!/usr/bin/env python3
"""centralrelay end to end, inside the sandbox with the stand-ins.

    e2e.py GROUP [WAIT_DELAY_LIBRARY]

The relay runs as <build>/bin/centralrelay --id 21 against the seed
installation, whose central (object 20) names 127.0.0.1:45300 as the central
and 45301 as the relay's port; the test stands in for the central there
(kessa.py) and connects as kessa clients, from the controller (127.0.0.1) and,
for the hosts that hold the port, from the neighbour host (10.77.0.2 to
10.77.0.6).  The groups run in sandboxes of their own, so that the slow ones
(each waits out a 10-second limit) run side by side:
    startup        command line, configuration, status line, exit codes, signals
    sigterm        SIGTERM during the start-up and in the wait for a client,
                   the wait widened by WAIT_DELAY_LIBRARY (waitdelay.cpp)
    relay          relayed bytes both ways, resumed sessions, long records
    refused        the clients that are refused, each followed by one served
    close          how each end of a bridge looks to the client: a clean TLS
                   end only where the stream ended in order
    hold           other hosts hold connections open, from more addresses
                   than the relay has places and reopening at once, or
                   until its descriptors run out: a valid client is
                   served at once; the bounds of the waiting clients; a
                   stalled handshake is given up after 10 s without a bridge
    trickle        other hosts trickle ClientHellos, from 16 addresses,
                   with newcomers across a bridge, complete handshakes
                   without a certificate, hold the places with a canned
                   ClientHello while others keep half-closed connections
                   waiting, or rotate silent
                   connections over 40 addresses: the choice of a
                   connection to close ends, valid clients from addresses
                   of their own are served, also one that pauses in its
                   handshake, one closed once is served at its retry, and
                   the address of one served lately is spared
    partial        a client that sends part of a TLS record is given up after 10 s
    central-stall  a central that stops reading ends the bridge after 10 s, one
                   that does not answer the connect after 5 s
    client-stall   a client that stops reading ends the bridge after 10 s
After each stall the next client must be served.

Timing checks measure from an instant the test controls (its own connect or
send), below which the relay cannot have started the limit.  An upper bound
sits at least twice above what a loaded machine takes and below what the
fault it guards against gives: a limit that is not kept at all, which the
test's own, longer limit then shows.
"""
import os
import pty
import random
import re
import select
import signal
import socket
import sqlite3
import ssl
import struct
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import kessa  # noqa: E402

BUILD = os.environ.get("M2M_BUILD_DIR", "build")
SOURCE = os.environ.get("M2M_SOURCE_DIR", os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
RELAY = os.path.join(BUILD, "bin", "centralrelay")
KESSA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "kessa.py")
NEIGHBOUR = os.path.join(SOURCE, "tests", "sandbox", "neighbour")
CONTROLLER = "10.77.0.1"
# The other hosts: the neighbour host's own address and four more on its eth0.
OTHER_HOSTS = ["10.77.0.%d" % n for n in range(2, 7)]
DATABASE = "/tmp/standin/orvl.db"
VERSION_LINE = "Version: 0.0.7 [rev.1096]\n"
SEED_OPTIONS = "ip_address=127.0.0.1|bridge_port=45300|kessa_port=45301"

import e2eholders  # noqa: E402
from neighbourhost import NeighbourHost  # noqa: E402
from e2echecks import check, failures, kept_coming, side_by_side  # noqa: E402
from sandboxguard import require_sandbox  # noqa: E402


def set_central_options(options):
    with sqlite3.connect(DATABASE, timeout=10) as db:
        db.execute("UPDATE ORVLD_OBJECT SET OPTIONALP = ? WHERE ID = 20", (options,))


def tcp_sockets():
    """The TCP sockets of this network namespace, each as (local port, remote
    port, state, inode); the state as /proc/net/tcp writes it (0A listening,
    01 established)."""
    with open("/proc/net/tcp") as table:
        for line in table.readlines()[1:]:
            fields = line.split()
            yield (int(fields[1].rsplit(":", 1)[1], 16), int(fields[2].rsplit(":", 1)[1], 16), fields[3],
                   fields[9])


def listening(port):
    """True when a socket of this network namespace listens on the TCP port."""
    return any(local == port and state == "0A" for local, _, state, _ in tcp_sockets())


def status_lines(text):
    # Error lines go to standard output too, before and after the status line.
    return [line for line in text.split("\n") if re.fullmatch(r"-?\d+,-?\d+", line)]


def plain(text):
    """The text without the colour sequences of the log lines."""
    return re.sub(r"\x1b\[[0-9;]*m", "", text)


def run_once(*arguments, timeout=20):
    """The relay run to its end: (exit code, standard output without colours);
    a relay that has not ended in time is killed, with the code None."""
    process = subprocess.Popen([RELAY] + list(arguments), stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True)
    try:
        out, errors = process.communicate(timeout=timeout)
        sys.stderr.write(errors)  # a sanitizer's report, if any
        return process.returncode, plain(out)
    except subprocess.TimeoutExpired:
        process.kill()
        out, _ = process.communicate()
        return None, plain(out)


class Relay:
    """The relay on a terminal, so that its log lines arrive as they are written."""

    def __init__(self, *arguments, env=None, pass_fds=(), prefix=(), port=kessa.KESSA_PORT):
        arguments = arguments or ("--id", "21")
        self.port = port  # the port its central's options give it
        master, slave = pty.openpty()
        self.process = subprocess.Popen(list(prefix) + [RELAY] + list(arguments), stdin=subprocess.DEVNULL,
                                        stdout=slave, stderr=subprocess.STDOUT, close_fds=True,
                                        env=env, pass_fds=pass_fds)
        os.close(slave)
        self.master = master
        # The whole lines without their colours, and the line being written:
        # each line is cleaned once, so that looking at a long output stays
        # cheap and the reader keeps up with a relay that writes fast.
        self.lines = ""
        self.partial = ""
        self.lock = threading.Lock()
        threading.Thread(target=self._drain, daemon=True).start()

    def _drain(self):
        while True:
            try:
                chunk = os.read(self.master, 65536)
            except OSError:
                return
            if not chunk:
                return
            text = chunk.decode(errors="replace").replace("\r\n", "\n")
            with self.lock:
                whole, newline, self.partial = (self.partial + text).rpartition("\n")
                self.lines += plain(whole + newline)

    def text(self):
        with self.lock:
            return self.lines + plain(self.partial)

    def wait_for(self, text, seconds=10.0, times=1):
        """True once text is in the output (times times); for ordering only:
        when a line arrives says nothing of when it was written."""
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if self.text().count(text) >= times:
                return True
            time.sleep(0.02)
        return False

    def arrived_by(self, text, times, seconds):
        """The instant text was seen for the times-th time (at most seconds
        from now), or None.  The line was written before that instant: a
        lower bound measured to it is sound, an upper bound must be generous."""
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if self.text().count(text) >= times:
                return time.monotonic()
            time.sleep(0.02)
        return None

    def count(self, text):
        return self.text().count(text)

    def started(self):
        """True once the relay listens (it writes the status line before)."""
        if not self.wait_for("0,50001\n"):
            return False
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            if listening(self.port):
                return True
            time.sleep(0.05)
        return False

    def signal(self, number):
        self.process.send_signal(number)

    def wait(self, seconds=10.0):
        try:
            return self.process.wait(timeout=seconds)
        except subprocess.TimeoutExpired:
            return None

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
        code = self.wait()
        if code is None:
            self.process.kill()
            self.process.wait()
        time.sleep(0.1)  # the last lines
        return code


def bridges_over(relay, seconds=10.0):
    """Waits until every bridge has ended (its shutdown line written, or the
    line of a central that could not be reached), so that the relay waits for
    its next client again (a client that connects during a bridge waits in
    the backlog) and every line of those bridges is in."""
    deadline = time.monotonic() + seconds
    while (relay.count("CENTRALRELAY Bridge shutdown") + relay.count("main->main cannot open bridging socket")
           < relay.count("CENTRALRELAY Accept from SSL performed") and time.monotonic() < deadline):
        time.sleep(0.02)
    time.sleep(0.3)


def bridge_lines(relay, number, seconds=60.0):
    """The lines of the relay's bridge of that number (from 1), once its
    shutdown line has come: those after the shutdown line of the bridge
    before it, up to its own."""
    shutdown = "CENTRALRELAY Bridge shutdown"
    check(relay.wait_for(shutdown, seconds, times=number), "bridge %d has ended" % number)
    text = relay.text()
    ends = [found.end() for found in re.finditer(re.escape(shutdown), text)]
    if len(ends) < number:
        return ""
    return text[ends[number - 2] if number > 1 else 0:ends[number - 1]]


def bridge_ended(connection, relay):
    """Ends the client's bridge with a TLS close, waits for the relay's own
    (after its pause of 1 s), and then until the relay waits for its next
    client again."""
    connection.settimeout(10)
    try:
        connection.unwrap().close()
    except (OSError, ssl.SSLError):
        pass
    bridges_over(relay)


def waiting(relay):
    """Has a client served, so that the relay is known to wait in its loop for
    the next one."""
    served("a first client", relay=relay)


def ends_cleanly(relay, central, label):
    """The group's last client is served, and SIGTERM ends the relay with 0."""
    served(label)
    check(relay.stop() == 0, "SIGTERM: exit code 0")
    central.stop()


def served(label, seconds=20.0, relay=None):
    """A client with the test CA's certificate gets its bytes through and
    back; given the relay, it then waits for the end of its bridge."""
    start = time.monotonic()
    try:
        with kessa.connect(timeout=seconds) as connection:
            data = ("%s %f" % (label, start)).encode()
            answer = kessa.exchange(connection, data, seconds)
            took = time.monotonic() - start
            if relay is not None:
                bridge_ended(connection, relay)
    except (OSError, ssl.SSLError) as failure:
        return check(False, "%s: the next client is served (%s)" % (label, failure))
    return check(answer == data, "%s: the next client is served (%.1f s)" % (label, took))


# ---- startup ---------------------------------------------------------------

def group_startup():
    for arguments in (["-V"], ["-v"]):
        code, out = run_once(*arguments)
        check(code == 0 and out == VERSION_LINE, "%s prints the version and exits 0" % arguments[0])
    for arguments, what in ((["-v", "more"], "-v with a second argument is no version request"),
                            ([], "no --id"),
                            (["--id"], "--id without a value"),
                            (["--id", "21", "--ID", "999"], "the last --id wins (999 has no central)"),
                            (["--id", "abc"], "--id without digits reads 0")):
        code, out = run_once(*arguments)
        check(code == 1 and status_lines(out) == ["-1,-1"] and VERSION_LINE not in out,
              "%s: -1,-1 and exit 1 (got %r, %s)" % (what, status_lines(out), code))
    code, out = run_once("--id", "21", "--id", "999")
    check("main->dbparameters_from_csparameters error query from libledger <" in out and "returns no rows" in out,
          "a runner without a central: the no-rows line")

    # Each with what the empty-parameters line shows of ip, bridgeport and
    # kessaport ("set" or "nil"), and the invalid-port line when there is one.
    bad_configurations = [
        ("ip_address='127.0.0.1'|bridge_port=45300", "set set nil", None),
        ("bridge_port=45300|kessa_port=45301", "nil set set", None),
        ("ip_address=127.0.0.1|bridge_port=45300|kessa_port=abc", "set set nil",
         "invalid port <abc> for <kessa_port>"),
        ("ip_address=127.0.0.1|bridge_port=8080.0|kessa_port=45301", "set nil set",
         "invalid port <8080.0> for <bridge_port>"),
        ("ip_address=127.0.0.1|bridge_port=12abc|kessa_port=45301", "set nil set",
         "invalid port <12abc> for <bridge_port>"),
        ("ip_address=127.0.0.1|bridge_port=45300|kessa_port=", "set set nil",
         "invalid port <> for <kessa_port>"),
        ("ip_address=127.0.0.1|bridge_port='0'|kessa_port=45301", "set nil set",
         "invalid port <0> for <bridge_port>"),
        ("ip_address=127.0.0.1|bridge_port=45300|kessa_port=65536", "set set nil",
         "invalid port <65536> for <kessa_port>"),
    ]
    for options, shown, invalid in bad_configurations:
        set_central_options(options)
        code, out = run_once("--id", "21")
        line = re.search(r"main->dbparameters_from_csparameters error empty parameters from libledger "
                         r"\(something to configure yet\?\): ip (\S+), bridgeport (\S+), kessaport (\S+)", out)
        got = " ".join("nil" if value == "(nil)" else "set" for value in line.groups()) if line else "no line"
        check(code == 1 and status_lines(out) == ["-1,-1"] and got == shown
              and (invalid is None or "main->dbparameters_from_csparameters " + invalid in out),
              "option string %r: %s%s, -1,-1, exit 1 (got %s, %r, %s)"
              % (options, shown, ", " + invalid if invalid else "", got, status_lines(out), code))

    # A value holding a comma splits its database row: the reply is refused.
    set_central_options("ip_address=127.0.0.1|bridge_port=45300|kessa_port=45301|note=a,b")
    code, out = run_once("--id", "21")
    check(code == 1 and status_lines(out) == ["-1,-1"]
          and "main->dbparameters_from_csparameters error query from libledger: db_request::db_request error line" in out,
          "a row split by a comma fails the query: -1,-1")

    # A port text with a leading blank is a port; the relay listens on it.
    central = kessa.Central("echo")
    set_central_options("ip_address='127.0.0.1'|bridge_port=45300|kessa_port= 45301")
    relay = Relay()
    check(relay.started(), "kessa_port \" 45301\" is read as 45301")
    waiting(relay)
    check(relay.stop() == 0, "SIGTERM while waiting for a client: exit code 0")
    check("main->main cannot accept incoming connection, error <Interrupted system call> [port 45301, server fd"
          in relay.text(), "the wait for a client ends with EINTR on SIGTERM")
    check("CENTRALRELAY Bridge shutdown 1,1" not in relay.text(), "no bridge was open")
    set_central_options(SEED_OPTIONS)

    # The listening port taken: the status line first, then the error, exit 1.
    blocker = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    blocker.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    blocker.bind(("0.0.0.0", kessa.KESSA_PORT))
    blocker.listen(1)
    code, out = run_once("--id", "21")
    blocker.close()
    check(code == 1 and status_lines(out) == ["0,50001"]
          and "main->main cannot open listening socket on port <45301> due to error <Address already in use>" in out,
          "listening port taken: 0,50001, the listening-socket line, exit 1")

    # SIGPIPE with no client: the warning is written by the loop, the relay goes on.
    relay = Relay()
    check(relay.started(), "the relay starts on the seed's configuration")
    waiting(relay)
    relay.signal(signal.SIGPIPE)
    check(relay.wait_for("main->sigpipe_handler: kapuff PIPE!", 10), "SIGPIPE with no client: the PIPE warning")
    check(relay.process.poll() is None, "the relay goes on after SIGPIPE")
    served("after SIGPIPE", relay=relay)
    # SIGTERM and then SIGPIPE while the relay pauses after the interrupted
    # accept: the SIGPIPE must not cancel the SIGTERM.
    relay.signal(signal.SIGTERM)
    time.sleep(0.3)
    relay.signal(signal.SIGPIPE)
    code = relay.wait(10)
    check(code == 0, "SIGTERM followed by SIGPIPE: the relay still ends with 0 (got %s)" % code)
    relay.stop()
    check(relay.count("main->sigpipe_handler: kapuff PIPE!") == 2, "the second PIPE warning is written too")

    # Under the core service standard output is a pipe: each line must reach
    # it when it is written, not when a buffer fills or the relay ends.
    process = subprocess.Popen([RELAY, "--id", "21"], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 10
    while not listening(kessa.KESSA_PORT) and time.monotonic() < deadline:
        time.sleep(0.05)
    try:
        with kessa.connect(kessa.client_context(pair=None), timeout=5) as connection:
            kessa.read_until_closed(connection, 5)
    except (OSError, ssl.SSLError):
        pass
    piped = b""
    deadline = time.monotonic() + 10
    while b"ssl peer certificate not valid" not in piped and time.monotonic() < deadline:
        if select.select([process.stdout], [], [], 0.2)[0]:
            piped += os.read(process.stdout.fileno(), 65536)
    check(b"ssl peer certificate not valid" in piped and process.poll() is None,
          "on a pipe, a log line arrives while the relay runs")
    process.terminate()
    process.communicate(timeout=10)

    relay = Relay()
    check(relay.started(), "the relay starts again")
    relay.signal(signal.SIGSEGV)
    code = relay.wait(10)
    relay.stop()
    check(code == 1 and "tarnlib main->sigsegv_handler: kapuff SEGV!" in relay.text(),
          "SIGSEGV: the SEGV line and exit code 1 (got %s)" % code)
    option_texts_escaped()
    central.stop()


def system_log():
    """What the programs of this sandbox have sent to the system log."""
    with open(os.path.join(os.environ["M2M_SANDBOX_DIR"], "syslog"), "rb") as log:
        return log.read().decode(errors="replace")


def option_texts_escaped():
    """The central's settings are texts that the web interface edits: every
    line that shows one, on standard output or in the system log, shows its
    control bytes escaped, never the bytes themselves.  Each: the option
    string, whether the relay then serves clients (one is sent, so that the
    central's address is shown in the failed connect), and the lines."""
    control, shown = "\x1b[2J\x07", "\\x1B[2J\\x07"
    rows = [
        ("ip_address=127.0.0.1|bridge_port=45300|kessa_port=45%s301" % control, False,
         [("stdout", "main->dbparameters_from_csparameters invalid port <45%s301> for <kessa_port>" % shown)]),
        ("ip_address=127.0.0.1%s|bridge_port=45300|kessa_port=45301" % control, True,
         [("stdout", "utility->parse_optionalp_variables error converting in double the string '127.0.0.1%s'"
           % shown),
          ("system log", "Found connection parameters from database: ip_address <127.0.0.1%s>, bridge_port "
           "<45300>, kessa_port <45301>" % shown),
          ("stdout", "main->main cannot open bridging socket on address <127.0.0.1%s>, port <45300>" % shown)]),
    ]
    for options, serves, lines in rows:
        set_central_options(options)
        if serves:
            relay = Relay()
            check(relay.started(), "%r: the relay starts" % options)
            try:
                with kessa.connect(timeout=10) as connection:
                    kessa.read_to_end(connection, 10)
            except (OSError, ssl.SSLError):
                pass
            relay.wait_for("cannot open bridging socket", 5)
            relay.stop()
            out = relay.text()
        else:
            _, out = run_once("--id", "21", timeout=5)
        for where, line in lines:
            text = out if where == "stdout" else system_log()
            check(line in text and control not in text, "%r: %s shows %r" % (options, where, line))
    set_central_options(SEED_OPTIONS)


# ---- sigterm -------------------------------------------------------------------

def standin_pid(name):
    """The process ID of the stand-in whose command line holds name."""
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % entry, "rb") as command:
                if name.encode() in command.read().split(b"\0")[0]:
                    return int(entry)
        except OSError:
            continue
    return None


def connected_to(port):
    """True when a socket of this network namespace has an established
    connection to the TCP port on another socket."""
    return any(remote == port and state == "01" for _, remote, state, _ in tcp_sockets())


def group_sigterm(wait_delay_library):
    central = kessa.Central("echo")

    # The configuration read waits for a database manager that has stopped
    # answering: a SIGTERM then must end the relay all the same.
    database = standin_pid("standin_dbmanager")
    os.kill(database, signal.SIGSTOP)
    try:
        relay = Relay()
        deadline = time.monotonic() + 10
        while not connected_to(45168) and time.monotonic() < deadline:
            time.sleep(0.02)
        check(connected_to(45168), "the relay waits for the database manager's answer")
        relay.signal(signal.SIGTERM)
        code = relay.wait(10)
        check(code == 0, "SIGTERM while the configuration is read: exit code 0 (got %s)" % code)
        relay.stop()
    finally:
        os.kill(database, signal.SIGCONT)

    # SIGTERM at any moment from the status line on, through the opening of
    # the listening socket, the handlers and the TLS context, into the wait.
    codes = []
    for _ in range(20):
        relay = Relay()
        relay.wait_for("0,50001\n", 10)
        time.sleep(random.uniform(0, 0.03))
        relay.signal(signal.SIGTERM)
        codes.append(relay.wait(10))
        relay.stop()
    check(codes == [0] * len(codes), "SIGTERM at 20 moments of the start-up: exit code 0 each time (got %s)" % codes)

    # The same with the wait for a client entered late (waitdelay.cpp), so
    # that the signal comes after the relay's last look at its flags and
    # before the wait: alone, and with a stalled client waiting meanwhile.
    environment = dict(os.environ, LD_PRELOAD=wait_delay_library,
                       ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0")
    for stalled_client in (False, False, True, True):
        marks, mark_writer = os.pipe()
        environment["RELAY_WAIT_MARK_FD"] = str(mark_writer)
        relay = Relay(env=environment, pass_fds=(mark_writer,))
        os.close(mark_writer)
        marked = relay.started() and bool(select.select([marks], [], [], 10)[0]) and os.read(marks, 4096)
        stalled = None
        if marked and stalled_client:
            # The stalled client's bytes wake the wait; the next wait is the
            # one entered with a client pending.
            stalled = socket.create_connection((kessa.HOST, kessa.KESSA_PORT))
            stalled.sendall(kessa.client_hello()[:10])
            marked = bool(select.select([marks], [], [], 10)[0]) and os.read(marks, 4096)
        relay.signal(signal.SIGTERM)
        code = relay.wait(10)
        relay.stop()
        os.close(marks)
        if stalled is not None:
            stalled.close()
        check(marked and code == 0, "SIGTERM just before the wait for a client%s: exit code 0 (got %s)"
              % (" (a stalled client pending)" if stalled_client else "", code))
    central.stop()


# ---- relay -------------------------------------------------------------------

def group_relay():
    central = kessa.Central("echo")
    relay = Relay()
    check(relay.started(), "the relay starts")

    secret = b"user=kessa password=Secret-Word-42"
    with kessa.connect() as connection:
        check(connection.version() == "TLSv1.2", "the client speaks TLS 1.2 (%s)" % connection.version())
        answer = kessa.exchange(connection, secret, 10)
    check(answer == secret and central.received() == secret, "a message reaches the central and its answer the client")
    check(relay.wait_for("CENTRALRELAY Request data is: %d bytes" % len(secret), 10)
          and relay.wait_for("CENTRALRELAY Response data is: %d bytes" % len(secret), 10),
          "the log counts the relayed bytes")
    check(b"Secret-Word" not in relay.text().encode() and "[73] " not in relay.text()
          and not re.search(r"\[[0-9A-F]{2}\] ", relay.text()),
          "the log holds neither the relayed text nor a line per byte")

    # A client that resumes its TLS session is served too.
    context = kessa.client_context()
    with kessa.connect(context) as connection:
        kessa.exchange(connection, b"first", 10)
        session = connection.session
    raw = socket.create_connection((kessa.HOST, kessa.KESSA_PORT), timeout=20)
    try:
        with context.wrap_socket(raw, session=session) as connection:
            reused = connection.session_reused
            answer = kessa.exchange(connection, b"resumed", 10)
    except (OSError, ssl.SSLError) as failure:
        reused, answer = failure, b""
    check(reused is True and answer == b"resumed", "a resumed session is served (%s)" % reused)

    # One write of 3000 bytes is one TLS record: the part that the first read
    # of 1024 bytes leaves inside the TLS layer must follow at once.
    # The rest waiting in the TLS layer until the client's next bytes would
    # come back after the bridge's 10 s without traffic, or never.
    with kessa.connect() as connection:
        record = bytes(range(256)) * 11 + b"x" * 184
        connection.sendall(record)
        received, _ = b"", None
        connection.settimeout(5)
        try:
            while len(received) < len(record):
                chunk = connection.recv(65536)
                if not chunk:
                    break
                received += chunk
        except (socket.timeout, OSError, ssl.SSLError):
            pass
    check(received == record, "a 3000-byte record comes back whole within 5 s (got %d bytes)" % len(received))

    # 1 MiB each way, read while written.
    stream = os.urandom(1 << 20)
    with kessa.connect() as connection:
        echoed = kessa.exchange(connection, stream, 60)
    check(kessa.digest(central.received()) == kessa.digest(stream), "1 MiB from the client arrives intact at the central")
    check(kessa.digest(echoed) == kessa.digest(stream), "1 MiB from the central arrives intact at the client")
    # The fifth bridge of this relay: its lines end with its shutdown line.
    # The reader of the relay's terminal may be far behind the relay on a
    # loaded machine (the relay then waits for it in its writes), so the
    # bridge is found by its place, not by when the lines were read.
    later = bridge_lines(relay, 5)
    responses = [int(n) for n in re.findall(r"CENTRALRELAY Response data is: (\d+) bytes", later)]
    requests = [int(n) for n in re.findall(r"CENTRALRELAY Request data is: (\d+) bytes", later)]
    check(sum(responses) == len(stream) and max(responses) <= 1024 and sum(requests) == len(stream),
          "the byte counts add up to 1 MiB each way, at most 1024 bytes from the central per pass")
    ends_cleanly(relay, central, "after 1 MiB each way")


# ---- refused -------------------------------------------------------------------

def openssl(*arguments):
    subprocess.run(["openssl"] + list(arguments), check=True, capture_output=True)


def signed_pair(folder, name, ca_pair, days=2):
    """A client certificate and key signed by ca_pair (certificate, key),
    valid for days (negative: expired that many days ago)."""
    prefix = os.path.join(folder, name)
    openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
            "-subj", "/CN=client", "-keyout", prefix + ".key", "-out", prefix + ".csr")
    openssl("x509", "-req", "-in", prefix + ".csr", "-CA", ca_pair[0], "-CAkey", ca_pair[1],
            "-CAcreateserial", "-CAserial", prefix + ".srl", "-days", str(days), "-out", prefix + ".pem")
    return prefix + ".pem", prefix + ".key"


def ca_pair(folder, name, subject):
    prefix = os.path.join(folder, name)
    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2",
            "-subj", subject, "-keyout", prefix + ".key", "-out", prefix + ".pem")
    return prefix + ".pem", prefix + ".key"


CERTIFICATE_LINE = "main->main ssl peer certificate not valid, closing the connection"
HANDSHAKE_LINE = "Cstylecode->accept_SSLsocket SSL accept failed"
ACCEPT_LINE = "client fd -1, usessl 1]"


def connected_from(source, timeout=10.0):
    """A TCP connection to the relay from a source address of the
    controller's loopback: the relay logs one client of an address a
    minute, so that a row whose lines are counted comes from an address of
    its own."""
    raw = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        raw.bind((source, 0))
        raw.settimeout(timeout)
        raw.connect((kessa.HOST, kessa.KESSA_PORT))
    except BaseException:
        raw.close()
        raise
    return raw


def group_refused():
    central = kessa.Central("echo")
    relay = Relay()
    check(relay.started(), "the relay starts")
    with tempfile.TemporaryDirectory() as folder:
        sandbox_ca = ("/web/key/ZARNSERVERCA.crt", os.path.join(os.environ["M2M_SANDBOX_DIR"], "ca.key"))
        subject = subprocess.run(["openssl", "x509", "-in", sandbox_ca[0], "-noout", "-subject", "-nameopt", "compat"],
                                 check=True, capture_output=True, text=True).stdout.strip()[len("subject="):]
        tls = ssl.TLSVersion
        # Each: what the client offers, and the line that refuses it: the
        # certificate line after a completed handshake, or the handshake's
        # own failure; and for how long the client goes on writing after its
        # handshake (its bytes must be read, or the close becomes a reset).
        rows = [
            ("no certificate", kessa.client_context(pair=None), CERTIFICATE_LINE),
            ("no certificate, writing for 0.5 s", kessa.client_context(pair=None), CERTIFICATE_LINE, 0.5),
            ("a certificate of another CA",
             kessa.client_context(pair=signed_pair(folder, "other", ca_pair(folder, "other-ca", "/CN=other-ca"))),
             CERTIFICATE_LINE),
            ("a certificate of a CA with the same name and another key",
             kessa.client_context(pair=signed_pair(folder, "twin", ca_pair(folder, "twin-ca", subject))),
             CERTIFICATE_LINE),
            ("an expired certificate of the CA",
             kessa.client_context(pair=signed_pair(folder, "expired", sandbox_ca, days=-1)), CERTIFICATE_LINE),
            ("TLS 1.0", kessa.client_context(versions=(tls.TLSv1, tls.TLSv1)), HANDSHAKE_LINE),
            ("TLS 1.1", kessa.client_context(versions=(tls.TLSv1_1, tls.TLSv1_1)), HANDSHAKE_LINE),
            ("TLS 1.3", kessa.client_context(versions=(tls.TLSv1_3, tls.TLSv1_3)), HANDSHAKE_LINE),
        ]
        # Each row from an address of its own, and then the first row's
        # client again from its address: a client of an address whose lines
        # the relay wrote within the minute is refused all the same, and
        # its lines are left out.
        sources = ["127.0.0.%d" % (10 + index) for index in range(len(rows))]
        rows.append(("%s, again from its address" % rows[0][0],) + rows[0][1:])
        sources.append(sources[0])
        for index, ((label, context, line, *writing), source) in enumerate(zip(rows, sources)):
            logged = sources.index(source) == index
            before = {text: relay.count(text) for text in (CERTIFICATE_LINE, HANDSHAKE_LINE, ACCEPT_LINE)}
            connections = central.count()
            ending = "no handshake"
            try:
                with kessa.connect(context, raw=connected_from(source)) as connection:
                    connection.sendall(b"a refused client's bytes")
                    ending = "a write failed"
                    if not writing or keep_sending(connection, writing[0]) is None:
                        _, ending = kessa.read_to_end(connection, 5)
            except (OSError, ssl.SSLError):
                pass
            expected = "clean" if line == CERTIFICATE_LINE else "no handshake"
            check(ending == expected, "%s: %s (got %s)" % (label, "the handshake completes, then a clean TLS close"
                                                          if expected == "clean" else "the handshake fails", ending))
            if logged:
                check(relay.wait_for(ACCEPT_LINE, 5, times=before[ACCEPT_LINE] + 1)
                      and relay.count(line) == before[line] + 1
                      and relay.count(CERTIFICATE_LINE) + relay.count(HANDSHAKE_LINE)
                      == before[CERTIFICATE_LINE] + before[HANDSHAKE_LINE] + 1,
                      "%s: %r, then the accept line with client fd -1" % (label, line))
            served("after %s" % label, relay=relay)
            if not logged:
                # The client served after it came once the relay had done
                # with it.
                check(all(relay.count(text) == before[text] for text in before),
                      "%s: its lines are left out within the minute of its address's last ones" % label)
            check(central.count() == connections + 1, "%s: nothing reached the central" % label)
    ends_cleanly(relay, central, "after the refused clients")


# ---- close -----------------------------------------------------------------------

def keep_sending(connection, seconds):
    """Writes to the relay every 50 ms, reading nothing, until a write fails
    or seconds pass: the instant of the failed write, or None."""
    deadline = time.monotonic() + seconds
    connection.settimeout(1)
    while time.monotonic() < deadline:
        try:
            connection.sendall(b"more")
        except (OSError, ssl.SSLError):
            return time.monotonic()
        time.sleep(0.05)
    return None


def client_ends(connection, how):
    """The client ends its side first: with the TLS close notify (and waits
    for the relay's), with the end of its TCP stream alone (and reads to
    the end), or with a reset: what it then received, and how the relay's
    side ended ("reset by the client" after its own reset)."""
    connection.settimeout(20)
    if how == "close notify":
        try:
            connection.unwrap()
            return b"", "clean"
        except (OSError, ssl.SSLError) as failure:
            return b"", kessa.ending_of(failure)
    if how == "reset":
        connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        connection.close()
        return b"", "reset by the client"
    socket.socket.shutdown(connection, socket.SHUT_WR)  # the TCP end alone, no close notify
    return kessa.read_to_end(connection, 20)


class PrefixOf(bytes):
    """What a client may receive of a reply that the relay cuts: any first
    part of it, never other bytes."""


def received_as_expected(received, expected):
    return received == expected or (isinstance(expected, PrefixOf) and expected.startswith(received))


def pattern(size):
    """size bytes that show a lost or moved piece."""
    return bytes(index % 251 for index in range(size))


def group_close():
    central = kessa.Central("echo")
    relay = Relay()
    check(relay.started(), "the relay starts")
    reply = b"22 bytes of the reply "
    late_reply, big_reply = pattern(3000), pattern(65536)
    # Each: how the central takes part, what the client does, the line of
    # the bridge's end, the least time from the client's connect to its
    # close (the relay's limit and its pause of 1 s before the close; None
    # where the client closes first), what the client receives, how its TLS
    # may end, and how the central sees its connection end (None: not looked
    # at).  Only a stream that ended in order (the central closed it after
    # all its bytes were relayed, or the client ended it with its close
    # notify) ends with the close notify and the end of the central's
    # stream; every other end is an unexpected end for the client and a
    # reset for the central, so that neither takes a cut stream for a whole
    # one.  An end of the client's TCP stream without the close notify is
    # not in order (anyone on the path can forge it): the TLS layer may
    # answer it at once with a fatal alert, as good as an unexpected end,
    # the close following after the pause.  A bridge whose central
    # cannot be reached never begins its passes, so it writes no
    # bridge-shutdown line.  The client whose central is down writes a
    # request larger than the socket buffers and goes on writing until
    # 1.5 s after its connect, past the relay's pause: what it sends must be
    # read at every end, or the close is a reset that fails its write.
    CLEAN, CUT, CUT_BARE = ("clean",), ("unexpected end",), ("unexpected end", "alert")
    ended_by_client = "main->main recv from kessa with error 0, <Success>: the peer has performed an unexpected shutdown"
    rows = [
        ("a client that sends nothing", "echo", "idle", "main->main select failed for timeout", 11, b"", CUT,
         "reset"),
        ("the central closes in order after its reply", "close", "reply",
         "main->main recv from central with error 0, <Success>: the peer has performed an unexpected shutdown", 1,
         reply, CLEAN, None),
        ("the central resets after its reply", "reset", "reply",
         "main->main recv from central with error 104, <Connection reset by peer>", 1, reply, CUT, None),
        ("the central never answers", "stall", "request", "main->main select failed for timeout", 11, b"", CUT,
         None),
        ("the central refuses the connection", "down", "send",
         "main->main cannot open bridging socket on address <127.0.0.1>, port <45300> due to error "
         "<Connection refused>", 1, b"", CUT, None),
        ("the client ends with its close notify", "echo", "close notify", ended_by_client, 1, b"ping", CLEAN,
         "end"),
        ("the client ends its stream without the close notify", "echo", "end of stream", ended_by_client, 0,
         b"ping", CUT_BARE, "reset"),
        ("the client's stream ends without the close notify while 3,000 bytes come 0.3 s later", "late reply",
         "request, end of stream", ended_by_client, 0, PrefixOf(late_reply), CUT_BARE, "reset"),
        ("the client's stream ends without the close notify while 64 KiB come at once", "big reply",
         "request, end of stream", ended_by_client, 0, PrefixOf(big_reply), CUT_BARE, "reset"),
        ("the client resets part-way through its request", "quiet", "reset",
         "main->main recv from kessa with error 104, <Connection reset by peer>", None, b"",
         ("reset by the client",), "reset"),
        # Last: the relay ends.
        ("SIGTERM", "echo", "sigterm", "main->main select failed with error 'Interrupted system call'", 1, b"ping",
         CUT, "reset"),
    ]
    replies = {"late reply": (late_reply, 0.3), "big reply": (big_reply, 0.0)}
    for label, central_part, client_part, line, least, expected, expected_ending, central_ending in rows:
        if central_part == "down":
            central.stop()
        elif central_part in replies:
            central.mode = "reply"
            central.reply, central.reply_after = replies[central_part]
        else:
            central.mode = central_part
        central.release.clear()
        flags = {"sigterm": "1,1", "send": None}.get(client_part, "0,1")
        shutdowns = relay.count("CENTRALRELAY Bridge shutdown %s" % flags)
        connects = relay.count("CENTRALRELAY Connect to central performed")
        centrals = central.count()
        start = time.monotonic()
        ending, received = "no connection", b""
        try:
            with kessa.connect(timeout=10) as connection:
                if client_part in ("echo", "sigterm", "close notify", "end of stream"):
                    passes = relay.count("CENTRALRELAY Response data is: 4 bytes")
                    received = kessa.exchange(connection, b"ping", 5)
                    # The pass that relayed the answer is over: the relay
                    # waits in its select, where the SIGTERM finds it.
                    relay.wait_for("CENTRALRELAY Response data is: 4 bytes", 5, times=passes + 1)
                    time.sleep(0.3)
                elif client_part == "reply":
                    # The whole reply reaches the client before the central
                    # ends its side.
                    received = kessa.exchange(connection, reply, 5)
                    central.release.set()
                elif client_part in ("request", "request, end of stream"):
                    connection.sendall(b"ping")
                elif client_part == "reset":
                    # The central holds the first part of the request, and
                    # waits for the rest.
                    connection.sendall(b"the first part of a request")
                    deadline = time.monotonic() + 5
                    while (central.count() == centrals or not central.received()) and time.monotonic() < deadline:
                        time.sleep(0.02)
                elif client_part == "send":
                    # The relay's close comes 1 s after its accept at the
                    # earliest, and reads for at most 1 s after that.
                    try:
                        connection.sendall(b"a request that nobody will read" * (1 << 17))
                        failed = keep_sending(connection, start + 1.5 - time.monotonic())
                    except (OSError, ssl.SSLError) as failure:
                        failed = failure
                    if failed is not None:
                        raise ConnectionError("a write failed (%s)" % failed)
                if client_part == "sigterm":
                    relay.signal(signal.SIGTERM)
                if client_part in ("close notify", "end of stream", "request, end of stream", "reset"):
                    received_after, ending = client_ends(connection, client_part.rpartition(", ")[2])
                else:
                    received_after, ending = kessa.read_to_end(connection, 20)
                received += received_after
        except (OSError, ssl.SSLError) as failure:
            ending = kessa.ending_of(failure)
        elapsed = time.monotonic() - start
        check(ending in expected_ending,
              "%s: the client's TLS ends: %s (got %s)" % (label, " or ".join(expected_ending), ending))
        if least is not None:
            check(least <= elapsed <= least + 6, "%s: closed %.1f s after the connect (at least %d s)"
                  % (label, elapsed, least))
        check(received_as_expected(received, expected), "%s: the client got %s (%d bytes)"
              % (label, "a first part of what the central sent" if isinstance(expected, PrefixOf)
                 else "what the central sent", len(received)))
        check(relay.wait_for(line, 5) and (flags is None or relay.wait_for("CENTRALRELAY Bridge shutdown " + flags, 5,
                                                                           times=shutdowns + 1)),
              "%s: %r%s" % (label, line, " and the bridge-shutdown line with " + flags if flags else ""))
        if central_ending is not None:
            seen = central.ending()
            check(seen == central_ending, "%s: the central's connection ends with %s (got %s)"
                  % (label, "a reset" if central_ending == "reset" else "the end of its stream", seen))
        if central_part == "down":
            check(relay.count("CENTRALRELAY Connect to central performed") == connects, "%s: no connect line" % label)
            central.start()
        central.mode = "echo"
        central.release.set()
        if client_part == "sigterm":
            code = relay.wait(10)
            check(code == 0, "%s: exit code 0 (got %s)" % (label, code))
        else:
            served("after: %s" % label, relay=relay)

    # A client that goes on sending and never closes: the close reads what
    # it sends for at most a second, then the relay goes on.
    relay = Relay()
    check(relay.started(), "the relay starts again")
    central.stop()
    start = time.monotonic()
    with kessa.connect(timeout=10) as connection:
        failed = keep_sending(connection, 15)
    elapsed = failed - start if failed is not None else None
    check(elapsed is not None and 1 <= elapsed <= 8,
          "a client that goes on sending: its connection ends %s s after the connect (the pause and at most 1 s)"
          % ("%.1f" % elapsed if elapsed is not None else "no"))
    central.start()
    ends_cleanly(relay, central, "after the client that went on sending")


# ---- hold ------------------------------------------------------------------------

class Holder:
    """kessa.py hold on the neighbour host: per_address connections of the
    kind from each of the given addresses, each opened again reopen_after
    seconds after the relay closes it (0: at once, as an attacker would)."""

    def __init__(self, kind, per_address, addresses=OTHER_HOSTS, reopen_after=0.5):
        self.process = subprocess.Popen(
            [NEIGHBOUR, sys.executable, KESSA, "hold", kind, "--per-address", str(per_address),
             "--reopen-after", str(reopen_after), "--to", CONTROLLER] + list(addresses),
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.lines = []
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        for line in self.process.stdout:
            self.lines.append(line.strip())

    def holding(self, seconds):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if "holding" in self.lines:
                return True
            time.sleep(0.05)
        return False

    def stop(self):
        """'opened N closed M' of the holder."""
        self.process.stdin.close()
        try:
            self.process.wait(10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.thread.join(5)
        return next((line for line in self.lines if line.startswith("opened")), "no counts")


# The addresses given to the neighbour host's eth0 so far (none is taken
# back), and a lock for series that run side by side.
_added = set()
_adding = threading.Lock()


def add_other_hosts(addresses=OTHER_HOSTS):
    """Gives the addresses to the neighbour host's eth0, those it lacks in
    one call of `ip`: a client from a fresh address each time would
    otherwise cost the series two processes each."""
    with _adding:
        missing = [address for address in addresses if address not in _added]
        if not missing:
            return
        present = subprocess.run([NEIGHBOUR, "ip", "-4", "addr", "show", "dev", "eth0"], check=True,
                                 capture_output=True, text=True).stdout
        commands = "".join("addr add %s/24 dev eth0\n" % address for address in missing
                           if address + "/" not in present)
        if commands:
            subprocess.run([NEIGHBOUR, "ip", "-batch", "-"], input=commands, check=True, text=True)
        _added.update(missing)


def timed_echo(label, relay, seconds=30.0, raw=None):
    """A valid client's connect, handshake and echo: (answered, seconds
    taken); then it waits for the end of its bridge."""
    start = time.monotonic()
    data = ("%s %f" % (label, start)).encode()
    answer, took = b"", None
    try:
        with kessa.connect(timeout=seconds, raw=raw) as connection:
            answer = kessa.exchange(connection, data, seconds)
            took = time.monotonic() - start
            bridge_ended(connection, relay)
    except (OSError, ssl.SSLError):
        pass
    return answer == data, took if took is not None else time.monotonic() - start


def client_connections(pid, port=kessa.KESSA_PORT):
    """How many connections of the relay's port the process holds."""
    return e2eholders.program_connections(pid, port)


# A valid client's echo among hosts that hold the port: a connection that a
# holder stalls would hold it 10 s; on two busy cores it has taken up to
# about 2.2 s.
ECHO_LIMIT = 5.0
# Twice the relay's places, on the neighbour host's eth0 beside OTHER_HOSTS.
MANY_HOSTS = ["10.77.0.%d" % n for n in range(10, 42)]


def held_from(addresses, port=kessa.KESSA_PORT):
    """The connections that the addresses hold open to the relay's port now,
    in its table or in the kernel's queue in front of it (see
    e2eholders.held_from)."""
    return e2eholders.held_from(port, addresses)


def held_through(held, label):
    """The hosts held half the relay's 16 places, or more, at the median of
    the counts taken before each client."""
    ordered = sorted(held)
    median = ordered[len(ordered) // 2] if ordered else 0
    return check(median >= 8, "%s: the holders held a median of %d connections to the relay's port meanwhile, for "
                 "16 places (%d counts, from %d to %d)" % (label, median, len(ordered), ordered[0] if ordered else 0,
                                                           ordered[-1] if ordered else 0))


def echoes_answered(relay, holder, label, count, before_each=None):
    """count echoes of a valid client, one after the other, while the holder
    holds; the first that is not answered ends the series.  The holder is
    stopped after it."""
    times = []
    for attempt in range(count):
        if before_each is not None:
            before_each()
        answered, took = timed_echo("%s, echo %d" % (label, attempt), relay)
        times.append(took if answered else None)
        if not answered:
            break
    counts = holder.stop()
    return check(None not in times and max(times) <= ECHO_LIMIT,
                 "%s: a valid client's echo answers within %.0f s each time (%s; the holder %s)"
                 % (label, ECHO_LIMIT, ", ".join("%.2f s" % t if t is not None else "failed" for t in times),
                    counts))


def many_addresses(relay):
    """32 addresses, one idle connection each, opened again the moment the
    relay closes it: a valid client is served every time, while the holders
    hold their connections (a silent one waits in the kernel's queue until
    its deferred accept ends, then in the relay's table).  Closing the
    oldest connection would close the valid client's handshake in flight
    once 16 newer ones came."""
    label = "32 addresses, one silent connection each reopened at once"
    add_other_hosts(MANY_HOSTS)
    holder = Holder("silent", 1, MANY_HOSTS, reopen_after=0)
    holder.holding(10)
    time.sleep(1)
    held = []
    echoes_answered(relay, holder, label, 10, before_each=lambda: held.append(held_from(MANY_HOSTS)))
    held_through(held, label)


def group_hold():
    add_other_hosts()
    central = kessa.Central("echo")
    relay = Relay()
    check(relay.started(), "the relay starts")

    # Other hosts hold the port: 20 connections from each of five addresses,
    # each opened again shortly after the relay closes it.  A valid client
    # is served at once, every time.
    flooded_from = time.monotonic()
    for kind in ("silent", "hello"):
        label = "100 %s connections held by 5 other hosts" % ("silent" if kind == "silent" else "half-ClientHello")
        holder = Holder(kind, 20)
        holder.holding(10)
        time.sleep(1)
        echoes_answered(relay, holder, label, 5)

    many_addresses(relay)

    # The bounds: a flood from five addresses, eight connections each, never
    # closes the valid client's single connection, which came first; the
    # relay holds at most 16 waiting connections, and writes one line per
    # flooding address.
    valid = socket.create_connection((kessa.HOST, kessa.KESSA_PORT), timeout=10)
    time.sleep(0.2)
    holder = Holder("silent", 8)
    most = 0
    deadline = time.monotonic() + 3
    while time.monotonic() < deadline:
        most = max(most, client_connections(relay.process.pid))
        time.sleep(0.02)
    answered, took = timed_echo("after the flood", relay, raw=valid)
    counts = holder.stop()
    check(answered, "a flood from 5 addresses: the valid client's connection, held through it, is served "
                    "(%.2f s; the holder %s)" % (took, counts))
    check(most <= 16 + 1, "a flood from 5 addresses: at most 16 waiting connections, and the one being "
                          "taken in (%d)" % most)
    evictions = re.findall(r"main->main too many connections, closing the least active of address <([0-9.]+)> "
                           r"\(at most 16 in all and 4 per address, 16 more waiting\)", relay.text())
    minutes = 1 + int((time.monotonic() - flooded_from) / 60)
    evictions = [host for host in evictions if host not in MANY_HOSTS]  # the row of 32 addresses before
    check(set(evictions) == set(OTHER_HOSTS) and all(evictions.count(host) <= minutes for host in OTHER_HOSTS),
          "floods from 5 addresses: closing lines for each flooding address, at most one a minute, none for "
          "the valid client (%s)" % evictions)

    # One host alone, below the bound in all, keeps at most 4 connections.
    holder = Holder("silent", 8, OTHER_HOSTS[:1])
    holder.holding(10)
    most = 0
    deadline = time.monotonic() + 1.5
    while time.monotonic() < deadline:
        most = max(most, client_connections(relay.process.pid))
        time.sleep(0.02)
    counts = holder.stop()
    check(most <= 4 + 1, "one host with 8 connections: at most 4 wait, and the one being taken in (%d; the holder %s)"
          % (most, counts))

    # A stalled handshake is given up after 10 s of the relay's time without
    # a bridge: one that stalls while a bridge runs for a few seconds, and
    # one that stalls alone after it, each from an address of its own, whose
    # lines are so both written.
    timeouts = relay.count("'Connection timed out', for pid=")
    accept_timeouts = relay.count("cannot accept incoming connection, error <Connection timed out>")
    hello = kessa.client_hello()
    during = connected_from("127.0.0.30", timeout=30)
    during_opened = time.monotonic()
    during.sendall(hello[:len(hello) // 2])
    time.sleep(0.2)
    echoes = []
    with kessa.connect(timeout=10) as connection:
        for attempt in range(5):
            answer = kessa.exchange(connection, b"echo %d" % attempt, 5)
            echoes.append(time.monotonic() if answer == b"echo %d" % attempt else None)
            time.sleep(1)
        bridge_ended(connection, relay)
    bridge_over = time.monotonic()
    after = connected_from("127.0.0.31", timeout=30)
    after_opened = time.monotonic()
    after.sendall(hello[:len(hello) // 2])

    def closed_at(connection):
        try:
            while connection.recv(65536):
                pass
        except OSError:
            pass
        return time.monotonic()

    during_closed = closed_at(during)
    after_closed = closed_at(after)
    during.close()
    after.close()
    check(None not in echoes, "a bridge of five echoes a second apart")
    bridged = echoes[-1] - echoes[0] if None not in echoes else 0
    lasted = during_closed - during_opened
    check(10 + bridged <= lasted <= bridge_over - during_opened + 15,
          "a handshake stalled across a bridge of at least %.1f s is given up after %.1f s (10 s without the bridge)"
          % (bridged, lasted))
    lasted = after_closed - after_opened
    check(10 <= lasted <= 15, "a handshake stalled alone is given up after %.1f s" % lasted)
    check(relay.wait_for("'Connection timed out', for pid=", 5, times=timeouts + 2)
          and relay.wait_for("cannot accept incoming connection, error <Connection timed out>", 5,
                             times=accept_timeouts + 2),
          "each stalled handshake: the failed-accept line with ETIMEDOUT, then the accept line")
    ends_cleanly(relay, central, "after the stalled handshakes")

    full_descriptor_table()


def full_descriptor_table():
    """A relay allowed 20 descriptors, and 16 silent connections from four
    addresses: its waiting clients fill them, and every accept fails with
    EMFILE while the listening socket stays readable.  The relay rests
    instead of spinning (little CPU, the line once), and a valid client is
    served once the holders go."""
    label = "a descriptor limit of 20 and 16 silent holders"
    central = kessa.Central("echo")
    relay = Relay(prefix=("/usr/bin/prlimit", "--nofile=20"))
    check(relay.started(), "%s: the relay starts" % label)
    full_line = "cannot accept incoming connection, error <Too many open files>: the port waits"
    holder = Holder("silent", 4, OTHER_HOSTS[1:])
    try:
        full = check(relay.wait_for(full_line, 10), "%s: the waiting clients fill the descriptors (EMFILE)" % label)
        if full:
            share = e2eholders.cpu_share(relay.process.pid)
            check(share < 0.2, "%s: the relay rests while its descriptors are used up (%.0f %% CPU)"
                  % (label, 100 * share))
    finally:
        holder.stop()
    answered, took = timed_echo("%s, once the holders went" % label, relay)
    check(answered and took <= ECHO_LIMIT, "%s: once the holders went, a valid client is served (%.2f s)"
          % (label, took))
    check(relay.stop() == 0, "%s: SIGTERM: exit code 0" % label)
    central.stop()
    lines = relay.count(full_line)
    check(lines == 1, "%s: the full descriptor table is logged once (%d lines)" % (label, lines))


# ---- trickle ------------------------------------------------------------------------

# Addresses of the neighbour host's eth0 beside OTHER_HOSTS and MANY_HOSTS:
# hosts that trickle, a pool that new connections take in turn, and valid
# clients, each from an address that no client used before, so that the
# relay's memory of the clients whose certificate verified spares none of
# them.
TRICKLING_HOSTS = ["10.77.0.%d" % n for n in range(100, 116)]
POOL_HOSTS = ["10.77.0.%d" % n for n in range(120, 160)]
VALID_ADDRESSES = ["10.77.0.%d" % n for n in range(160, 250)]
VALID_HOSTS = iter(VALID_ADDRESSES)
# How often a trickling host sends its next byte.
TRICKLE_EVERY = 1.5
# How long a host that completes handshakes holds each connection the relay
# leaves open (it refuses each at once: none is left open that long).
REFRESH_EVERY = 1.5


def holders_on_neighbour(addresses, kind, **options):
    """e2eholders.py run on the neighbour host against the relay's port."""
    return started_holders(e2eholders.HolderGroup(kind, addresses, **options))


def started_holders(group, port=kessa.KESSA_PORT):
    """A HolderGroup run on the neighbour host against a relay's port."""
    add_other_hosts(group.sources)
    program = group.start(NEIGHBOUR, CONTROLLER, port)
    check(program.ready, "the holders of kind %s run" % group.kind)
    return program


def valid_client_from(host, address, label, relay, wait=0.0):
    """A valid client from the address on the neighbour host, its ClientHello
    wait seconds after its connect: its connect, handshake and echo
    (answered, seconds from its connect); then it waits for the end of its
    bridge."""
    def client():
        data = ("%s %f" % (label, time.monotonic())).encode()
        return kessa.echo_from(address, CONTROLLER, data, ECHO_LIMIT, port=relay.port, wait=wait)
    add_other_hosts([address])
    answered, took = host.run(client)
    bridges_over(relay)
    return answered and took <= ECHO_LIMIT, took


# Longer than a step may take (2 s): holders that have held the port for a
# while, not ones that have just come.
HELD_FOR = 2.5


def relay_filled(relay, seconds=8.0):
    """Waits until the relay holds its 16 places (a silent holder is handed
    over only after the kernel's deferred accept), and then HELD_FOR."""
    deadline = time.monotonic() + seconds
    while client_connections(relay.process.pid, relay.port) < 16 and time.monotonic() < deadline:
        time.sleep(0.05)
    time.sleep(HELD_FOR)


# A client's ClientHello 0, 2 or 10 ms after its connect, in turn: one that
# comes after the accept has taken the connection is what a rule by bytes
# took for an idle newcomer.
FIRST_FLIGHT_WAITS = (0.0, 0.002, 0.010)


class RelaySite:
    """Where a relay runs: the arguments that name its runner, the port it
    listens on and its echo central's port."""

    def __init__(self, arguments, port, central_port):
        self.arguments, self.port, self.central_port = arguments, port, central_port


SEED_RELAY = RelaySite(("--id", "21"), kessa.KESSA_PORT, kessa.CENTRAL_PORT)
# A second central and its relay's runner, recorded beside the seed's, so
# that two series of clients run side by side on relays of their own.
SECOND_PORTS = {"kessa_port": 45302, "bridge_port": 45303}


def second_relay():
    """Records the second central and its relay's runner: their RelaySite."""
    def recorded(db, name, msp, kind, options, php_class):
        return db.execute("INSERT INTO ORVLD_OBJECT (NAME, MSP, TYPE, OPTIONALP, PHPCLASS, IS_REMOTABLE, IS_VISIBLE, "
                          "IS_DISCOVERABLE, WITH_PERMISSION, ENABLE_FLAG, RENDERING_ID, CURRENT_VALUE, STATUS_ID) "
                          "VALUES (?, ?, ?, ?, ?, 0, 0, 0, 0, 1, -1, '', 0)",
                          (name, msp, kind, options, php_class)).lastrowid
    with sqlite3.connect(DATABASE, timeout=10) as db:
        central = recorded(db, "Second central", "", "ZARNCENTRAL",
                           "ip_address=127.0.0.1|bridge_port=%(bridge_port)d|kessa_port=%(kessa_port)d" % SECOND_PORTS,
                           "orvlZarnCentral")
        runner = recorded(db, "Second central relay runner", "/usr/local/bin/centralrelay", "CSCMD", "",
                          "orvlScriptRunner")
        db.execute("INSERT INTO ORVLD_OBJECT_RELATION (PARENTOBJ_ID, CHILDOBJ_ID, RELATION_WEB_TIPOLOGY, "
                   "ACCESS_MODE, ACTION, ACTION_VALUE, OPTIONAL) VALUES "
                   "(?, ?, 'ZARN_CENTRAL_RUNNER_RELATION', '', '', '', '')", (central, runner))
    return RelaySite(("--id", str(runner)), SECOND_PORTS["kessa_port"], SECOND_PORTS["bridge_port"])


def clients_among(hosts, label, count, least, fill=8.0, site=SEED_RELAY):
    """count valid clients, each from a fresh address and its ClientHello
    0, 2 or 10 ms after its connect in turn, one after the other while the
    hosts (HolderGroups) hold (once they have filled the relay's places, at
    most fill seconds): at least `least` must be served within ECHO_LIMIT;
    the hosts' connections are counted before each, but for those that
    only wait."""
    host = NeighbourHost()
    central = kessa.Central("echo", port=site.central_port)
    relay = Relay(*site.arguments, port=site.port)
    check(relay.started(), "%s: the relay starts" % label)
    programs = [started_holders(group, site.port) for group in hosts]
    holding = [address for group in hosts if not group.waits for address in group.sources]
    held, outcomes, served = [], [], 0
    try:
        relay_filled(relay, fill)
        for attempt in range(count):
            held.append(held_from(holding, site.port))
            wait = FIRST_FLIGHT_WAITS[attempt % len(FIRST_FLIGHT_WAITS)]
            answered, took = valid_client_from(host, next(VALID_HOSTS), "%s, client %d" % (label, attempt), relay,
                                               wait)
            served += 1 if answered else 0
            outcomes.append("%.0f ms: %s" % (1000 * wait, "%.2f s" % took if answered else "failed after %.2f s"
                                             % took))
    finally:
        opened = [program.stop() for program in programs]
    check(served >= least, "%s: %d of %d valid clients served within %.0f s, each from an address of its own, its "
          "ClientHello 0, 2 or 10 ms after its connect in turn (%s; the holders opened %d connections)"
          % (label, served, count, ECHO_LIMIT, "; ".join(outcomes), sum(opened)))
    held_through(held, label)
    # The relay's hosts press from one start through the whole series: one
    # turn.
    for group, total in zip(hosts, opened):
        if group.waits:
            kept_coming(group, total, 1, label)
    check(relay.stop() == 0, "%s: SIGTERM ends the relay with 0" % label)
    central.stop()


def trickling_addresses():
    """16 addresses, each holding one connection that trickles a ClientHello
    a byte every 1.5 s, reopened a second after the relay closes it (those
    that reopen at once come in the rows below): a trickled byte is no step,
    so they are stale 2 s after their accept, and a valid client, whose
    connection completes its steps in time, is served."""
    clients_among([e2eholders.HolderGroup("hello-trickle", TRICKLING_HOSTS, every=TRICKLE_EVERY)],
                  "16 addresses trickling a byte every 1.5 s", 12, 11)


def handshaking_hosts():
    """16 addresses, each holding one connection that completes a TLS 1.2
    handshake without a certificate, which the relay refuses, and is opened
    again at once: a handshake earns nothing over a first flight, and a
    valid client from an address never served before, once it has a place,
    is never closed for their arrivals.  Refused at once, the hosts' places
    come free and are taken again all the time: they fill the relay within
    a second or two, if ever all 16 at one instant."""
    clients_among([e2eholders.HolderGroup("handshake", TRICKLING_HOSTS, pause=0, every=REFRESH_EVERY)],
                  "16 addresses completing handshakes without a certificate", 12, 11, fill=2.0)


# Addresses that hold the places with a canned ClientHello, and addresses
# that keep connections waiting.
CANNED_HOSTS = ["10.77.0.%d" % n for n in range(60, 64)]
WAITING_HOSTS = ["10.77.0.%d" % n for n in range(64, 80)]
# How often a host with a canned ClientHello closes and reopens each of its
# connections: within the 2 s of the step that its answer begins.
CANNED_EVERY = 1.8


def holders_and_waiters(site):
    """4 addresses hold the relay's 16 places, 4 connections each, each
    sending one ClientHello made once for all (the host computes nothing),
    whose answer completes its first step, and closing and opening it again
    every 1.8 s; 16 more addresses keep one connection each waiting for a
    place: one byte and a half close, opened again once the relay closes
    it.  The places and the waiting places are shared by addresses in turn:
    a client from an address never given one is served."""
    clients_among([e2eholders.HolderGroup("canned", CANNED_HOSTS, per_kind=4, pause=0, every=CANNED_EVERY),
                   e2eholders.HolderGroup("half-close", WAITING_HOSTS, pause=0)],
                  "4 addresses holding with a canned ClientHello and 16 half-closed waiters", 12, 11, site=site)


def rotating_flood(site):
    """16 silent connections, each reopened at once from the next of 40
    addresses in turn: nothing counts against an address, so rotating gains
    the flood nothing, and a valid client is served."""
    clients_among([e2eholders.HolderGroup("idle", POOL_HOSTS, pause=0, rotate=16)],
                  "16 silent connections rotating over 40 addresses", 8, 7, site=site)


def half_hello_until_closed(address):
    """On the neighbour host: a connection from the address whose first
    bytes, half a ClientHello, come 50 ms after its connect, and which then
    waits for the relay to close it: the seconds until it did, from the
    connect; None after 15 s."""
    started = time.monotonic()
    raw = socket.socket()
    try:
        raw.bind((address, 0))
        raw.settimeout(5)
        raw.connect((CONTROLLER, kessa.KESSA_PORT))
        time.sleep(0.05)
        hello = kessa.client_hello()
        raw.sendall(hello[:len(hello) // 2])
        poller = select.poll()
        poller.register(raw, select.POLLRDHUP | select.POLLHUP | select.POLLERR)
        return time.monotonic() - started if poller.poll(15000) else None
    except OSError:
        return time.monotonic() - started
    finally:
        raw.close()


def closed_once_retries():
    """Among 16 trickling addresses, a client's first try, which sends half
    its ClientHello and stalls, is closed (by the bounds once its step's
    limit has passed, or at its deadline); its retry from the same address
    0.5 s after the close is a newcomer like any other, nothing counting
    against its address, and is served at once.  Three times."""
    label = "a client closed once among 16 trickling addresses"
    host = NeighbourHost()
    central = kessa.Central("echo")
    relay = Relay()
    check(relay.started(), "%s: the relay starts" % label)
    holders = holders_on_neighbour(TRICKLING_HOSTS, "hello-trickle", pause=0, every=TRICKLE_EVERY)
    try:
        relay_filled(relay)
        for attempt in range(3):
            address = next(VALID_HOSTS)
            add_other_hosts([address])
            closed = host.run(half_hello_until_closed, address)
            time.sleep(0.5)
            answered, took = valid_client_from(host, address, "%s, try %d" % (label, attempt + 1), relay)
            check(closed is not None and answered,
                  "%s, try %d: the first try closed after %s, the retry 0.5 s later served in %.2f s (%s)"
                  % (label, attempt + 1, "%.2f s" % closed if closed is not None else "more than 15 s", took,
                     "served" if answered else "not served"))
    finally:
        holders.stop()
    check(relay.stop() == 0, "%s: SIGTERM ends the relay with 0" % label)
    central.stop()


def pausing_client(address, newcomer_address):
    """On the neighbour host: a valid client from the address that pauses
    0.3 s in its handshake once the relay has answered its ClientHello (as a
    slow device computing its answer would), while a new connection from the
    other address comes in the middle of that pause; then its echo.  True
    when it was served."""
    raw = socket.socket()
    newcomer = socket.socket()
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    engine = kessa.client_context().wrap_bio(incoming, outgoing)
    paused = False
    try:
        raw.bind((address, 0))
        raw.settimeout(3 * ECHO_LIMIT)
        raw.connect((CONTROLLER, kessa.KESSA_PORT))
        while True:
            try:
                engine.do_handshake()
                raw.sendall(outgoing.read())
                break
            except ssl.SSLWantReadError:
                raw.sendall(outgoing.read())
                chunk = raw.recv(65536)
                if not chunk:
                    return False
                incoming.write(chunk)
                if not paused:
                    paused = True
                    time.sleep(0.15)
                    newcomer.bind((newcomer_address, 0))
                    newcomer.connect((CONTROLLER, kessa.KESSA_PORT))
                    newcomer.sendall(kessa.client_hello()[:1])
                    time.sleep(0.15)
        engine.write(b"echo")
        raw.sendall(outgoing.read())
        answer = b""
        while len(answer) < 4:
            chunk = raw.recv(65536)
            if not chunk:
                return False
            incoming.write(chunk)
            try:
                answer += engine.read(65536)
            except ssl.SSLWantReadError:
                pass
        return answer == b"echo"
    except (OSError, ssl.SSLError):
        return False
    finally:
        raw.close()
        newcomer.close()


def clients_in_their_handshake():
    """15 addresses trickle a ClientHello a byte every 0.1 s, each reopened at
    once when the relay closes it; a valid client pauses 0.3 s in its
    handshake, every holder sending bytes meanwhile, and a new connection
    comes in the middle of the pause.  Over the bound, stale holders go
    first, and each comes back at once within its limit; the client, which
    has completed its first flight, goes after every one of them that has
    completed none: it is served.  Eight clients, each from an address of
    its own."""
    label = "a valid client pausing in its handshake among 15 trickling addresses"
    host = NeighbourHost()
    central = kessa.Central("echo")
    relay = Relay()
    check(relay.started(), "%s: the relay starts" % label)
    holders = holders_on_neighbour(TRICKLING_HOSTS[:15], "hello-trickle", pause=0, every=0.1)
    served = 0
    try:
        time.sleep(HELD_FOR)
        for _ in range(8):
            address, newcomer = next(VALID_HOSTS), next(VALID_HOSTS)
            add_other_hosts([address, newcomer])
            served += 1 if host.run(pausing_client, address, newcomer) else 0
            bridges_over(relay)
    finally:
        holders.stop()
    check(served >= 7, "%s: %d of 8 served" % (label, served))
    check(relay.stop() == 0, "%s: SIGTERM ends the relay with 0" % label)
    central.stop()


def remembered_client_spared():
    """A client whose certificate verified is remembered: the next
    connection from its address, which sends half a ClientHello and stalls,
    is closed for none of 16 trickling addresses, only at its 10 s
    handshake limit, while the same connection from an address never served
    goes within a few seconds, as theirs do."""
    label = "a client served lately, among 16 trickling addresses"
    host = NeighbourHost()
    central = kessa.Central("echo")
    relay = Relay()
    check(relay.started(), "%s: the relay starts" % label)
    known, unknown = next(VALID_HOSTS), next(VALID_HOSTS)
    add_other_hosts([known, unknown])
    holders = holders_on_neighbour(TRICKLING_HOSTS, "hello-trickle", pause=0, every=TRICKLE_EVERY)
    try:
        relay_filled(relay)
        answered, took = valid_client_from(host, known, label, relay)
        check(answered, "%s: the client is served (%.2f s)" % (label, took))
        known_try = host.start(half_hello_until_closed, known)
        unknown_try = host.start(half_hello_until_closed, unknown)
        known_closed, unknown_closed = known_try.result(timeout=30), unknown_try.result(timeout=30)
    finally:
        holders.stop()
    check(known_closed is None or known_closed >= 10.0,
          "%s: its address's stalled connection is closed only at its 10 s limit (after %s)"
          % (label, "%.2f s" % known_closed if known_closed is not None else "more than 15 s"))
    check(unknown_closed is not None and unknown_closed < 8.0,
          "%s: an unknown address's stalled connection is closed for the holders (after %s)"
          % (label, "%.2f s" % unknown_closed if unknown_closed is not None else "more than 15 s"))
    check(relay.stop() == 0, "%s: SIGTERM ends the relay with 0" % label)
    central.stop()


def choice_after_a_bridge():
    """15 addresses trickle a ClientHello, a byte every 0.4 s; a valid client
    takes the sixteenth place and is bridged for 3 s, while new connections
    begin to come, one every 0.3 s from other addresses in turn, and wait in
    the listen queue.  When the bridge ends every waiting connection has
    bytes that arrived since its last step and the newcomers take the table
    over its bound: the relay chooses connections to close.  Each choice
    ends however slow the build: once the hosts have gone, the next valid
    client is served and SIGTERM ends the relay with 0.  (A choice that never
    ended kept the relay at full CPU for good, deaf to clients and to
    SIGTERM.)"""
    label = "15 addresses trickling and a newcomer every 0.3 s across a bridge"
    central = kessa.Central("echo")
    relay = Relay()
    check(relay.started(), "%s: the relay starts" % label)
    trickling = holders_on_neighbour(TRICKLING_HOSTS[:15], "hello-trickle", pause=0, every=0.4)
    newcomers = None
    try:
        time.sleep(2)
        bridged = False
        try:
            with kessa.connect(timeout=10) as connection:
                newcomers = holders_on_neighbour(POOL_HOSTS, "hello-trickle", every=0.4, new_every=0.3)
                for attempt in range(3):
                    data = b"bridged %d" % attempt
                    bridged = kessa.exchange(connection, data, 5) == data
                    time.sleep(1)
                bridge_ended(connection, relay)
        except (OSError, ssl.SSLError) as failure:
            check(False, "%s: the valid client's bridge failed (%s)" % (label, failure))
        check(bridged, "%s: a valid client is bridged for 3 s" % label)
        time.sleep(2)  # the relay takes the newcomers in and chooses
    finally:
        trickling.stop()
        if newcomers is not None:
            newcomers.stop()
    answered, took = timed_echo("%s, after the bridge" % label, relay, seconds=3 * ECHO_LIMIT)
    check(answered and took <= ECHO_LIMIT, "%s: then the next valid client is served (%.2f s)" % (label, took))
    check(relay.stop() == 0, "%s: SIGTERM ends the relay with 0" % label)
    central.stop()


def group_trickle():
    # Every fresh client's address at once, in one call.
    add_other_hosts(list(VALID_ADDRESSES))
    choice_after_a_bridge()
    # Two strings of series side by side, each on a relay of its own: most
    # of a series is spent on the relay's pause after each bridge.
    second = second_relay()
    side_by_side([trickling_addresses, handshaking_hosts],
                 [lambda: holders_and_waiters(second), lambda: rotating_flood(second)])
    closed_once_retries()
    clients_in_their_handshake()
    remembered_client_spared()


# ---- the slow groups -----------------------------------------------------------

def timed_cut(label, relay, action, wanted_line, least, most):
    """Runs action (which returns when the relay has ended its client) and
    checks that it took from least to most seconds."""
    start = time.monotonic()
    ended = action()
    elapsed = time.monotonic() - start
    check(ended and least <= elapsed <= most, "%s: cut after %.1f s" % (label, elapsed))
    check(relay.wait_for(wanted_line, 10), "%s: %r logged" % (label, wanted_line))


def send_cut(label, relay, failed_line, start):
    """A send that waits for a peer which stopped reading fails at the 10 s
    limit.  The relay cannot have begun that send before start, the test's
    own connect; the failure line is written 10 s after the send began, and
    seen later.  A send without the limit would never fail: the test waits
    for it far longer than twice what a loaded machine takes."""
    seen = relay.arrived_by(failed_line, 1, 60)
    check(seen is not None and 10 <= seen - start <= 40,
          "%s: the send fails %s s after the connect" % (label, "%.1f" % (seen - start) if seen else "no"))


def partial_record_client():
    """A TLS client that completes its handshake and then sends only the first
    half of a record: its socket."""
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    tls = kessa.client_context().wrap_bio(incoming, outgoing)
    raw = socket.create_connection((kessa.HOST, kessa.KESSA_PORT), timeout=20)
    while True:
        try:
            tls.do_handshake()
            break
        except ssl.SSLWantReadError:
            pending = outgoing.read()
            if pending:
                raw.sendall(pending)
            chunk = raw.recv(65536)
            if not chunk:
                raise OSError("the relay closed during the handshake")
            incoming.write(chunk)
    raw.sendall(outgoing.read())
    tls.write(b"p" * 200)
    record = outgoing.read()
    raw.sendall(record[:len(record) // 2])
    return raw


def group_partial():
    central = kessa.Central("echo")
    relay = Relay()
    check(relay.started(), "the relay starts")
    raw = partial_record_client()

    def until_closed():
        raw.settimeout(40)
        try:
            while raw.recv(65536):
                pass
            return True
        except socket.timeout:
            return False
        except OSError:
            return True

    # The read's limit runs from the half record on; then the pause of 1 s.
    # A read without the limit would hold the client until its own 40 s.
    timed_cut("a client that sends half a record", relay, until_closed,
              "main->main recv from kessa with error 110, <Connection timed out>", 11, 25)
    raw.close()
    check(central.received() == b"", "nothing of the half record reached the central")
    ends_cleanly(relay, central, "after the half record")


def group_central_stall():
    # A small receive buffer at the central, so that the relay's sends wait
    # soon after the client's first bytes.
    central = kessa.Central("stall", receive_buffer=8192)
    relay = Relay()
    check(relay.started(), "the relay starts")
    start = time.monotonic()
    connection = kessa.connect()
    connection.setblocking(False)
    block = b"s" * 16384

    def write_until_cut():
        # The relay's send to the central fills its buffers and then waits; the
        # client's writes stall in turn, until the relay gives up and closes.
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            readable, writable, _ = select.select([connection], [connection], [], 0.5)
            try:
                if readable and connection.recv(65536) == b"":
                    return True
                if writable:
                    connection.send(block)
            except (ssl.SSLWantReadError, ssl.SSLWantWriteError):
                pass
            except (OSError, ssl.SSLError):
                return True
        return False

    check(write_until_cut(), "a central that stops reading: the client is cut")
    send_cut("a central that stops reading", relay,
             "main->main send to central with error 110, <Connection timed out>", start)
    connection.close()
    central.mode = "echo"
    served("after the stalled central")
    central.stop()

    # A central whose accept queue is full drops the relay's connection
    # attempts without an answer: the connect is given up after 5 s.
    full = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    full.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    full.bind((kessa.HOST, kessa.CENTRAL_PORT))
    full.listen(0)
    filler = socket.create_connection((kessa.HOST, kessa.CENTRAL_PORT), timeout=5)
    start = time.monotonic()
    with kessa.connect() as connection:
        _, closed = kessa.read_until_closed(connection, 40)
    elapsed = time.monotonic() - start
    # The connect's limit runs from after the client's connect; then the
    # pause of 1 s before the close.  A connect without the limit would
    # wait for the system's own, minutes.
    check(closed and 6 <= elapsed <= 15 and relay.wait_for(
        "main->main cannot open bridging socket on address <127.0.0.1>, port <45300> due to error "
        "<Connection timed out>", 3),
        "a central that does not answer the connect: given up after %.1f s" % elapsed)
    filler.close()
    full.close()
    central.start()
    ends_cleanly(relay, central, "after the central that did not answer")


def group_client_stall():
    central = kessa.Central("flood")
    relay = Relay()
    check(relay.started(), "the relay starts")
    # The client reads the first bytes and then nothing, with a small
    # receive buffer, so that the relay's sends to it wait soon after.
    start = time.monotonic()
    connection = kessa.connect(receive_buffer=8192)
    connection.recv(1)
    send_cut("a client that stops reading", relay,
             "main->main send to kessa with error 110, <Connection timed out>", start)
    connection.close()
    central.mode = "echo"
    ends_cleanly(relay, central, "after the client that stopped reading")


GROUPS = {
    "startup": group_startup,
    "sigterm": group_sigterm,
    "relay": group_relay,
    "refused": group_refused,
    "close": group_close,
    "hold": group_hold,
    "trickle": group_trickle,
    "partial": group_partial,
    "central-stall": group_central_stall,
    "client-stall": group_client_stall,
}


def main():
    if len(sys.argv) != (3 if sys.argv[1:2] == ["sigterm"] else 2) or sys.argv[1] not in GROUPS:
        print("usage: e2e.py " + "|".join(GROUPS) + " [WAIT_DELAY_LIBRARY]", file=sys.stderr)
        return 2
    require_sandbox("tests/centralrelay/e2e.py")
    GROUPS[sys.argv[1]](*sys.argv[2:])
    if failures:
        print("%d check(s) failed" % len(failures))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
