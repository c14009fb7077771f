"""Hosts that hold a program's port: the connections a hostile host, a port
scanner or a neighbour that crashed halfway through a write leave open, for
the end-to-end tests that check that such connections delay nobody else.

Each holder is a thread with a source address of its own that opens one
connection of its kind, holds it until the program closes it (or the test
stops), pauses (a second, or not at all) and opens the next, as a flood
would.  The kinds:

  idle           connects and sends nothing
  trickle        sends the start of a datagram one byte a second (over TLS,
                 after the handshake, one record a byte), the first a second
                 after its connect
  hello-trickle  sends a TLS ClientHello one byte a second, the first at its
                 connect, and so never completes it
  half-hello     sends the first half of a TLS ClientHello and stalls
  never-read     sends a whole junk datagram whose "function" holds 64,000
                 characters, with a receive buffer of 2 KiB, and never reads
                 the reply that repeats it
  handshake      completes a whole TLS handshake at once (no certificate),
                 then holds the connection until the program closes it or
                 `every` seconds have passed since the handshake, when it
                 closes it itself: refreshed so, none of its connections
                 ever takes longer than a step may
  canned         sends a ClientHello made once for all its connections, so
                 that the program's answer completes the connection's first
                 step while the host does no cryptography at all, and holds
                 it until the program closes it or `every` seconds have
                 passed since the connect, when it closes it itself
  half-close     sends the first byte of a ClientHello and ends its side of
                 the connection (a TCP half close): a connection that
                 waits for a place for nothing, until the program answers
                 it by closing it

A trickle's second may be another time (every).  Holders may also rotate
their addresses: `rotate` holders of each kind, each connection from the
next source address of the pool in turn, as an attacker with more addresses
than the program has places would.  Newcomers, instead, come at a steady
pace: a new connection every new_every seconds, each from the next source
address in turn, held until the program closes it and not opened again.

Holders must run where their source addresses live: start them on a thread
of the neighbour host (the `start` argument, such as NeighbourHost.start),
or run this file there as a program, which holds until SIGTERM:

  e2eholders.py --host 10.77.0.1 --port P --source 10.77.0.7 --count 100 [--kind idle] [--tls] [--pause 0]
                [--every 1.5] [--rotate 16] [--new-every 0.3]

held_from() counts, on the program's side, how many connections the holders
hold open: in the program's table or in the kernel's queue in front of it
(the programs defer the accept of a connection until its first bytes come).
That they really held connections is shown so, not by how often they
reopened.  Holders that reopen at once keep their threads busy:
run them as a program of their own (HolderProgram), so that they do not
take the test's own interpreter from its neighbour.

Standard library only.
"""
import argparse
import concurrent.futures
import itertools
import json
import os
import select
import signal
import socket
import ssl
import threading
import time

KINDS = ("idle", "trickle", "half-hello", "never-read")
# Kinds that no row of all four kinds takes: they stand for other attacks.
MORE_KINDS = ("hello-trickle", "handshake", "canned", "half-close")

# The pause before a closed connection is opened again, by default: a flood,
# but one that leaves the test's own machine some CPU.  An attacker pauses
# not at all (pause=0).
REOPEN_PAUSE = 1.0


def _tls_context():
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    return context


def first_flight(context):
    """What a TLS client of context sends first: one record holding its
    ClientHello."""
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    engine = context.wrap_bio(incoming, outgoing)
    try:
        engine.do_handshake()
    except ssl.SSLWantReadError:
        pass
    return outgoing.read()


_canned_hello = []
_canned_lock = threading.Lock()


def canned_client_hello():
    """One ClientHello of this machine's TLS client, made at the first call
    and sent as it is on every connection after: a host that pays for no
    cryptography."""
    with _canned_lock:
        if not _canned_hello:
            _canned_hello.append(first_flight(_tls_context()))
        return _canned_hello[0]


def half_client_hello():
    """The first half of the ClientHello that this machine's TLS client sends."""
    hello = first_flight(_tls_context())
    return hello[:len(hello) // 2]


def junk_datagram():
    return json.dumps({"type": "request", "function": "f" * 64000, "msg_id": "AAAAAAAA"},
                      separators=(",", ":")).encode()


class _Holder:
    def __init__(self, host, port, source, kind, tls, stopping, pause, every=1.0):
        self.host, self.port, self.source, self.kind, self.tls = host, port, source, kind, tls
        self.stopping, self.pause, self.every = stopping, pause, every
        self.opened = 0
        self.closed_by_peer = 0
        self.sock = None

    def _connect(self):
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if self.kind == "never-read":
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 2048)
        sock.bind((self.source() if callable(self.source) else self.source, 0))
        sock.settimeout(5)
        sock.connect((self.host, self.port))
        self.sock = sock
        self.opened += 1
        return sock

    def _tls_over(self, sock):
        """A TLS engine over the socket, its handshake done."""
        incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
        engine = _tls_context().wrap_bio(incoming, outgoing)
        while True:
            try:
                engine.do_handshake()
                sock.sendall(outgoing.read())
                return engine, outgoing
            except ssl.SSLWantReadError:
                sock.sendall(outgoing.read())
                data = sock.recv(65536)
                if not data:
                    raise ConnectionError("closed in the handshake")
                incoming.write(data)

    def _closed_by_peer(self, sock, wait):
        """Whether the program has closed the connection, looking without
        reading what it sent (a never-read holder must not read)."""
        poller = select.poll()
        poller.register(sock, select.POLLRDHUP | select.POLLHUP | select.POLLERR)
        return bool(poller.poll(wait * 1000))

    def _hold(self, sock, send_later=None, until=None):
        """Holds the connection until the program closes it, the test stops
        or the monotonic time until passes; send_later, when given, is called
        every self.every seconds."""
        next_send = time.monotonic() + self.every
        while not self.stopping.is_set() and (until is None or time.monotonic() < until):
            if self._closed_by_peer(sock, min(0.1, self.every)):
                self.closed_by_peer += 1
                return
            if send_later is not None and time.monotonic() >= next_send:
                next_send += self.every
                try:
                    send_later()
                except OSError:
                    self.closed_by_peer += 1
                    return

    def once(self):
        sock = self._connect()
        try:
            if self.kind == "idle":
                self._hold(sock)
            elif self.kind == "half-hello":
                sock.sendall(half_client_hello())
                self._hold(sock)
            elif self.kind == "hello-trickle":
                hello = iter(first_flight(_tls_context()))
                sock.sendall(bytes([next(hello)]))
                self._hold(sock, lambda: sock.sendall(bytes([next(hello, 0x00)])))
            elif self.kind == "handshake":
                self._tls_over(sock)
                self._hold(sock, until=time.monotonic() + self.every)
            elif self.kind == "canned":
                opened = time.monotonic()
                sock.sendall(canned_client_hello())
                self._hold(sock, until=opened + self.every)
            elif self.kind == "half-close":
                sock.sendall(canned_client_hello()[:1])
                sock.shutdown(socket.SHUT_WR)
                self._hold(sock)
            elif self.kind == "never-read":
                engine, outgoing = self._tls_over(sock) if self.tls else (None, None)
                data = junk_datagram()
                if engine is None:
                    sock.sendall(data)
                else:
                    engine.write(data)
                    sock.sendall(outgoing.read())
                self._hold(sock)
            else:  # trickle
                engine, outgoing = self._tls_over(sock) if self.tls else (None, None)
                start = iter(b'{"type":"request","function":"getstatus","source":"' + b"x" * 1000)

                def one_byte():
                    byte = bytes([next(start, 0x20)])
                    if engine is None:
                        sock.sendall(byte)
                    else:
                        engine.write(byte)
                        sock.sendall(outgoing.read())
                self._hold(sock, one_byte)
        finally:
            sock.close()
            self.sock = None

    def run(self):
        while not self.stopping.is_set():
            try:
                self.once()
            except (OSError, ssl.SSLError, ConnectionError):
                # A port that refuses is no place to hold: even a holder
                # that reopens at once waits a little, rather than spin.
                self.stopping.wait(max(self.pause, 0.05))
                continue
            if self.pause > 0:
                self.stopping.wait(self.pause)


class Holders:
    """Holders of the given kinds from each source address, started at once
    on threads made by `start` (a callable that runs a function on a thread
    of the host where the addresses live, and returns a future)."""

    def __init__(self, start, host, port, sources, kinds, tls, per_kind=1, pause=REOPEN_PAUSE, every=1.0,
                 rotate=0):
        self.stopping = threading.Event()
        if rotate > 0:
            pool, lock = itertools.cycle(sources), threading.Lock()

            def source():
                with lock:
                    return next(pool)
            self.holders = [_Holder(host, port, source, kind, tls, self.stopping, pause, every)
                            for kind in kinds for _ in range(rotate)]
        else:
            self.holders = [_Holder(host, port, source, kind, tls, self.stopping, pause, every)
                            for source in sources for kind in kinds for _ in range(per_kind)]
        self.futures = [start(holder.run) for holder in self.holders]

    def opened(self):
        return sum(holder.opened for holder in self.holders)

    def stop(self):
        self.stopping.set()
        for future in self.futures:
            future.result(timeout=15)


class Newcomers:
    """A new connection of each kind every new_every seconds, each from the
    next source address in turn, on a thread of its own (made by `start`, as
    for Holders), held until the program closes it; none is opened again."""

    def __init__(self, start, host, port, sources, kinds, tls, new_every, every=1.0):
        self.stopping = threading.Event()
        self.holders = []
        self.futures = []
        self._lock = threading.Lock()
        self._made = start(self._make, start, host, port, sources, kinds, tls, new_every, every)

    def _make(self, start, host, port, sources, kinds, tls, new_every, every):
        turn = 0
        while not self.stopping.wait(new_every if turn else 0):
            for kind in kinds:
                holder = _Holder(host, port, sources[turn % len(sources)], kind, tls, self.stopping, 0, every)
                with self._lock:
                    self.holders.append(holder)
                    self.futures.append(start(self._once, holder))
            turn += 1

    @staticmethod
    def _once(holder):
        try:
            holder.once()
        except (OSError, ssl.SSLError, ConnectionError):
            pass

    def opened(self):
        with self._lock:
            return sum(holder.opened for holder in self.holders)

    def stop(self):
        self.stopping.set()
        self._made.result(timeout=15)
        with self._lock:
            futures = list(self.futures)
        for future in futures:
            future.result(timeout=15)


def program_connections(pid, port):
    """How many connections to the TCP port the process pid holds now: a
    connection is the program's once it has accepted it (a socket among its
    descriptors), not while the kernel queues it."""
    import os
    inodes = set()
    for descriptor in os.listdir("/proc/%d/fd" % pid):
        try:
            target = os.readlink("/proc/%d/fd/%s" % (pid, descriptor))
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[len("socket:["):-1])
    held = 0
    with open("/proc/net/tcp") as table:
        for line in table.readlines()[1:]:
            fields = line.split()
            if int(fields[1].rsplit(":", 1)[1], 16) == port and fields[3] != "0A" and fields[9] in inodes:
                held += 1
    return held


def held_from(port, addresses):
    """How many connections to the TCP port from the given addresses are held
    open in this network namespace now, where the program's side keeps
    them: accepted by the program, waiting in the listen queue, or, before
    their first byte, in the kernel's deferred accept (SYN-RECV: the client
    takes it for established).  Asked of the kernel through `ss`, which
    filters there: a program that closes connections by the thousand leaves
    so many in TIME_WAIT that reading the whole table would take longer than
    the program keeps a connection."""
    import subprocess
    out = subprocess.run(["ss", "-H", "-t", "-n", "state", "established", "state", "syn-recv",
                          "( sport = :%d )" % port], capture_output=True, text=True).stdout
    wanted = set(addresses)
    count = 0
    for line in out.splitlines():
        peers = [field.rsplit(":", 1)[0] for field in line.split() if field.count(".") == 3 and ":" in field]
        if len(peers) >= 2 and peers[1] in wanted:
            count += 1
    return count


def cpu_share(pid, seconds=3.0):
    """The share of one core that the process pid used over the next
    seconds (user and system time)."""
    import time as clock

    def used():
        with open("/proc/%d/stat" % pid) as stat:
            fields = stat.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    before, started = used(), clock.monotonic()
    clock.sleep(seconds)
    return (used() - before) / (clock.monotonic() - started)


class HolderProgram:
    """This file run as a program on the neighbour host (through the
    sandbox's `neighbour` command): holders in a process of their own."""

    def __init__(self, neighbour_command, host, port, sources, kinds=("idle",), tls=False, per_kind=1,
                 pause=REOPEN_PAUSE, every=1.0, rotate=0, new_every=0.0):
        import subprocess
        import sys
        command = [neighbour_command, sys.executable, os.path.abspath(__file__), "--host", host,
                   "--port", str(port), "--count", str(per_kind), "--pause", str(pause), "--every", str(every),
                   "--rotate", str(rotate), "--new-every", str(new_every)]
        for source in sources:
            command += ["--source", source]
        for kind in kinds:
            command += ["--kind", kind]
        if tls:
            command.append("--tls")
        self.process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, text=True)
        self.ready = self.process.stdout.readline().strip() == "ready"

    def stop(self):
        """Ends the holders: the count of connections they opened."""
        self.process.terminate()
        try:
            out, _ = self.process.communicate(timeout=20)
        except Exception:
            self.process.kill()
            out, _ = self.process.communicate()
        words = out.split()
        return int(words[-1]) if len(words) >= 2 and words[-2] == "opened" else 0


class HolderGroup:
    """Holders of one kind from the given addresses, as a test's row names
    them (holding: HolderProgram's options).  Those that half close their
    connections hold no place: they only wait for one."""

    def __init__(self, kind, sources, **holding):
        self.kind, self.sources, self.holding = kind, sources, holding
        self.waits = kind == "half-close"

    def start(self, neighbour_command, host, port, tls=False, **defaults):
        """The holders on the neighbour host (see HolderProgram); defaults
        are options that the row's own override."""
        return HolderProgram(neighbour_command, host, port, self.sources, (self.kind,), tls,
                             **dict(defaults, **self.holding))


def _on_a_thread(function, *args):
    """Runs function on a new thread: a future of its result."""
    future = concurrent.futures.Future()

    def run():
        try:
            future.set_result(function(*args))
        except BaseException as error:  # handed to whoever waits for it
            future.set_exception(error)
    threading.Thread(target=run, daemon=True).start()
    return future


def main():
    parser = argparse.ArgumentParser(description="Holds a program's port until SIGTERM.")
    parser.add_argument("--host", required=True)
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--source", action="append", required=True, help="a source address (repeatable)")
    parser.add_argument("--count", type=int, default=1, help="holders of each kind per source")
    parser.add_argument("--kind", action="append", choices=KINDS + MORE_KINDS, help="(repeatable; default idle)")
    parser.add_argument("--tls", action="store_true")
    parser.add_argument("--pause", type=float, default=REOPEN_PAUSE,
                        help="seconds before a closed connection is opened again (default %(default)s)")
    parser.add_argument("--every", type=float, default=1.0, help="seconds between a trickle's bytes")
    parser.add_argument("--rotate", type=int, default=0,
                        help="N holders of each kind, each connection from the next source in turn")
    parser.add_argument("--new-every", type=float, default=0.0,
                        help="newcomers instead: seconds between them (--count is not used)")
    args = parser.parse_args()
    kinds = args.kind or ["idle"]
    if args.new_every > 0:
        holders = Newcomers(_on_a_thread, args.host, args.port, args.source, kinds, args.tls, args.new_every,
                            args.every)
    else:
        threads = len(kinds) * (args.rotate if args.rotate > 0 else len(args.source) * args.count)
        pool = concurrent.futures.ThreadPoolExecutor(threads)
        holders = Holders(pool.submit, args.host, args.port, args.source, kinds, args.tls, args.count,
                          args.pause, args.every, args.rotate)
    stopped = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stopped.set())
    print("ready", flush=True)
    stopped.wait()
    holders.stop()
    print("opened %d" % holders.opened(), flush=True)


if __name__ == "__main__":
    main()
