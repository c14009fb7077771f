#!/usr/bin/env python3
"""peerhub end to end, inside the sandbox with the stand-ins.

The controller side runs <build>/bin/peerhub; the neighbour host (10.77.0.2)
searches for it with tests/client/search_client.py.  Checked: the start-up
status lines and exit codes, the 26-byte responses on the discovery group,
the runner rows, the requests that the core stand-in received, the datagrams
that must change nothing, the response sent when the runner cannot be
recorded, the attach-enable flag, the runner budget (which refuses before
any database request) and the log lines that SIGTERM must not lose when
standard output is a pipe.
"""
import fcntl
import json
import os
import pty
import re
import signal
import socket
import sqlite3
import struct
import subprocess
import sys
import threading
import time

BUILD = os.environ.get("M2M_BUILD_DIR", "build")
SOURCE = os.environ.get("M2M_SOURCE_DIR", ".")
PEERHUB = os.path.join(BUILD, "bin", "peerhub")
CLIENT = os.path.join(SOURCE, "tests", "client", "search_client.py")
NEIGHBOUR = os.path.join(SOURCE, "tests", "sandbox", "neighbour")
DATABASE = "/tmp/standin/orvl.db"
CORE_REQUESTS = "/tmp/standin/core-requests.log"
DATABASE_LOG = "/tmp/standin/dbmanager.log"
CORE_LOG = "/tmp/standin/core.log"
VERSION_LINE = "Version: 0.0.3 [rev.16103]\n"
NEIGHBOUR_ADDRESS = "10.77.0.2"
PER_SENDER = 4  # the runner budget of one sender within 60 seconds

sys.path.insert(0, os.path.join(SOURCE, "tests"))
from e2echecks import check, failures, finish  # noqa: E402
from sandboxguard import require_sandbox  # noqa: E402


def interface(request, offset, length):
    """Bytes of an interface request on this host's eth0 (SIOCGIFADDR, SIOCGIFHWADDR)."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        answer = fcntl.ioctl(s.fileno(), request, struct.pack("256s", b"eth0"))
    return answer[offset:offset + length]


def controller_address():
    return socket.inet_ntoa(interface(0x8915, 20, 4))


def controller_mac():
    return ":".join("%02x" % b for b in interface(0x8927, 18, 6))


def sql(statement, *parameters):
    with sqlite3.connect(DATABASE, timeout=10) as db:
        return db.execute(statement, parameters).fetchall()


def runner_rows():
    """The peerlink runners recorded so far: (ID, MSP, TYPE, PHPCLASS, OPTIONALP, STATUS_ID)."""
    return sql("SELECT ID, MSP, TYPE, PHPCLASS, OPTIONALP, STATUS_ID FROM ORVLD_OBJECT "
               "WHERE MSP LIKE '/usr/local/bin/peerlink%' ORDER BY ID")


def core_requests():
    try:
        with open(CORE_REQUESTS) as log:
            return [line.rstrip("\n") for line in log if line.startswith("SERVICE_RUNONELEMENT")]
    except FileNotFoundError:
        return []


def started_command(runner_id):
    """The command line that the core stand-in started for a runner, as it
    read it from the runner's record ("--id" appended left out)."""
    try:
        with open(CORE_LOG, errors="replace") as log:
            found = re.search(r"runner %d started as process \d+: (.*) --id %d\n" % (runner_id, runner_id),
                              log.read())
    except FileNotFoundError:
        return None
    return found.group(1) if found else None


def database_statements():
    """How many statements have reached the database manager so far."""
    with open(DATABASE_LOG) as log:
        return sum(1 for line in log
                   if "standin_dbmanager: DML-SQL " in line or "standin_dbmanager: DDL-SQL " in line)


def search(*arguments, listen=None):
    """The responses to one search.  A search that is answered is given
    long, since the answer waits for a runner's start, which a loaded machine
    makes slow; listening goes on a second after the first answer, to hear a
    second one.  A search that must go unanswered is given listen seconds."""
    timing = ["--listen", "15", "--settle", "1"] if listen is None else ["--listen", str(listen)]
    out = subprocess.run([NEIGHBOUR, "python3", CLIENT, "send"] + timing + list(arguments),
                         capture_output=True, text=True, timeout=60)
    if out.returncode != 0:
        raise RuntimeError("search client failed: " + out.stderr)
    return json.loads(out.stdout)["responses"]


class Peerhub:
    """peerhub on a terminal, so that its log lines arrive line by line."""

    def __init__(self):
        master, slave = pty.openpty()
        self.process = subprocess.Popen([PEERHUB], stdin=subprocess.DEVNULL, stdout=slave,
                                        stderr=subprocess.STDOUT, close_fds=True)
        os.close(slave)
        self.master = master
        self.output = ""
        self.lock = threading.Lock()
        threading.Thread(target=self._drain, daemon=True).start()

    def _drain(self):
        while True:
            try:
                chunk = os.read(self.master, 4096)
            except OSError:
                return
            if not chunk:
                return
            with self.lock:
                self.output += chunk.decode(errors="replace").replace("\r\n", "\n")

    def text(self):
        with self.lock:
            return self.output

    def logged(self, pattern, seconds=10):
        """Whether a line matching the pattern arrives within seconds: the
        terminal's reader may lag behind peerhub on a loaded machine."""
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if re.search(pattern, self.text()) is not None:
                return True
            time.sleep(0.05)
        return re.search(pattern, self.text()) is not None

    def first_line(self, seconds=10):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            text = self.text()
            if "\n" in text:
                return text.split("\n", 1)[0] + "\n"
            time.sleep(0.05)
        return self.text()

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        try:
            return self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            return None


def status_lines(stdout):
    # The error lines of a failed step go to standard output too, before the status line.
    return [line for line in stdout.split("\n") if re.fullmatch(r"-?\d+,-?\d+", line)]


def check_start_failures():
    # "unshare -n": only lo, down, and no multicast route, so the discovery
    # group cannot be joined and a normal start fails.
    offline = ["unshare", "-n", PEERHUB]
    for argument in ("-V", "-v"):
        out = subprocess.run(offline + [argument], capture_output=True, text=True, timeout=10)
        check(out.returncode == 0 and out.stdout == VERSION_LINE,
              "peerhub %s prints the version and exits 0 before opening any socket" % argument)
    out = subprocess.run(offline, capture_output=True, text=True, timeout=10)
    check(out.returncode == 1 and status_lines(out.stdout) == ["-1,-1"],
          "without a network the status line is -1,-1 and the exit code 1 (got %r, %s)"
          % (status_lines(out.stdout), out.returncode))
    out = subprocess.run(offline + ["-v", "more"], capture_output=True, text=True, timeout=10)
    check(out.returncode == 1 and VERSION_LINE not in out.stdout and status_lines(out.stdout) == ["-1,-1"],
          "\"-v\" with a second argument is no version request: peerhub starts (and fails here)")


def check_response(responses, ssl, before, requests_before):
    label = "TLS wanted" if ssl else "TLS not wanted"
    if not check(len(responses) == 1, "%s: exactly one response (got %d)" % (label, len(responses))):
        return
    response = responses[0]
    check(response["length"] == 26 and not response["errors"],
          "%s: the response follows the byte layout %s" % (label, response["errors"]))
    check(response["tag"] == 7 and response["version"] == "0.0.3", "%s: tag 7, version 0.0.3" % label)
    address = controller_address()
    reversed_octets = bytes(reversed(socket.inet_aton(address))).hex().upper()
    check(response["hex"][16:24] == reversed_octets and response["ip"] == address,
          "%s: address %s sent with its octets reversed" % (label, address))
    check(response["uid"] == controller_mac(), "%s: UID is eth0's hardware address" % label)
    new_rows = [row for row in runner_rows() if row not in before]
    if not check(len(new_rows) == 1, "%s: one runner row recorded (got %d)" % (label, len(new_rows))):
        return
    runner_id, command, kind, php_class, options, status = new_rows[0]
    # The started peerlink takes "--first-run" out of its record at once; the
    # command line as recorded is the one the core stand-in started.
    command = started_command(runner_id) or command
    expected = "/usr/local/bin/peerlink --first-run%s --fd \\d+ --listen-for-attach-on-port %d" % (
        "" if ssl else " --noSSL", response["port"])
    check(re.fullmatch(expected, command) is not None,
          "%s: the runner's command line %r carries the announced port" % (label, command))
    check((kind, php_class, options, status) == ("CSCMD", "orvlScriptRunner",
                                                 "loop=1|timer=0|startup=1|interpreter=c", 1),
          "%s: the runner row's TYPE, PHPCLASS, options and status" % label)
    new_requests = core_requests()[len(requests_before):]
    wanted = "SERVICE_RUNONELEMENT\t127.0.0.1\t586\t%d\tRUN\tNO-PAYLOAD\tNO-OPTIONALS\tNO-HASHCODE\tCOMMANDLINETOOL" % runner_id
    check(new_requests == [wanted], "%s: the core service got one RUN of runner %d (got %r)"
          % (label, runner_id, new_requests))


def check_nothing_happens(label, *arguments):
    before, requests_before = runner_rows(), core_requests()
    responses = search(*arguments, listen=1.5)
    check(not responses and runner_rows() == before and core_requests() == requests_before,
          "%s: no response, no runner, no core request" % label)


def check_answered_without_runner():
    """The runner cannot be recorded (the database refuses the insert): the
    remote controller is answered all the same, and nothing is run."""
    sql("CREATE TRIGGER refuse_runner BEFORE INSERT ON ORVLD_OBJECT BEGIN SELECT RAISE(ABORT, 'refused'); END")
    try:
        before, requests_before = runner_rows(), core_requests()
        responses = search("--ssl", "1")
    finally:
        sql("DROP TRIGGER refuse_runner")
    check(len(responses) == 1 and responses[0]["length"] == 26 and not responses[0]["errors"]
          and responses[0]["port"] > 1024,
          "a runner that cannot be recorded: the response is sent all the same")
    check(runner_rows() == before and core_requests() == requests_before,
          "a runner that cannot be recorded: no row and no core request")


def check_log_lines_kept_on_sigterm():
    """Under the core service standard output is a pipe, and SIGTERM ends
    peerhub at once: the lines it logged before must reach the pipe all the same."""
    process = subprocess.Popen([PEERHUB], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT)
    first = process.stdout.readline().decode(errors="replace")
    check(re.fullmatch(r"0,\d+\n", first) is not None, "into a pipe: the start-up status line (got %r)" % first)
    search("--raw", "7A5500070003000101321500", listen=0.5)
    time.sleep(0.2)
    process.send_signal(signal.SIGTERM)
    try:
        rest = process.communicate(timeout=10)[0].decode(errors="replace")
    except subprocess.TimeoutExpired:
        process.kill()
        rest = process.communicate()[0].decode(errors="replace")
    check(process.returncode == 0 and "unknown multicast datagram received" in rest,
          "into a pipe: the line logged before SIGTERM is not lost (exit code %s, got %r)"
          % (process.returncode, rest))


def main():
    require_sandbox("tests/peerhub/e2e.py")
    check_start_failures()
    peerhub = Peerhub()
    try:
        line = peerhub.first_line()
        check(re.fullmatch(r"0,\d+\n", line) is not None and int(line[2:]) > 0,
              "the start-up status line is 0,<commands port> (got %r)" % line)

        for ssl in (1, 0):
            before, requests_before = runner_rows(), core_requests()
            check_response(search("--ssl", str(ssl)), ssl, before, requests_before)

        check_nothing_happens("a request with a bad CRC", "--raw", "7A55000700030001013216")
        check_nothing_happens("a 12-byte datagram", "--raw", "7A5500070003000101321500")
        check_nothing_happens("another controller's response",
                              "--response-of", "10.77.0.2,40000,020000000002")

        sql("DELETE FROM ORVL_M2M_CONFIGURATION WHERE NAME='ORVL_M2M_ATTACH_ENABLE_FLAG'")
        check_nothing_happens("a request while the attach-enable flag is absent", "--ssl", "1")
        check(peerhub.logged(re.escape("ERROR gateway handler run() exit with error")),
              "the refused request leaves the gateway-handler error line in the log")
        sql("INSERT INTO ORVL_M2M_CONFIGURATION (NAME, VALUE) VALUES ('ORVL_M2M_ATTACH_ENABLE_FLAG', '1')")

        check_answered_without_runner()

        # Three requests of this sender counted against its budget above; one more is allowed.
        for _ in range(PER_SENDER - 3):
            check(len(search("--ssl", "1")) == 1, "a request within the runner budget is answered")
        statements = database_statements()
        check_nothing_happens("a request beyond the runner budget of its sender", "--ssl", "1")
        check(database_statements() == statements,
              "a request beyond the runner budget costs no database request")
        check(peerhub.logged(r"too many runners.*<%s>" % re.escape(NEIGHBOUR_ADDRESS)),
              "the refused request leaves a warning naming its sender")
    finally:
        code = peerhub.stop()
    check(code == 0, "SIGTERM ends peerhub with exit code 0 (got %s)" % code)
    check_log_lines_kept_on_sigterm()
    return finish()


if __name__ == "__main__":
    sys.exit(main())
