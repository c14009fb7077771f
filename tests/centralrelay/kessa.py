#!/usr/bin/env python3
"""A central and a kessa client for centralrelay, inside the sandbox.

Written from the relay's streams alone (Python standard library): the relay
accepts TLS 1.2 clients with a certificate of the CA /web/key/ZARNSERVERCA.crt
on the seed's kessa_port, and passes their bytes unchanged to the central on
the seed's bridge_port over plain TCP.

By hand, inside tests/sandbox/sandbox tests/sandbox/with-standins:
    python3 tests/centralrelay/kessa.py central &      # an echo central on 127.0.0.1:45300
    build/bin/centralrelay --id 21 &                   # the relay on 45301
    python3 tests/centralrelay/kessa.py send "hello"   # through the relay and back

It also stands in for hosts that hold the relay's port without ever becoming
clients (kessa.py hold, run on the neighbour host): connections that stay
silent, or that send half a ClientHello and stall, each opened again shortly
after the relay closes it.
"""
import argparse
import errno
import os
import hashlib
import selectors
import select
import signal
import socket
import ssl
import struct
import sys
import threading
import time
import warnings

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from e2eholders import first_flight  # noqa: E402
from sandboxguard import require_sandbox  # noqa: E402

KEYS = "/web/key"
CA_FILE = KEYS + "/ZARNSERVERCA.crt"
CLIENT_PAIR = (KEYS + "/client.pem", KEYS + "/client.key")
HOST = "127.0.0.1"
KESSA_PORT = 45301    # the seed's kessa_port
CENTRAL_PORT = 45300  # the seed's bridge_port


def client_context(pair=CLIENT_PAIR, versions=(ssl.TLSVersion.TLSv1_2, ssl.TLSVersion.TLSv1_3)):
    """A client context that trusts the relay's CA and presents pair (None: no
    certificate).  Versions older than TLS 1.2 are allowed at the lowest
    security level, where the TLS library still offers them."""
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    # Some builds of Python take an end of the stream without the close
    # notify for a clean end by default; the tests must tell the two apart.
    context.options &= ~getattr(ssl, "OP_IGNORE_UNEXPECTED_EOF", 0)
    context.load_verify_locations(CA_FILE)
    context.check_hostname = False  # the relay's certificate names no address
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)  # TLS 1.0 and 1.1 are asked for on purpose
        context.minimum_version, context.maximum_version = versions
    if versions[0] < ssl.TLSVersion.TLSv1_2:
        context.set_ciphers("DEFAULT:@SECLEVEL=0")
    if pair is not None:
        context.load_cert_chain(*pair)
    return context


def connect(context=None, timeout=20.0, port=KESSA_PORT, receive_buffer=None, raw=None):
    """A TLS connection to the relay with the handshake done; receive_buffer
    (bytes) keeps the socket's receive buffer small; raw, a TCP connection to
    the relay made already.  An end of the stream without the TLS close
    notify is an error (see unexpected_end), never taken for a clean close."""
    if raw is None:
        raw = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            if receive_buffer:
                raw.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
            raw.settimeout(timeout)
            raw.connect((HOST, port))
        except BaseException:
            raw.close()
            raise
    try:
        return (context or client_context()).wrap_socket(raw, suppress_ragged_eofs=False)
    except BaseException:
        raw.close()
        raise


def client_hello():
    """The first flight of a TLS 1.2 client: one record holding its ClientHello."""
    return first_flight(client_context())


def read_until_closed(connection, seconds):
    """Reads until the relay ends the connection: the bytes, and whether it ended in time."""
    received, ending = read_to_end(connection, seconds)
    return received, ending != "time-out"


def unexpected_end(failure):
    """Whether a failure of a TLS read is the end of the stream without the
    close notify (Python names it in one of two ways, by its build)."""
    return isinstance(failure, ssl.SSLEOFError) or getattr(failure, "reason", None) == "UNEXPECTED_EOF_WHILE_READING"


def ending_of(failure):
    """How a failure ended a connection: "unexpected end" (the end of the
    stream without the close notify), "alert" (a fatal TLS alert from the
    relay), or the failure itself (a reset...)."""
    if unexpected_end(failure):
        return "unexpected end"
    if isinstance(failure, ssl.SSLError) and "ALERT" in (getattr(failure, "reason", None) or ""):
        return "alert"
    return "%s: %s" % (type(failure).__name__, failure)


def read_to_end(connection, seconds):
    """Reads until the relay ends the connection: the bytes, and how it ended:
    "clean" (the TLS close notify, then the end of the stream), "unexpected
    end" (the end of the stream without the close notify), "alert",
    "time-out", or the failure seen (a reset...)."""
    connection.settimeout(seconds)
    received = b""
    try:
        while True:
            chunk = connection.recv(65536)
            if not chunk:
                return received, "clean"
            received += chunk
    except socket.timeout:
        return received, "time-out"
    except (OSError, ssl.SSLError) as failure:
        return received, ending_of(failure)


def exchange(connection, data, seconds=30.0):
    """Writes data and reads as many bytes back at the same time (so that
    neither side's buffers can fill): the bytes read.  One thread, the socket
    non-blocking, every TLS want answered."""
    connection.setblocking(False)
    sent, received = 0, bytearray()
    deadline = time.monotonic() + seconds
    try:
        while len(received) < len(data) and time.monotonic() < deadline:
            want_write = sent < len(data)
            readable, writable, _ = select.select([connection], [connection] if want_write else [], [], 0.5)
            if writable:
                try:
                    sent += connection.send(data[sent:sent + 16384])
                except (ssl.SSLWantWriteError, ssl.SSLWantReadError):
                    pass
            if readable or connection.pending():
                try:
                    while True:
                        chunk = connection.recv(65536)
                        if not chunk:
                            return bytes(received)
                        received += chunk
                        if not connection.pending():
                            break
                except (ssl.SSLWantReadError, ssl.SSLWantWriteError):
                    pass
    except (OSError, ssl.SSLError):
        pass
    finally:
        connection.setblocking(True)
    return bytes(received)


def echo_from(address, to, data, limit, port=KESSA_PORT, wait=0.0):
    """A valid client of the relay at address to, from the source address
    (which must be this host's),
    its ClientHello wait seconds after its connect: it sends data through
    the relay and reads the echo, each step within 3 × limit, and ends with
    its TLS close.  (whether the echo came whole, the seconds from its
    connect to the echo, or to the end of its try when it did not)."""
    started = time.monotonic()
    took, answer = None, b""
    try:
        raw = socket.socket()
        raw.bind((address, 0))
        raw.settimeout(3 * limit)
        raw.connect((to, port))
        time.sleep(wait)
        with connect(timeout=3 * limit, raw=raw, port=port) as connection:
            answer = exchange(connection, data, 3 * limit)
            took = time.monotonic() - started
            connection.settimeout(10)
            connection.unwrap().close()
    except (OSError, ssl.SSLError):
        pass
    if answer != data:
        return False, time.monotonic() - started
    return True, took


def digest(data):
    return hashlib.sha256(data).hexdigest()[:16]


class Central:
    """The central on 127.0.0.1:45300.  mode, for each new connection:
    "echo" sends back what it receives; "quiet" reads and answers nothing;
    "reply" answers the first bytes it receives with `reply` (bytes), sent
    `reply_after` seconds later, and reads on; "close" sends back the first
    bytes it receives and, once `release` is set, closes the connection in
    order; "reset" does the same but ends the connection with a reset;
    "stall" takes the connection and never reads; "flood" sends without end
    and reads nothing.  Every connection's received bytes are kept, and for
    "echo", "quiet" and "reply" how the relay ended it (see ending)."""

    def __init__(self, mode="echo", port=CENTRAL_PORT, receive_buffer=None):
        self.mode = mode
        self.port = port
        self.receive_buffer = receive_buffer  # bytes, for every connection; None: the system's
        self.reply, self.reply_after = b"", 0.0  # for "reply"
        self.connections = []  # one bytearray per connection, in order
        self.endings = []  # how each connection ended, None while it lasts or where not read
        self.release = threading.Event()  # lets "close" and "reset" end their connection
        self.lock = threading.Lock()
        self.listener = None
        self.start()

    def start(self):
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        if self.receive_buffer:
            self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, self.receive_buffer)
        self.listener.bind((HOST, self.port))
        self.listener.listen(16)
        threading.Thread(target=self._accept, args=(self.listener,), daemon=True).start()

    def stop(self):
        """Stops listening: the relay's connects are refused until start()."""
        # A close alone would leave the socket listening for as long as the
        # accepting thread waits on it.
        try:
            self.listener.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.listener.close()

    def received(self, index=-1):
        with self.lock:
            return bytes(self.connections[index]) if self.connections else b""

    def count(self):
        with self.lock:
            return len(self.connections)

    def ending(self, index=-1, seconds=10.0):
        """How the relay ended the connection, once the central has read its
        end (at most seconds from now): "end" (the end of the stream, as
        after a whole request), "reset" (a read or write failed with a
        reset), another failure's text, or None."""
        deadline = time.monotonic() + seconds
        while True:
            with self.lock:
                ending = self.endings[index] if self.endings else None
            if ending is not None or time.monotonic() >= deadline:
                return ending
            time.sleep(0.02)

    def _accept(self, listener):
        while True:
            try:
                connection, _ = listener.accept()
            except OSError:
                return
            with self.lock:
                self.connections.append(bytearray())
                self.endings.append(None)
                index = len(self.connections) - 1
            serve = {"echo": self._echo, "quiet": self._quiet, "reply": self._reply, "close": self._close,
                     "reset": self._reset, "stall": self._stall, "flood": self._flood}[self.mode]
            threading.Thread(target=serve, args=(connection, index), daemon=True).start()

    def _read_to_end(self, connection, index, answer):
        """Reads until the relay ends the connection, calling answer with
        each chunk, and keeps how it ended."""
        with connection:
            try:
                while True:
                    chunk = connection.recv(65536)
                    if not chunk:
                        ending = "end"
                        break
                    with self.lock:
                        self.connections[index] += chunk
                    answer(connection, chunk)
            except OSError as failure:
                ending = "reset" if failure.errno in (errno.ECONNRESET, errno.EPIPE) else str(failure)
        with self.lock:
            self.endings[index] = ending

    def _echo(self, connection, index):
        self._read_to_end(connection, index, lambda connection, chunk: connection.sendall(chunk))

    def _quiet(self, connection, index):
        self._read_to_end(connection, index, lambda connection, chunk: None)

    def _reply(self, connection, index):
        reply, after = self.reply, self.reply_after
        answered = []

        def answer(connection, chunk):
            if not answered:
                answered.append(True)
                time.sleep(after)
                connection.sendall(reply)

        self._read_to_end(connection, index, answer)

    def _answer_once(self, connection, index, reset):
        with connection:
            try:
                chunk = connection.recv(65536)
                with self.lock:
                    self.connections[index] += chunk
                connection.sendall(chunk)
                self.release.wait(30)
                if reset:
                    # No lingering: the close sends a reset instead of the end of the stream.
                    connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            except OSError:
                pass

    def _close(self, connection, index):
        self._answer_once(connection, index, reset=False)

    def _reset(self, connection, index):
        self._answer_once(connection, index, reset=True)

    def _stall(self, connection, index):
        time.sleep(3600)
        connection.close()

    def _flood(self, connection, index):
        block = b"f" * 65536
        with connection:
            try:
                while True:
                    connection.sendall(block)
            except OSError:
                return


def hold(kind, addresses, per_address, host, port=KESSA_PORT, reopen_after=0.1):
    """Keeps per_address connections from each source address open to the
    relay at host:port until SIGTERM or the end of standard input: "silent"
    ones send nothing, "hello" ones half a ClientHello.  A connection that
    the relay closes (or that fails) is opened again reopen_after seconds
    later.  Prints "holding" once every connection was made once, and at the
    end "opened N closed M" (M: those that the relay ended)."""
    half_hello = client_hello()
    half_hello = half_hello[:len(half_hello) // 2]
    selector = selectors.DefaultSelector()
    stop_reader, stop_writer = os.pipe()
    signal.signal(signal.SIGTERM, lambda *_: os.write(stop_writer, b"x"))
    selector.register(stop_reader, selectors.EVENT_READ, "stop")
    selector.register(sys.stdin.fileno(), selectors.EVENT_READ, "stop")
    counts = {"opened": 0, "closed": 0}
    made = set()
    later = []  # (when, slot) of the connections to open again

    def open_one(slot):
        connection = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        connection.setblocking(False)
        connection.bind((slot[0], 0))
        connection.connect_ex((host, port))
        counts["opened"] += 1
        selector.register(connection, selectors.EVENT_WRITE, (slot, "connecting"))

    def again(connection, slot):
        selector.unregister(connection)
        connection.close()
        later.append((time.monotonic() + reopen_after, slot))

    for address in addresses:
        for index in range(per_address):
            open_one((address, index))
    announced = False
    while True:
        now = time.monotonic()
        for when, slot in [entry for entry in later if entry[0] <= now]:
            later.remove((when, slot))
            open_one(slot)
        wait = min([when for when, _ in later], default=now + 1.0) - now
        for key, _ in selector.select(max(wait, 0)):
            if key.data == "stop":
                print("opened %d closed %d" % (counts["opened"], counts["closed"]), flush=True)
                return 0
            connection, (slot, state) = key.fileobj, key.data
            if state == "connecting":
                if connection.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) != 0:
                    again(connection, slot)
                    continue
                if kind == "hello":
                    connection.send(half_hello)
                made.add(slot)
                selector.modify(connection, selectors.EVENT_READ, (slot, "held"))
                continue
            try:
                ended = connection.recv(65536) == b""
            except OSError:
                ended = True
            if ended:
                counts["closed"] += 1
                again(connection, slot)
        if not announced and len(made) == len(addresses) * per_address:
            announced = True
            print("holding", flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    commands = parser.add_subparsers(dest="command", required=True)
    commands.add_parser("central", help="an echo central on 127.0.0.1:%d, until interrupted" % CENTRAL_PORT)
    send = commands.add_parser("send", help="send TEXT through the relay and print what comes back")
    send.add_argument("text")
    holder = commands.add_parser("hold", help="hold connections to the relay from the given source addresses")
    holder.add_argument("kind", choices=("silent", "hello"))
    holder.add_argument("addresses", nargs="+")
    holder.add_argument("--per-address", type=int, default=20)
    holder.add_argument("--reopen-after", type=float, default=0.1, help="seconds (default %(default)s)")
    holder.add_argument("--to", default=HOST, help="the relay's address (default %(default)s)")
    arguments = parser.parse_args()
    # Its keys and ports are the relay's fixed ones, which only the sandbox has.
    require_sandbox("tests/centralrelay/kessa.py")
    if arguments.command == "hold":
        return hold(arguments.kind, arguments.addresses, arguments.per_address, arguments.to,
                    reopen_after=arguments.reopen_after)
    if arguments.command == "central":
        central = Central("echo")
        print("echo central on %s:%d" % (HOST, CENTRAL_PORT), flush=True)
        seen = 0
        while True:
            time.sleep(0.5)
            while seen < central.count():
                print("central: connection %d" % (seen + 1), flush=True)
                seen += 1
    with connect() as connection:
        data = arguments.text.encode()
        answer = exchange(connection, data, seconds=5)
        print("%s, %s: sent %d bytes, received %r" % (connection.version(), connection.cipher()[0],
                                                     len(data), answer.decode(errors="replace")))
    return 0 if answer == data else 1


if __name__ == "__main__":
    sys.exit(main())
