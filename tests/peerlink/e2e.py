#!/usr/bin/env python3
"""peerlink end to end, inside the sandbox with the stand-ins; the neighbour's
side is tests/client/peer_client.py on the neighbour host.

  e2e.py session [--noSSL]   the whole session: a search answered by peerhub,
                             the runner started by the core stand-in, attach,
                             discovery, register, doaction, the pushed
                             changestatus, getstatus and the clear-all detach
                             after which the runner exits 0 without its rows
  e2e.py program             the program's start-up failures, the time
                             limits of its connections, a long response to
                             a neighbour that reads it slowly, and the
                             clear-all detach whose deletion fails in the
                             database
  e2e.py timeout             the attach time-out (slow: more than 60 s), after
                             a failed attach that named a known neighbour
  e2e.py pushes              where pushes land for each address a neighbour
                             may announce at its attach
  e2e.py held [--noSSL]      other hosts hold the runner's port with idle,
                             trickling, half-handshaken and never-reading
                             connections, from more addresses than the
                             runner has places, reopened at once, or until
                             its descriptor table is full: the neighbour is
                             served all the same, its own connection is never
                             the one closed, and a held connection ends at
                             10 s
  e2e.py trickle [--noSSL]   16 other addresses trickle a byte every 1.5 s,
                             or 16 silent connections rotate over 40
                             addresses, each reopened at once, or (over
                             TLS) 16 addresses complete a TLS handshake on
                             every connection and refresh it every 1.5 s,
                             or 4 addresses hold the places with a canned
                             ClientHello while 16 keep half-closed
                             connections waiting: a neighbour's first
                             attach is answered at its first try (its
                             ClientHello 0, 2 or 10 ms after its connect),
                             and one whose first try was closed gets in at
                             its second
"""
import os
import select
import socket
import ssl
import sys
import time

from e2elib import (CONTROLLER, NEIGHBOUR, PEERHUB, PEERLINK, SOURCE, NeighbourHost, Program, accepted_connections,
                    check, finish, free_port, insert_runner, other_hosts, peer_client, runner_exit_code,
                    kept_coming, search_client, session_rows, side_by_side, sql, start_database, started_by_core,
                    stop_database)
from e2eholders import KINDS, HolderGroup, HolderProgram, Holders, cpu_share, half_client_hello, held_from
from sandboxguard import require_sandbox

VERSION_LINE = "Version: 0.0.5 [rev.735]"


def sound(exchange, what):
    problems = exchange.wire_problems()
    return check(not problems, "%s: the response keeps the wire form %s" % (what, problems))


def enable_neighbour(uid):
    """What the web interface does for a new neighbour."""
    sql("UPDATE ORVLD_NEIGHBOUR SET ENABLE_FLAG = 1 WHERE HOST_UID = ?", uid)


def ids_of(objects):
    return sorted(entry["id"] for entry in objects or [])


def item_value(objects, object_id, name):
    for entry in objects or []:
        if entry["id"] == object_id:
            for item in entry.get("items", []):
                if item["name"] == name:
                    return item["current_value"]
    return None


def search(neighbour, ssl):
    def ask():
        listener = search_client.open_listener()
        try:
            search_client.send(search_client.build_request(ssl=ssl))
            # The answer waits for the runner's start: given long, ended a
            # second after it comes.
            return search_client.collect(listener, 15.0, settle=1.0)
        finally:
            listener.close()
    return neighbour.run(ask)


def whole_session(tls):
    label = "over TLS" if tls else "with --noSSL"
    neighbour = NeighbourHost()
    hub = Program(PEERHUB)
    listener = None
    try:
        check(hub.status_line().startswith("0,"), "peerhub is up")
        responses = search(neighbour, 1 if tls else 0)
        if not check(len(responses) == 1 and not responses[0]["errors"], "%s: one search response" % label):
            return
        port = responses[0]["port"]
        runner = sql("SELECT ID, MSP FROM ORVLD_OBJECT WHERE TYPE = 'CSCMD' AND MSP LIKE ?",
                     "%%--listen-for-attach-on-port %d" % port)
        if not check(len(runner) == 1, "%s: the runner of port %d is recorded" % (label, port)):
            return
        runner_id = runner[0][0]
        check(("--noSSL" in runner[0][1]) != tls, "%s: the runner's command line %r" % (label, runner[0][1]))

        listener = neighbour.run(peer_client.PushListener, tls=tls, echo=print)
        session = neighbour.session(port, tls=tls)
        attach = neighbour.attach(session, ipport=listener.port)
        check(attach.result == 0 and len(session.token) == 12, "%s: the attach succeeds with a token" % label)
        sound(attach, "attach")
        uid = session.source
        check(started_by_core(runner_id), "%s: the core stand-in started the runner it serves" % label)
        stored = sql("SELECT ID, ENABLE_FLAG, USE_SSL, HOST_IP_ADDRESS, HOST_PORT FROM ORVLD_NEIGHBOUR "
                     "WHERE HOST_UID = ?", uid)
        check(len(stored) == 1 and stored[0][1:] == (0, 1 if tls else 0, NEIGHBOUR, listener.port),
              "%s: the neighbour is recorded disabled (%r)" % (label, stored))
        neighbour_id = stored[0][0] if stored else -1
        check(neighbour.run(session.discovery).result == 29, "%s: disabled, discovery fails its check" % label)
        enable_neighbour(uid)

        top = neighbour.run(session.discovery)
        sound(top, "discovery of the top level")
        check(top.result == 0 and ids_of(top.response.get("objects")) == [10],
              "%s: the top level holds the room" % label)
        room = neighbour.run(session.discovery, 10)
        sound(room, "discovery of the room")
        check(room.result == 0 and ids_of(room.response.get("objects")) == [11, 12, 15],
              "%s: the room shows the light, the dimmer and the alarm (%r)"
              % (label, ids_of(room.response.get("objects"))))
        check(neighbour.run(session.register, [12]).result == 0, "%s: the dimmer is registered" % label)

        action = neighbour.run(session.doaction, [(12, "POWER", "ON", "1")])
        sound(action, "doaction")
        check(action.result == 0, "%s: the doaction switches the dimmer's POWER on" % label)
        push = listener.get(timeout=15)
        check(push is not None, "%s: the neighbour's listener receives a push" % label)
        if push is not None:
            check(not push.wire_problems(), "%s: the push keeps the wire form %s" % (label, push.wire_problems()))
            message = push.message or {}
            check(message.get("function") == "changestatus" and message.get("target") == uid
                  and item_value(message.get("objects"), 12, "POWER") == "1",
                  "%s: it is a changestatus of the dimmer with POWER 1" % label)

        status = neighbour.run(session.getstatus, {12: ["POWER"]})
        sound(status, "getstatus")
        check(status.result == 0 and item_value(status.response.get("objects"), 12, "POWER") == "1",
              "%s: getstatus reads POWER 1" % label)

        browser = sql("SELECT ID FROM ORVLD_OBJECT WHERE TYPE = 'CLIENTBROWSER' AND OPTIONALP = ?",
                      "neighbour_id=%d" % neighbour_id)
        detach = neighbour.run(session.detach, True)
        sound(detach, "detach")
        check(detach.result == 0, "%s: the clear-all detach succeeds" % label)
        check(runner_exit_code(runner_id) == 0, "%s: the runner exits with code 0" % label)
        browser_id = browser[0][0] if browser else -1
        check(not sql("SELECT ID FROM ORVLD_OBJECT WHERE ID IN (?, ?)", runner_id, browser_id)
              and not sql("SELECT ID FROM ORVLD_NEIGHBOUR WHERE ID = ?", neighbour_id)
              and not sql("SELECT ID FROM ORVLD_OBJECT_RELATION WHERE CHILDOBJ_ID = ?", browser_id),
              "%s: the runner, neighbour and client-browser rows and their relations are gone" % label)
    finally:
        if listener is not None:
            neighbour.run(listener.close)
        hub.stop()


def start_runner(*options, first_run=True, ssl=True, port=None):
    port = port or free_port()
    runner_id = insert_runner(port, first_run, ssl)
    arguments = ["--listen-for-attach-on-port", str(port), "--id", str(runner_id)]
    arguments += (["--first-run"] if first_run else []) + ([] if ssl else ["--noSSL"]) + list(options)
    return Program(PEERLINK, *arguments), port, runner_id


def start_failures():
    for argument in ("-V", "-v"):
        program = Program(PEERLINK, argument)
        code = program.wait(10)
        check(code == 0 and program.output() == [VERSION_LINE], "%s prints the version and exits 0" % argument)

    cases = [
        ("without a runner record", ["--noSSL", "--listen-for-attach-on-port", str(free_port())],
         "main error: no runner record was read"),
        ("with a runner ID that names no record", ["--noSSL", "--id", "99999"], "main error: no runner record"),
        ("-v with further arguments is a start", ["-v", "--id", "99999"], "main error: no runner record"),
    ]
    for what, arguments, line in cases:
        program = Program(PEERLINK, *arguments)
        code = program.wait(10)
        lines = program.output()
        check(code == 1 and lines[:1] and lines[0].startswith("0,") and program.logged(line),
              "%s: the status line, then the error and exit code 1 (%s, %r)" % (what, code, lines))

    import socket
    taken = socket.socket()
    taken.bind(("0.0.0.0", 0))
    taken.listen(1)
    program, _, _ = start_runner(port=taken.getsockname()[1])
    code = program.wait(10)
    taken.close()
    check(code == 1 and program.status_line().startswith("0,") and program.logged("main error creating client socket!")
          and len([line for line in program.output() if line.startswith(("0,", "-1,"))]) == 1,
          "the port already taken: one status line, the error and exit code 1")

    import os
    os.rename("/web/key/m2mserver.key", "/web/key/m2mserver.key.away")
    try:
        program, _, _ = start_runner()
        code = program.wait(10)
    finally:
        os.rename("/web/key/m2mserver.key.away", "/web/key/m2mserver.key")
    check(code == 1 and program.logged("main error: the TLS server context cannot be made"),
          "without the key file over TLS: the error and exit code 1, not a spinning loop (%s)" % code)


def time_limits():
    neighbour = NeighbourHost()
    program, port, _ = start_runner()
    try:
        session = neighbour.session(port, tls=True, echo=None)
        check(neighbour.attach(session).result == 0, "a runner to time: attached")
        enable_neighbour(session.source)
        check(neighbour.run(session.register, [12]).result == 0, "a runner to time: the dimmer registered")

        # A client that connects and then holds its connection: in the TLS
        # handshake, or after it without a byte.  The getstatus of a second
        # client, once the runner holds the first, does not wait for it (a
        # runner that waited would answer after the first's 10 s); the first
        # is let go 10 s after its accept, which came after its own connect
        # began (a runner without the limit would hold it until the
        # client's own 40 s).
        for what, framing in (("stalls in the handshake", {"handshake": False}),
                              ("sends nothing after the handshake", {})):
            idle = neighbour.start(peer_client.transmit, CONTROLLER, port, b"", tls=True, timeout=40, **framing)
            check(accepted_connections(program.process.pid, port) == 1,
                  "the runner has accepted the client that %s" % what)
            status = neighbour.run(session.getstatus, {12: []})
            check(status.result == 0 and status.elapsed < 5.0,
                  "a client that %s does not delay another's getstatus (%.2f s)" % (what, status.elapsed))
            held = idle.result()
            check(10.0 <= held.elapsed < 25.0, "the client that %s is let go after %.1f s" % (what, held.elapsed))

        # 40 KiB in four writes over TLS: more than two TLS records, read whole.
        message = session.message("doaction", {"padding": "x" * (40 * 1024),
                                               "objects": [{"id": 12, "items": [{"name": "LEVEL", "action": "SET",
                                                                                 "action_value": "77"}]}]})
        big = neighbour.run(session.send, message, pieces=4, pause=0.2)
        check(big.result == 0 and sql("SELECT CURRENT_VALUE FROM ORVLD_OBJECT WHERE ID = 14") == [("77",)],
              "a doaction of %d bytes in four writes is decoded whole (result %s)" % (len(big.sent), big.result))
    finally:
        program.stop()


def read_slowly(port, tls, data):
    """On the neighbour host: one connection whose receive buffer is made
    small before its connect, so that a long response must wait for room in
    it over the link; data written, then the response read a little at a
    time to its end.  (bytes received, how the connection ended)"""
    import socket
    sock = socket.socket()
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    sock.settimeout(30)
    sock.connect((CONTROLLER, port))
    if tls:
        sock = peer_client.client_context().wrap_socket(sock)
    received, end = b"", "eof"
    try:
        sock.sendall(data)
        while True:
            chunk = sock.recv(1024)
            if not chunk:
                break
            received += chunk
            time.sleep(0.002)
    except (OSError, ssl.SSLError) as error:
        end = "%s: %s" % (type(error).__name__, error)
    finally:
        sock.close()
    return received, end


class SendBuffers:
    """While it is entered, the TCP sockets of the controller's network get
    send buffers of at most `most` bytes.  Otherwise the system sizes a
    socket's buffer by the link's segments, and a runner's socket could take
    a response of 60,000 bytes at once.  The sandbox's network is the
    test's own."""
    SETTING = "/proc/sys/net/ipv4/tcp_wmem"  # least, first, most

    def __init__(self, most):
        self.most = most

    def __enter__(self):
        with open(self.SETTING) as setting:
            self.saved = setting.read()
        with open(self.SETTING, "w") as setting:
            setting.write("4096 %d %d" % (min(16384, self.most), self.most))

    def __exit__(self, *exc):
        with open(self.SETTING, "w") as setting:
            setting.write(self.saved)


def responses_to_a_slow_reader():
    """A response of about 60,000 bytes, more than the sockets between the
    runner and the neighbour hold, to a neighbour that reads it slowly: it
    arrives byte for byte, over TLS and without.  (The plain reply to an
    unknown function echoes the request's msg_id, which makes it long.)
    The runner's send buffer is bounded, as on a small controller: to
    16 KiB, which a TLS record fills, so that every write waits for room;
    and to 64 KiB, so that some records go out whole before the writes
    wait."""
    neighbour = NeighbourHost()
    source = "02:00:00:00:00:02"
    msg_id = "m" * 60000
    request = peer_client.compact({"type": "request", "function": "unknown", "source": source, "target": "",
                                   "token": "", "msg_id": msg_id})
    expected = peer_client.compact({"type": "response", "function": "unknown", "source": peer_client.local_uid(),
                                    "target": source, "token": "", "msg_id": msg_id, "result": 2})
    for most in (16384, 65536):
        with SendBuffers(most):
            for tls in (True, False):
                label = "a slow reader %s, send buffers of %d KiB" % ("over TLS" if tls else "with --noSSL",
                                                                       most // 1024)
                program, port = serving_a_runner(tls)
                try:
                    received, end = neighbour.run(read_slowly, port, tls, request)
                    check(received == expected, "%s: the response of %d bytes arrives byte for byte (%d bytes, %s)"
                          % (label, len(expected), len(received), end))
                finally:
                    program.stop()


def clear_all_without_database():
    """A clear-all detach while the database manager is down: the session's
    records cannot be deleted, the response carries 13, and the runner ends
    with exit code 1, not 0."""
    neighbour = NeighbourHost()
    program, port, _ = start_runner(ssl=False)
    stopped = False
    try:
        session = neighbour.session(port, tls=False, echo=None)
        check(neighbour.attach(session).result == 0, "a runner to clear: attached")
        enable_neighbour(session.source)
        # The runner reads the enabled row again before each datagram.
        check(neighbour.run(session.discovery).result == 0, "a runner to clear: its session is enabled")
        stopped = stop_database()
        if not check(stopped, "the database stand-in is stopped"):
            return
        detach = neighbour.run(session.detach, True)
        check(detach.result == 13, "without the database the clear-all detach answers 13 (%s)" % detach.result)
        code = program.wait(15)
        check(code == 1, "without the database the runner ends with exit code 1 after the clear-all (%s)" % code)
    finally:
        program.stop()
        if stopped:
            check(start_database().process.poll() is None, "the database stand-in runs again")


def attach_timeout():
    """A runner that a valid attach never reaches ends itself after a little
    more than 60 s and deletes what it holds: only its own runner row, also
    after someone named a known neighbour's UID with a wrong password."""
    neighbour = NeighbourHost()
    known, known_port, _ = start_runner(ssl=False)
    victim = neighbour.session(known_port, tls=False)
    check(neighbour.attach(victim).result == 0, "the known neighbour attaches to its runner")
    enable_neighbour(victim.source)
    check(neighbour.run(victim.register, [12]).result == 0, "the known neighbour registers the dimmer")

    program, port, runner_id = start_runner(ssl=False)
    try:
        before = session_rows()
        intruder = neighbour.session(port, tls=False, source=victim.source)
        failed = neighbour.attach(intruder, password="wrong")
        check(failed.result == 29 and failed.response.get("token") == "", "a wrong password gets 29 and no token")
        time.sleep(20)
        check(neighbour.run(intruder.attach, "m2muser", "also wrong", ipaddress=NEIGHBOUR).result == 29,
              "a second refused attach does not stop the clock")
        # The runner looks at the clock after each pass of its loop, which
        # waits up to 10 s: it ends 60 to 70 s after its start.  One without
        # the time-out would live on: the wait ends long after twice that.
        code = program.wait(160)
        lived = time.monotonic() - program.started
        check(code == 1 and 60 < lived < 150, "the runner ends with exit code 1 after %.0f s" % lived)
        check(program.logged("main -> a valid attach not arrived, terminating and deleting the client!"),
              "the time-out line is logged")
        after = session_rows()
        expected = (before[0], [row for row in before[1] if row[0] != runner_id], before[2])
        check(after == expected, "only the runner's own row is gone; the known neighbour's rows are untouched")
        check(neighbour.run(victim.getstatus, {12: []}).result == 0, "the known neighbour's session goes on")
    finally:
        program.stop()
        known.stop()


def serving_a_runner(tls):
    """A runner that accepts connections; its program and port."""
    program, port, _ = start_runner(ssl=tls)
    check(program.status_line().startswith("0,"), "a runner is up")
    deadline = time.monotonic() + 15
    import socket
    while time.monotonic() < deadline:
        with socket.socket() as probe:
            if probe.connect_ex((CONTROLLER, port)) == 0:
                break
        time.sleep(0.05)
    return program, port


def timed(neighbour, call, *args):
    """A request of the neighbour: (its exchange or None, seconds from its
    connect to the end of its answer, what went wrong)."""
    started = time.monotonic()
    try:
        exchange = neighbour.run(call, *args)
        return exchange, exchange.elapsed, exchange.end
    except (OSError, ssl.SSLError) as error:
        return None, time.monotonic() - started, "failed: %s" % error


# The upper bounds of the held-connection rows: a connection that a holder
# stalls holds the neighbour 10 s, while on two busy cores (two hogs on the
# same cores, the sanitizer build) a getstatus among holders has taken up to
# about 1 s and an attach about 2.5 s.
ANSWER_LIMIT = 5.0
ATTACH_LIMIT = 6.0
NEIGHBOUR_COMMAND = os.path.join(SOURCE, "tests", "sandbox", "neighbour")
# The places of the runner's connection table.
M2M_MAX_CONNECTIONS = 16


def served_at_once(neighbour, session, label, count=20, limit=ANSWER_LIMIT, before_each=None):
    """count getstatus requests of the neighbour, each answered within limit
    seconds (from its own connect to the end of the answer); the first that
    is not ends the series.  before_each, when given, is called before each
    request."""
    slowest, answered, trouble = 0.0, 0, ""
    for _ in range(count):
        if before_each is not None:
            before_each()
        exchange, seconds, end = timed(neighbour, session.getstatus, {12: []})
        slowest = max(slowest, seconds)
        if exchange is None or exchange.result != 0 or seconds >= limit:
            trouble = " (then %s after %.1f s: %s)" % (exchange and exchange.result, seconds, end)
            break
        answered += 1
    return check(answered == count, "%s: %d of %d getstatus answered within %.0f s, the slowest in %.2f s%s"
                 % (label, answered, count, limit, slowest, trouble))


class HeldCounts:
    """The connections that the holders' addresses hold open to the
    runner's port, counted before each request of a series (see
    held_from)."""

    def __init__(self, port, addresses):
        self.port, self.addresses, self.samples = port, addresses, []

    def __call__(self, port=None):
        self.samples.append(held_from(port or self.port, self.addresses))


def held_through(counts, label):
    """The holders really held connections to the runner's port while the
    neighbour was served, in its table or in the kernel's queue in front of
    it (a connection that has sent nothing waits there): half its table or
    more at the median count of the series, not how often they
    reconnected."""
    ordered = sorted(counts.samples)
    median = ordered[len(ordered) // 2] if ordered else 0
    return check(median >= M2M_MAX_CONNECTIONS // 2,
                 "%s: the holders held a median of %d connections to the runner's port during the series, for %d "
                 "places (%d counts, from %d to %d)" % (label, median, M2M_MAX_CONNECTIONS, len(ordered),
                                                        ordered[0] if ordered else 0, ordered[-1] if ordered else 0))


def attached_at_first_try(neighbour, session, label, **send):
    attach, seconds, end = timed(neighbour, lambda: session.attach("m2muser", "m2mpass", NEIGHBOUR, **send))
    return check(attach is not None and attach.result == 0 and seconds < ATTACH_LIMIT,
                 "%s: the neighbour attaches at its first try, in %.2f s (%s, %s)"
                 % (label, seconds, attach and attach.result, end))


def neighbour_named_in_closings(program):
    return [line for line in program.output() if "too many connections" in line and "<%s>" % NEIGHBOUR in line]


def held_connections(tls):
    """Other hosts, five addresses of them, hold the runner's port the ways a
    hostile host would; the neighbour attaches at its first try and each of
    its requests is answered at once."""
    mode = "over TLS" if tls else "with --noSSL"
    neighbour = NeighbourHost()
    others = other_hosts(5)
    rows = [("idle connections", ("idle",), 4),
            ("one-byte-a-second writers", ("trickle",), 4),
            ("half ClientHellos", ("half-hello",), 4),
            ("never-read junk datagrams", ("never-read",), 4),
            ("all four kinds", KINDS, 1)]
    for what, kinds, per_kind in rows:
        label = "%s, %s" % (what, mode)
        program, port = serving_a_runner(tls)
        holders = Holders(neighbour.start, CONTROLLER, port, others, kinds, tls, per_kind)
        counts = HeldCounts(port, others)
        try:
            time.sleep(1.5)  # the holders take their places
            session = neighbour.session(port, tls=tls, echo=None, timeout=15)
            attached_at_first_try(neighbour, session, label)
            enable_neighbour(session.source)
            served_at_once(neighbour, session, label, before_each=counts)
        finally:
            holders.stop()
            program.stop()
        # Without TLS half a ClientHello is a whole datagram (it cannot open
        # a JSON text): it is answered at once, and holds nothing.
        if tls or kinds != ("half-hello",):
            held_through(counts, label)
        check(not neighbour_named_in_closings(program), "%s: no connection of the neighbour was closed" % label)


def many_addresses(tls):
    """Twice as many addresses as the runner has places, one idle connection
    each, opened again the moment the runner closes it: the neighbour
    attaches at its first try and its requests are answered while the
    holders hold the table.  The attach goes in two writes 0.2 s apart, so
    that it is in flight while thousands of connections come and go:
    closing the oldest connection would close it once 16 newer ones came,
    and accepting until nothing waits would never step it."""
    label = "32 addresses, one idle connection each reopened at once, %s" % (
        "over TLS" if tls else "with --noSSL")
    neighbour = NeighbourHost()
    others = other_hosts(32)
    program, port = serving_a_runner(tls)
    holders = HolderProgram(NEIGHBOUR_COMMAND, CONTROLLER, port, others, ("idle",), tls, pause=0)
    counts = HeldCounts(port, others)
    try:
        check(holders.ready, "%s: the holders run" % label)
        time.sleep(1.5)  # the holders take their places
        session = neighbour.session(port, tls=tls, echo=None, timeout=15)
        attached_at_first_try(neighbour, session, label, pieces=2, pause=0.2)
        enable_neighbour(session.source)
        served_at_once(neighbour, session, label, before_each=counts)
    finally:
        holders.stop()
        program.stop()
    held_through(counts, label)
    check(not neighbour_named_in_closings(program), "%s: no connection of the neighbour was closed" % label)


def full_descriptor_table(tls):
    """A runner allowed 20 descriptors, and 16 idle connections from four
    addresses: its table fills them, and every accept fails with EMFILE
    while the listening socket stays readable.  The runner rests instead of
    spinning (little CPU, the line once), and the neighbour attaches once
    the holders go.  Its commands endpoint listens on every interface: in
    the second row a fifth host holds a connection there, which waits in the
    endpoint's queue while every accept of it fails in the same way, and the
    endpoint rests too."""
    mode = "over TLS" if tls else "with --noSSL"
    neighbour = NeighbourHost()
    others = other_hosts(5)
    holding, caller = others[:4], others[4:]
    full_line = "accept failed with error 'Too many open files'"
    commands_line = "the commands endpoint cannot accept a call, error 'Too many open files'"
    rows = [("16 idle holders", False),
            ("16 idle holders and another host's connection to the commands endpoint", True)]
    for what, call_held in rows:
        label = "a descriptor limit of 20 and %s, %s" % (what, mode)
        port = free_port()
        runner_id = insert_runner(port, True, tls)
        arguments = ["--listen-for-attach-on-port", str(port), "--id", str(runner_id), "--first-run"]
        program = Program("/usr/bin/prlimit", "--nofile=20", PEERLINK, *(arguments + ([] if tls else ["--noSSL"])))
        try:
            status = program.status_line()
            check(status.startswith("0,"), "%s: the runner is up" % label)
            holders = Holders(neighbour.start, CONTROLLER, port, holding, ("idle",), tls, per_kind=4)
            calls = None
            try:
                deadline = time.monotonic() + 10
                while not program.logged(full_line) and time.monotonic() < deadline:
                    time.sleep(0.05)
                full = check(program.logged(full_line), "%s: the table fills the descriptors (EMFILE)" % label)
                if full and call_held:
                    # Once the table is full, so that the runner cannot take
                    # the connection and close it as another host's.
                    calls = Holders(neighbour.start, CONTROLLER, int(status.split(",")[1]), caller, ("idle",),
                                    False)
                    deadline = time.monotonic() + 10
                    while calls.opened() == 0 and time.monotonic() < deadline:
                        time.sleep(0.05)
                    check(calls.opened() == 1, "%s: the other host connects to the commands endpoint" % label)
                if full:
                    share = cpu_share(program.process.pid)
                    check(share < 0.2, "%s: the runner rests while its descriptors are used up (%.0f %% CPU)"
                          % (label, 100 * share))
                if calls is not None:
                    held = calls.holders[0]
                    check(held.opened == 1 and held.closed_by_peer == 0,
                          "%s: the other host's connection waited unaccepted through the measure" % label)
            finally:
                if calls is not None:
                    calls.stop()
                holders.stop()
            session = neighbour.session(port, tls=tls, echo=None, timeout=15)
            attached_at_first_try(neighbour, session, "%s, once the holders went" % label)
        finally:
            program.stop()
        for line_text, expected in ((full_line, 1), (commands_line, 1 if call_held else 0)):
            lines = sum(1 for line in program.output() if line_text in line)
            check(lines == expected, "%s: %r logged %d times, %d expected" % (label, line_text, lines, expected))


def bounds_spare_the_neighbour(tls):
    """Five addresses flood the port, each with more connections than the
    bounds let it hold: the neighbour's one connection, open meanwhile, is
    never the one closed."""
    label = "a flood from five addresses, %s" % ("over TLS" if tls else "with --noSSL")
    neighbour = NeighbourHost()
    program, port = serving_a_runner(tls)
    holders = Holders(neighbour.start, CONTROLLER, port, other_hosts(5), ("idle",), tls, per_kind=6)
    try:
        session = neighbour.session(port, tls=tls, echo=None, timeout=15)
        attach, _, end = timed(neighbour, session.attach, "m2muser", "m2mpass", NEIGHBOUR)
        check(attach is not None and attach.result == 0, "%s: the neighbour attaches (%s)" % (label, end))
        enable_neighbour(session.source)
        time.sleep(1.0)
        # Half the datagram, three seconds of flood, then the rest on the
        # same connection: it must still be open.
        held, _, end = timed(neighbour, lambda: session.send(
            session.message("getstatus", {"objects": [{"id": 12}]}), pieces=2, pause=3.0))
        check(held is not None and held.result == 0,
              "%s: the neighbour's connection, held for 3 s, is answered (%s, %s)"
              % (label, held and held.result, end))
        check(program.logged("too many connections"), "%s: the runner closed connections of the flood" % label)
    finally:
        holders.stop()
        program.stop()
    check(not neighbour_named_in_closings(program), "%s: none of the neighbour's" % label)


# How long the kernel keeps a connection that sends nothing before it hands
# it to the runner all the same (the deferred accept).
DEFERRED_ACCEPT = 3.0


def held_connection_expires(tls):
    """A connection that sends nothing, and one that sends a byte a second,
    end 10 s after their accept (not sooner, not 20 s later), while the
    neighbour is served meanwhile.  The one that sends nothing is accepted
    only when the kernel's deferred accept ends, 3 s after its connect; the
    other at its first byte."""
    mode = "over TLS" if tls else "with --noSSL"
    neighbour = NeighbourHost()
    other = other_hosts(1)[0]
    program, port = serving_a_runner(tls)
    try:
        session = neighbour.session(port, tls=tls, echo=None, timeout=15)
        attach, _, end = timed(neighbour, session.attach, "m2muser", "m2mpass", NEIGHBOUR)
        check(attach is not None and attach.result == 0, "held %s: the neighbour attaches (%s)" % (mode, end))
        enable_neighbour(session.source)

        # What trickles in: the start of a datagram, or over TLS of a
        # ClientHello, which the handshake waits for the rest of.
        trickled = half_client_hello() if tls else b'{"type":"request","function":"getstatus"'

        def held(trickle):
            import socket
            started = time.monotonic()
            sock = socket.socket()
            sock.bind((other, 0))
            sock.settimeout(20)
            sock.connect((CONTROLLER, port))
            received, sent = b"", 0
            try:
                while True:
                    if trickle and sent < 15:
                        sock.settimeout(1.0)
                    try:
                        data = sock.recv(65536)
                    except socket.timeout:
                        sock.send(trickled[sent:sent + 1])
                        sent += 1
                        continue
                    if not data:
                        break
                    received += data
            except OSError:
                pass
            finally:
                sock.close()
            return time.monotonic() - started, received

        idle = neighbour.start(held, False)
        trickler = neighbour.start(held, True)
        served_at_once(neighbour, session, "held %s: meanwhile the neighbour" % mode, count=40)
        for what, future, accepted in (("an idle connection", idle, DEFERRED_ACCEPT),
                                       ("a connection sending a byte a second", trickler, 1.0)):
            lived, received = future.result(timeout=30)
            check(10.0 + accepted <= lived < 15.0 + accepted, "held %s: %s ends after %.1f s" % (mode, what, lived))
            if not tls:
                answered = received.decode(errors="replace")
                expected = '"result":3' if what.startswith("an idle") else '"result":2'
                check(expected in answered, "held %s: %s is answered %s (%r)" % (mode, what, expected, answered[:80]))
    finally:
        program.stop()


# ---- hosts that trickle or rotate their addresses ------------------------------------

# Each attack stands against a neighbour's first attach, which its runner's
# bounds do not spare: each attach is made on a runner of its own, started on
# the port that the holders keep trying, once they have taken its places.
TRICKLE_EVERY = 1.5
FIRST_FLIGHT_WAITS = (0.0, 0.002, 0.010)


def trickle_kind(tls):
    """What a trickling host sends: a ClientHello over TLS, the start of a
    datagram without."""
    return "hello-trickle" if tls else "trickle"


# Longer than a step may take (2 s): holders that have held the port for a
# while, not ones that have just come.
HELD_FOR = 2.5


def runner_filled(port, tls, label):
    """A first-run runner on the port, once the holders fill its table (at
    most 8 s: a silent holder is handed over only after the kernel's
    deferred accept): its program."""
    program, _, _ = start_runner(ssl=tls, port=port)
    check(program.status_line().startswith("0,"), "%s: a runner is up" % label)
    accepted_connections(program.process.pid, port, wanted=M2M_MAX_CONNECTIONS, seconds=8.0)
    return program


def runner_filled_by_holders(port, tls, label):
    """The same, once the holders have held its table for HELD_FOR."""
    program = runner_filled(port, tls, label)
    time.sleep(HELD_FOR)
    return program


class HeldRunner:
    """A first-run runner on a port of its own, its table filled by holders
    started anew against it (a silent holder would never learn that a runner
    before has gone, its connection still waiting for its deferred accept
    there)."""

    def __init__(self, tls, label, hosts):
        self.port = free_port()
        self.program = None
        self.holders = []
        try:
            for group in hosts:
                self.holders.append(group.start(NEIGHBOUR_COMMAND, CONTROLLER, self.port, tls, pause=0))
                check(self.holders[-1].ready, "%s: the holders of kind %s run" % (label, group.kind))
            self.program = runner_filled(self.port, tls, label)
            self.filled = time.monotonic()
        except BaseException:
            self.close()
            raise

    def held(self):
        """Once the holders have held its table for HELD_FOR."""
        time.sleep(max(0.0, self.filled + HELD_FOR - time.monotonic()))

    def close(self):
        """Stops the holders and the runner: how many connections each
        group of holders opened."""
        opened = [holders.stop() for holders in self.holders]
        if self.program is not None:
            self.program.stop()
        return opened


def first_attaches(tls, label, hosts, count, waits=FIRST_FLIGHT_WAITS):
    """count first attaches of the neighbour, each on a runner of its own
    that the hosts (HolderGroups) fill and hold for HELD_FOR first, its
    ClientHello (or datagram) each of waits after its connect in turn: how
    many were answered within the attach limit, and how each went.  The
    next runner is filled while the one before is held and attached to, so
    that the holding of one is the other's waiting; the hosts' connections
    are counted before each attach."""
    neighbour = NeighbourHost()
    counts = HeldCounts(None, [address for group in hosts if not group.waits for address in group.sources])
    opened = [0] * len(hosts)
    answered, outcomes = 0, []
    ahead = HeldRunner(tls, label, hosts)
    try:
        for attempt in range(count):
            wait = waits[attempt % len(waits)]
            runner, ahead = ahead, None
            try:
                if attempt + 1 < count:
                    ahead = HeldRunner(tls, label, hosts)
                runner.held()
                counts(runner.port)
                session = neighbour.session(runner.port, tls=tls, echo=None, timeout=15)
                attach, seconds, end = timed(neighbour, lambda: session.attach("m2muser", "m2mpass", NEIGHBOUR,
                                                                               wait=wait))
                if attach is not None and attach.result == 0 and seconds < ATTACH_LIMIT:
                    answered += 1
                    outcomes.append("%.0f ms: %.2f s" % (1000 * wait, seconds))
                else:
                    outcomes.append("%.0f ms: %s after %.2f s (%s)" % (1000 * wait, attach and attach.result,
                                                                       seconds, end))
            finally:
                opened = [total + more for total, more in zip(opened, runner.close())]
    finally:
        if ahead is not None:
            ahead.close()
    held_through(counts, label)
    for group, total in zip(hosts, opened):
        if group.waits:
            kept_coming(group, total, count, label)
    return answered, outcomes


def first_attaches_among(tls, label, hosts):
    """20 first attaches among the hosts, each its ClientHello (or datagram)
    0, 2 or 10 ms after its connect in turn: at least 18 answered."""
    answered, outcomes = first_attaches(tls, label, hosts, 20)
    check(answered >= 18, "%s: %d of 20 first attaches answered, each its ClientHello 0, 2 or 10 ms after its "
          "connect in turn (%s)" % (label, answered, "; ".join(outcomes)))


def trickling_addresses(tls):
    """16 other addresses, each holding one connection that trickles a byte
    every 1.5 s, reopened at once when the runner closes it: a trickled
    byte is no step, so they are stale 2 s after their accept, and the
    neighbour's first attach, whose connection completes its steps in
    time, is answered."""
    label = "16 addresses trickling a byte every 1.5 s, %s" % ("over TLS" if tls else "with --noSSL")
    first_attaches_among(tls, label, [HolderGroup(trickle_kind(tls), other_hosts(16), every=TRICKLE_EVERY)])


# How often the hosts that complete TLS handshakes close and reopen each of
# their connections: before it goes stale (2 s in a step).
REFRESH_EVERY = 1.5


def handshaking_addresses():
    """16 other addresses, each holding one connection that completes a whole
    TLS handshake at once, is closed and opened again by its host 1.5 s
    after it (so that none is ever stale) and is opened again at once when
    the runner closes it.  A handshake, which anyone can complete, earns
    nothing over a first flight: the neighbour's first attach waits for a
    place and, once it has one, is never closed for their arrivals."""
    first_attaches_among(True, "16 addresses completing TLS handshakes, refreshed every 1.5 s",
                          [HolderGroup("handshake", other_hosts(16), every=REFRESH_EVERY)])


# How often the hosts that send a canned ClientHello close and reopen each of
# their connections: within the 2 s of the step that its answer begins.
CANNED_EVERY = 1.8


def holders_and_waiters():
    """4 other addresses hold the runner's 16 places, 4 connections each,
    each sending one ClientHello made once for all (the host computes
    nothing), whose answer completes its first step, and closing and
    opening it again every 1.8 s, before its next step goes stale; 16
    more addresses keep one connection each waiting for a place: one byte
    and a half close, opened again once the runner closes it.  The places
    and the waiting places are shared by addresses in turn: the
    neighbour's, which has never had a place, waits for one before every
    address that has, and is never the one refused at its accept."""
    addresses = other_hosts(36)[16:]
    first_attaches_among(True, "4 addresses holding with a canned ClientHello and 16 half-closed waiters",
                          [HolderGroup("canned", addresses[:4], per_kind=4, every=CANNED_EVERY),
                           HolderGroup("half-close", addresses[4:])])


def rotating_flood(tls):
    """16 silent connections, each reopened at once from the next of 40
    addresses in turn: nothing counts against an address, so rotating gains
    the flood nothing, and the neighbour's first attach, its ClientHello
    10 ms after its connect, is answered."""
    label = "16 silent connections rotating over 40 addresses, %s" % ("over TLS" if tls else "with --noSSL")
    rotating = HolderGroup("idle", other_hosts(56)[16:], rotate=M2M_MAX_CONNECTIONS)
    answered, outcomes = first_attaches(tls, label, [rotating], 8, waits=(0.010,))
    check(answered >= 7, "%s: %d of 8 first attaches answered (%s)" % (label, answered, "; ".join(outcomes)))


def cut_short(port, tls, data):
    """On the neighbour host: a connection whose first bytes come 50 ms after
    its connect (over TLS its ClientHello, and after the handshake), which
    sends the first half of data and then waits for the runner to close it:
    the seconds until it did, from the connect; None after 15 s."""
    started = time.monotonic()
    sock = socket.create_connection((CONTROLLER, port), timeout=5)
    try:
        time.sleep(0.05)
        if tls:
            sock = peer_client.client_context().wrap_socket(sock)
        sock.sendall(data[:len(data) // 2])
        poller = select.poll()
        poller.register(sock, select.POLLRDHUP | select.POLLHUP | select.POLLERR)
        return time.monotonic() - started if poller.poll(15000) else None
    except (OSError, ssl.SSLError):
        return time.monotonic() - started
    finally:
        sock.close()


def closed_once_retries(tls):
    """Among 16 trickling addresses, the neighbour's first try, which sends
    half its attach and stalls, is closed (by the bounds once its place's
    limit has passed, or at its deadline); its retry 0.5 s after the close
    counts nothing of the first try against its address, waits at most
    behind the trickling addresses that had their turn before it, whose
    places go stale within 2 s, and is answered.  Three times, each on a
    runner of its own."""
    mode = "over TLS" if tls else "with --noSSL"
    label = "a neighbour closed once among 16 trickling addresses, %s" % mode
    neighbour = NeighbourHost()
    port = free_port()
    sources = other_hosts(16)
    holders = HolderProgram(NEIGHBOUR_COMMAND, CONTROLLER, port, sources, (trickle_kind(tls),), tls, pause=0,
                            every=TRICKLE_EVERY)
    try:
        check(holders.ready, "%s: the holders run" % label)
        for attempt in range(3):
            program = runner_filled_by_holders(port, tls, label)
            try:
                session = neighbour.session(port, tls=tls, echo=None, timeout=15)
                text = peer_client.compact(session.message("attach", {"username": "m2muser",
                                                                      "password": "m2mpass"}))
                closed = neighbour.run(cut_short, port, tls, text)
                time.sleep(0.5)
                retry, seconds, end = timed(neighbour, lambda: session.attach("m2muser", "m2mpass", NEIGHBOUR))
                check(closed is not None and retry is not None and retry.result == 0 and seconds < ATTACH_LIMIT,
                      "%s, try %d: the first try closed after %s, the retry 0.5 s later answered in %.2f s (%s, %s)"
                      % (label, attempt + 1, "%.2f s" % closed if closed is not None else "more than 15 s", seconds,
                         retry and retry.result, end))
            finally:
                program.stop()
    finally:
        holders.stop()


def core_call(commands_port, object_id):
    """The core service's CHANGESTATUS call for an object, on the runner's
    commands endpoint; the runner answers, closes, and then pushes."""
    parameters = [str(object_id), "127.0.0.1", "CHANGESTATUS", str(object_id), "NO-PAYLOAD", "NO-OPTIONALS"]
    text = "Request: SERVICE_RUNONELEMENT\nParameter Count: %d\n" % len(parameters)
    for i, value in enumerate(parameters):
        text += "Param%03d Length: %d\nParam%03d:\n%s\n" % (i, len(value), i, value)
    with socket.create_connection(("127.0.0.1", commands_port), timeout=10) as call:
        call.sendall((text + "Waittime: 5\n\n").encode())
        while call.recv(4096):
            pass


class Trap:
    """A listening socket of the controller's own, where no push may land."""

    def __init__(self, address, port):
        self.socket = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.socket.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.socket.bind((address, port))
        self.socket.listen(4)

    def reached(self):
        if not select.select([self.socket], [], [], 0)[0]:
            return False
        self.socket.accept()[0].close()
        return True


def pushes_to_announced_addresses():
    """A neighbour whose push listener is bound to the address it announces
    gets its pushes there when that address is on the link it attached over
    and of none of the refused kinds; any other announced address is
    refused for the one it attached from.  The
    runner's own addresses on the controller carry traps at the announced
    port, so that a push to them shows."""
    neighbour = NeighbourHost()
    second = other_hosts(1)[0]
    source = NEIGHBOUR
    port = free_port()
    listeners = {address: neighbour.run(peer_client.PushListener, port=port, host=address, echo=None)
                 for address in (source, second)}
    traps = {address: Trap(address, port) for address in ("127.0.0.1", CONTROLLER)}
    program, runner_port, _ = start_runner()
    taken = "pushes go to the announced address <%s>, on the link of the source address <" + source + ">"
    refused = "pushes go to the source address <" + source + ">, not to the announced address <%s>: %s"
    # Each: what the neighbour announces, where pushes must go, and the line.
    rows = [
        ("its source address", source, source,
         "pushes go to <%s>, the address the neighbour attached from and announced" % source),
        ("another address of it on the link", second, second, taken % second),
        ("loopback", "127.0.0.1", source, refused % ("127.0.0.1", "it is a loopback address")),
        ("the controller's own address", CONTROLLER, source,
         refused % (CONTROLLER, "it is an address of the controller")),
        ("an address of another subnet", "192.168.77.2", source,
         refused % ("192.168.77.2", "it is not on the link of the source address")),
        ("the unspecified address", "0.0.0.0", source, refused % ("0.0.0.0", "it is the unspecified address")),
        ("the broadcast address", "255.255.255.255", source,
         refused % ("255.255.255.255", "it is the broadcast address")),
        ("the link's broadcast address", "10.77.0.255", source,
         refused % ("10.77.0.255", "it is the broadcast address of the link")),
        ("the link's network address", "10.77.0.0", source,
         refused % ("10.77.0.0", "it is the network address of the link")),
        ("a multicast address", "224.0.0.1", source, refused % ("224.0.0.1", "it is a multicast address")),
        ("a host name", "neighbour.local", source, refused % ("neighbour.local", "it is not an IPv4 address")),
    ]
    try:
        status = program.status_line()
        commands_port = int(status.split(",")[1]) if status.startswith("0,") else 0
        session = neighbour.session(runner_port, echo=None)
        for label, announced, expected, line in rows:
            deadline = time.monotonic() + 5
            while True:
                try:
                    attach = neighbour.run(session.attach, "m2muser", "m2mpass", ipaddress=announced, ipport=port)
                    break
                except ConnectionRefusedError:  # the runner's port is not open yet
                    if time.monotonic() > deadline:
                        raise
                    time.sleep(0.1)
            enable_neighbour(session.source)  # pushes go only to an enabled neighbour
            stored = sql("SELECT HOST_IP_ADDRESS FROM ORVLD_NEIGHBOUR WHERE HOST_UID = ?", session.source)
            check(attach.result == 0 and stored == [(expected,)],
                  "announced %s (%s): the attach records %s (%r)" % (announced, label, expected, stored))
            core_call(commands_port, 12)
            # One call makes one push: the first place it lands is the only one.
            landed = set()
            deadline = time.monotonic() + 10
            while not landed and time.monotonic() < deadline:
                time.sleep(0.05)
                landed.update(address for address, listener in listeners.items() if not listener.queue.empty())
                landed.update(address for address, trap in traps.items() if trap.reached())
            for listener in listeners.values():
                while not listener.queue.empty():
                    listener.queue.get()
            check(landed == {expected}, "announced %s (%s): the push lands at %s (%s)"
                  % (announced, label, expected, ", ".join(sorted(landed)) or "nowhere"))
            check(program.logged(line), "announced %s (%s): %r" % (announced, label, line))
    finally:
        program.stop()
        for listener in listeners.values():
            neighbour.run(listener.close)


def main():
    require_sandbox("tests/peerlink/e2e.py")
    mode = sys.argv[1] if len(sys.argv) > 1 else "session"
    if mode == "session":
        whole_session(tls="--noSSL" not in sys.argv)
    elif mode == "program":
        start_failures()
        time_limits()
        responses_to_a_slow_reader()
        clear_all_without_database()
    elif mode == "timeout":
        attach_timeout()
    elif mode == "pushes":
        pushes_to_announced_addresses()
    elif mode == "trickle":
        tls = "--noSSL" not in sys.argv
        if tls:
            # Two strings of series side by side, each series on runners of
            # its own: most of a series is spent waiting for the holders to
            # fill and hold a runner.
            side_by_side([holders_and_waiters, lambda: rotating_flood(True)],
                         [lambda: trickling_addresses(True), handshaking_addresses, lambda: closed_once_retries(True)])
        else:
            trickling_addresses(tls)
            rotating_flood(tls)
            closed_once_retries(tls)
    elif mode == "held":
        tls = "--noSSL" not in sys.argv
        held_connections(tls)
        many_addresses(tls)
        full_descriptor_table(tls)
        bounds_spare_the_neighbour(tls)
        held_connection_expires(tls)
    else:
        print(__doc__)
        return 2
    return finish()


if __name__ == "__main__":
    sys.exit(main())
