#!/usr/bin/env python3
"""A neighbour controller's side of the peer protocol, for tests and demos.

The neighbour attaches to the session runner of a controller, discovers,
registers, acts, reads status and detaches; the runner pushes "changestatus"
requests back to the address and port that the neighbour gave at its attach.
This module builds every datagram from the wire form alone (nothing is shared
with the C++ encoders), so that it checks them.  Standard library only.

Framing: TCP, TLS unless the runner was started with --noSSL (no certificate
is verified, none is presented).  One connection carries one datagram: the
compact JSON text, written without terminator or length; the runner answers
with at most one datagram on the same connection and closes it.  A push from
the runner is one datagram on a connection of its own, and nobody answers it.

Every datagram is one JSON object whose members start with the header
  "type", "function", "source", "target", "token", "msg_id"
followed, in a response, by "result" (an integer) and then the body:
  attach      "clienttag", "username", "password", "manufacturertag",
              "softwareversion" (texts), "protocolversion" (integer),
              "ipaddress" (text), "ipport" (integer), "options" (object of
              texts), "communication_mode" (integer, 1 is the only mode served)
  detach      "clearneighbour": 1 or 0 (an integer, never a JSON boolean)
  discovery   "context_id": the context as a decimal TEXT ("" for the top level)
  register, unregister
              "object_ids": an array of integers
  doaction    "objects": [{"id": N, "items": [{"name", "action", "action_value"}]}]
  getstatus   "objects": [{"id": N, "items": [{"name"}]}] (no items: all of them)
Responses: discovery adds "context_id" (integer) and "objects" (full forms);
getstatus adds "objects" (value-only forms); the others carry nothing more.
Pushes: changestatus carries "objects" (value-only forms) and
"answer_required"; expire carries "reason" and "answer_required".

Usage examples (inside the sandbox, from the neighbour host):
  peer_client.py --host 10.77.0.1 --port P --state /tmp/n.json --human \\
      attach --username m2muser --password m2mpass --ipport 47000
  peer_client.py --state /tmp/n.json --human discovery 10
  peer_client.py --state /tmp/n.json doaction 12:POWER:ON:1
  peer_client.py --state /tmp/n.json getstatus 12:POWER,LEVEL 11
  peer_client.py --state /tmp/n.json detach --clear
  peer_client.py --human listen --port 47000 --count 1 --timeout 30
  peer_client.py --host 10.77.0.1 --port P raw --zeros 16
  peer_client.py --host 10.77.0.1 --port P --pieces 4 --pause 0.5 raw --text '{"type":...}'
  peer_client.py --host 10.77.0.1 --port P --trickle 1 raw --text '{}'
  peer_client.py --host 10.77.0.1 --port P raw --finish close
"""
import argparse
import base64
import binascii
import fcntl
import json
import os
import queue
import secrets
import shutil
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import threading
import time
from typing import NamedTuple, Optional

HEADER = ("type", "function", "source", "target", "token", "msg_id")
SESSION_FUNCTIONS = ("attach", "detach", "discovery", "register", "unregister", "doaction",
                     "getstatus")
SECRET_TAGS = ("password", "token")
NOT_PRINTED = "<NOT PRINTED>"

# The runner gives every connection 10 s from its accept to the end of its
# read; ours waits a little longer so that it sees the runner's end of it.
EXCHANGE_TIMEOUT = 20.0
CONNECT_TIMEOUT = 5.0
PUSH_READ_TIMEOUT = 10.0


# ---- message IDs and identities ---------------------------------------------

def new_message_id():
    """Eight characters that all have one code, drawn from 1 to 127.

    The code 0 is left out: eight zero characters are an empty text to the
    runner's C strings, and a JSON text holding the escape of a zero character
    is refused by its decoder, so such an ID could not travel."""
    return chr(1 + secrets.randbelow(127)) * 8


def message_id_problems(text):
    """How a message ID chosen by the runner breaks its format (eight equal
    characters of codes 1 to 127; the code 0 arrives as an empty text)."""
    if text == "":
        return []
    if len(text) != 8 or len(set(text)) != 1 or not 1 <= ord(text[0]) <= 127:
        return ["msg_id %r is not eight equal characters of codes 0 to 127" % text]
    return []


def _interface_query(request, offset, length, name="eth0"):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as probe:
        answer = fcntl.ioctl(probe.fileno(), request, struct.pack("256s", name.encode()))
    return answer[offset:offset + length]


def local_uid(name="eth0"):
    """The hardware address of an interface as the peers write a UID
    (upper-case hexadecimal pairs joined by ":"), or None without one."""
    try:
        return ":".join("%02X" % b for b in _interface_query(0x8927, 18, 6, name))
    except OSError:
        return None


def local_address(name="eth0"):
    """The IPv4 address of an interface in dotted form, or None without one."""
    try:
        return socket.inet_ntoa(_interface_query(0x8915, 20, 4, name))
    except OSError:
        return None


# ---- texts: compact JSON, masking, the wire check -----------------------------

def compact(message):
    """The text of a datagram: compact JSON, members in insertion order,
    non-ASCII characters as their UTF-8 bytes."""
    return json.dumps(message, ensure_ascii=False, separators=(",", ":")).encode("utf-8")


def _string_end(text, start):
    """Index of the double quote that closes the string opened at start (or len)."""
    i = start + 1
    while i < len(text) and text[i] != '"':
        i += 2 if text[i] == "\\" else 1
    return min(i, len(text))


def masked(text):
    """The text with the values of "password" and "token" replaced, whether it
    is JSON or not; an empty string value stays visible (it hides nothing)."""
    if isinstance(text, bytes):
        text = text.decode("utf-8", "replace")
    out, i, n = [], 0, len(text)
    while i < n:
        if text[i] != '"':
            out.append(text[i])
            i += 1
            continue
        end = _string_end(text, i)
        out.append(text[i:end + 1])
        name, i = text[i + 1:end], end + 1
        if name not in SECRET_TAGS:
            continue
        k = i
        while k < n and text[k] in " \t\r\n":
            k += 1
        if k >= n or text[k] != ":":
            continue
        k += 1
        while k < n and text[k] in " \t\r\n":
            k += 1
        out.append(text[i:k])
        if k < n and text[k] == '"':
            value_end = _string_end(text, k) + 1
            empty = text[k:value_end] == '""'
        else:
            value_end = k
            while value_end < n and text[value_end] not in ",}]":
                value_end += 1
            empty = False
        out.append('""' if empty else '"%s"' % NOT_PRINTED)
        i = value_end
    return "".join(out)


def _blank_outside_strings(text):
    i = 0
    while i < len(text):
        if text[i] == '"':
            i = _string_end(text, i) + 1
        elif text[i] in " \t\r\n":
            return True
        else:
            i += 1
    return False


def _kind_problems(value, kind, where):
    kinds = {"text": str, "integer": int, "real": float, "array": list, "object": dict}
    if kind == "integer" and isinstance(value, bool) or not isinstance(value, kinds[kind]):
        return ["%s is %s, expected %s" % (where, json.dumps(value)[:40], kind)]
    return []


def _members_problems(obj, layout, where):
    """layout: (name, kind, required) in wire order; every member of obj must
    be in it, in that order; a kind may be a function checking the value."""
    problems, names = [], list(obj)
    known = [name for name, _, _ in layout]
    for name in names:
        if name not in known:
            problems.append("%s has the unexpected member %r" % (where, name))
    order = [name for name in names if name in known]
    if order != sorted(order, key=known.index):
        problems.append("%s members in the order %s, expected %s" % (where, order, known))
    for name, kind, required in layout:
        if name not in obj:
            if required:
                problems.append("%s lacks %r" % (where, name))
        elif callable(kind):
            problems += kind(obj[name], "%s.%s" % (where, name))
        else:
            problems += _kind_problems(obj[name], kind, "%s.%s" % (where, name))
    return problems


def _array_of(check):
    def array_check(value, where):
        problems = _kind_problems(value, "array", where)
        for i, element in enumerate(value if not problems else []):
            problems += check(element, "%s[%d]" % (where, i))
        return problems
    return array_check


def _object_of(layout):
    def object_check(value, where):
        return _kind_problems(value, "object", where) or _members_problems(value, layout, where)
    return object_check


_RENDERING = [("min", "real", True), ("max", "real", True), ("step", "real", True),
              ("allowed_values", _array_of(_object_of([("value", "text", True),
                                                       ("label", "text", True)])), False)]


def full_form_problems(value, where="object"):
    """The form in which discovery lists an object."""
    layout = [("id", "integer", True), ("type", "text", True),
              ("allowed_actions", _array_of(lambda v, w: _kind_problems(v, "text", w)), False),
              ("allowed_values", _object_of(_RENDERING), False),
              ("name", "text", True), ("current_value", "text", True),
              ("category", "text", False), ("items", _array_of(full_form_problems), False)]
    return _object_of(layout)(value, where)


def value_form_problems(value, where="object"):
    """The form in which getstatus and changestatus carry an object's values."""
    layout = [("id", "integer", True), ("type", "text", True), ("current_value", "text", True),
              ("name", "text", True), ("items", _array_of(value_form_problems), False)]
    return _object_of(layout)(value, where)


def _answer_flag(value, where):
    problems = _kind_problems(value, "integer", where)
    return problems or ([] if value in (0, 1) else ["%s is %d, expected 0 or 1" % (where, value)])


# Members behind the header (and "result"), per type and function.
_BODIES = {
    ("response", "discovery"): [("context_id", "integer", True),
                                ("objects", _array_of(full_form_problems), False)],
    ("response", "getstatus"): [("objects", _array_of(value_form_problems), False)],
    ("request", "changestatus"): [("objects", _array_of(value_form_problems), False),
                                  ("answer_required", _answer_flag, True)],
    ("request", "expire"): [("reason", "integer", True), ("answer_required", _answer_flag, True)],
}


def _token_problems(token):
    try:
        if len(token) == 12 and len(base64.b64decode(token, validate=True)) == 8:
            return []
    except (binascii.Error, ValueError):
        pass
    return ["token of %d characters is not the Base64 form of 8 bytes" % len(token)]


def wire_problems(data, request=None):
    """Every way in which a datagram of the runner (a response, or a pushed
    request) breaks the wire form; with the request it answers, also every
    way in which it fails to echo it.  An empty list means it is sound."""
    if isinstance(data, bytes):
        try:
            text = data.decode("utf-8")
        except UnicodeDecodeError as error:
            return ["not UTF-8: %s" % error]
    else:
        text = data
    duplicates = []

    def pairs_hook(pairs):
        names = [name for name, _ in pairs]
        duplicates.extend(sorted({name for name in names if names.count(name) > 1}))
        return dict(pairs)
    try:
        message = json.loads(text, object_pairs_hook=pairs_hook)
    except ValueError as error:
        return ["not one JSON text: %s" % error]
    if not isinstance(message, dict):
        return ["not a JSON object"]
    problems = ["member %r occurs twice" % name for name in duplicates]
    if _blank_outside_strings(text):
        problems.append("not compact: blanks between the tokens")
    kind, function = message.get("type"), message.get("function")
    layout = [(name, "text", True) for name in HEADER]
    if kind == "response":
        layout.append(("result", "integer", True))
    layout += _BODIES.get((kind, function), [])
    problems += _members_problems(message, layout, "datagram")
    if kind not in ("request", "response"):
        problems.append("type %r is neither request nor response" % kind)
    if kind == "request":
        problems += message_id_problems(message.get("msg_id", ""))
        if message.get("token"):
            problems.append("a request of the runner carries a token")
    if kind == "response" and isinstance(message.get("token"), str):
        answers_request = request is None or request.get("type") == "request"
        if function == "attach" and message.get("result") == 0:
            problems += _token_problems(message["token"])
        elif message["token"] and (function in ("attach", "detach") or function not in SESSION_FUNCTIONS
                                   or not answers_request):
            # Only a valid attach and a request that passed the session check
            # may carry the token back.
            problems.append("a %s response with result %s carries a token"
                            % (function, message.get("result")))
    if request is not None:
        for mine, theirs in (("target", "source"), ("function", "function"), ("msg_id", "msg_id")):
            if message.get(mine) != request.get(theirs):
                problems.append("%s %r does not echo the request's %s %r"
                                % (mine, message.get(mine), theirs, request.get(theirs)))
        if kind != "response":
            problems.append("type %r answers a request, expected 'response'" % kind)
    return problems


# ---- one connection -----------------------------------------------------------

class Exchange(NamedTuple):
    """One connection: what was written, what came back, how it ended."""
    response: Optional[dict]   # the decoded datagram, None when none came back
    sent: bytes                # every byte written
    received: bytes            # every byte read until the end
    request: Optional[dict]    # the message sent, None for raw bytes
    end: str                   # "eof", "reset", "timeout", "closed" (we closed) or a write error
    elapsed: float             # seconds from the connect to the end
    decode_error: Optional[str]  # why the bytes received are no JSON object

    @property
    def sent_text(self):
        return self.sent.decode("utf-8", "replace")

    @property
    def received_text(self):
        return self.received.decode("utf-8", "replace")

    @property
    def result(self):
        return None if self.response is None else self.response.get("result")

    def wire_problems(self):
        return wire_problems(self.received, self.request) if self.received else []


class _Connection:
    """A connected socket, plain or TLS.  TLS runs over memory buffers so that
    each write is one record and the neighbour can send its close notify and
    still read what the other side answers."""

    def __init__(self, sock, context=None, server_side=False):
        self.sock = sock
        self.tls = None
        if context is not None:
            self.incoming, self.outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
            self.tls = context.wrap_bio(self.incoming, self.outgoing, server_side=server_side)

    def _flush(self):
        data = self.outgoing.read()
        if data:
            self.sock.sendall(data)

    def _fill(self, deadline):
        """More bytes from the socket into the TLS engine; False at the end."""
        self.sock.settimeout(max(deadline - time.monotonic(), 0.001))
        data = self.sock.recv(65536)
        if not data:
            self.incoming.write_eof()
            return False
        self.incoming.write(data)
        return True

    def handshake(self, deadline):
        while True:
            try:
                self.tls.do_handshake()
                self._flush()
                return
            except ssl.SSLWantReadError:
                self._flush()
                if not self._fill(deadline):
                    raise ConnectionError("the peer closed the connection during the TLS handshake")

    def send(self, data):
        if self.tls is None:
            self.sock.sendall(data)
        else:
            self.tls.write(data)
            self._flush()

    def recv(self, deadline):
        """Some bytes, b"" at the end; raises socket.timeout at the deadline."""
        if self.tls is None:
            self.sock.settimeout(max(deadline - time.monotonic(), 0.001))
            return self.sock.recv(65536)
        while True:
            try:
                return self.tls.read(65536)
            except (ssl.SSLZeroReturnError, ssl.SSLEOFError):
                return b""
            except ssl.SSLWantReadError:
                if self.incoming.eof:
                    return b""
                self._fill(deadline)

    def half_close(self):
        """Tell the peer that nothing more comes: a TCP shutdown of our side,
        or the TLS close notify."""
        if self.tls is None:
            self.sock.shutdown(socket.SHUT_WR)
            return
        try:
            self.tls.unwrap()
        except ssl.SSLWantReadError:
            pass
        self._flush()

    def read_to_end(self, deadline):
        """Everything the peer writes until it closes, and how that ended."""
        chunks = []
        while True:
            if time.monotonic() >= deadline:
                return b"".join(chunks), "timeout"
            try:
                data = self.recv(deadline)
            except socket.timeout:
                return b"".join(chunks), "timeout"
            except ConnectionResetError:
                return b"".join(chunks), "reset"
            except (OSError, ssl.SSLError) as error:
                return b"".join(chunks), "read failed: %s" % error
            if not data:
                return b"".join(chunks), "eof"
            chunks.append(data)

    def close(self):
        self.sock.close()


def client_context():
    """TLS as the neighbour speaks it: the runner's self-signed certificate is
    not verified, and no certificate of ours is offered."""
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    return context


def _decode(received):
    if not received:
        return None, None
    try:
        message = json.loads(received.decode("utf-8"))
    except (UnicodeDecodeError, ValueError) as error:
        return None, str(error)
    if not isinstance(message, dict):
        return None, "not a JSON object"
    return message, None


def transmit(host, port, data=b"", tls=True, pieces=1, pause=0.0, trickle=None,
             finish="keep", handshake=True, timeout=EXCHANGE_TIMEOUT, request=None, wait=0.0, source=None):
    """One connection to the runner: connect (and the TLS handshake unless
    handshake is False), write data, then read until the runner closes.
    wait: seconds between the connect and the first write (over TLS, the
    ClientHello).

    data goes out in one write, or in `pieces` writes of about equal size with
    `pause` seconds between them, or one byte per write with `trickle` seconds
    between them.  finish says what follows the writes: "keep" (read with our
    side open), "half-close" (tell the runner nothing more comes, then read),
    "close" (close at once and read nothing).  The whole exchange is bounded
    by timeout.  source: the local address to connect from (another host's,
    where the caller's host has several).  Connection and handshake failures
    raise OSError/SSLError."""
    started = time.monotonic()
    deadline = started + timeout
    sock = socket.create_connection((host, port), timeout=min(CONNECT_TIMEOUT, timeout),
                                    source_address=(source, 0) if source else None)
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    connection = _Connection(sock, client_context() if tls and handshake else None)
    try:
        if wait:
            time.sleep(wait)
        if connection.tls is not None:
            connection.handshake(deadline)
        if trickle is not None:
            chunks, pause = [data[i:i + 1] for i in range(len(data))], trickle
        else:
            size = -(-len(data) // max(pieces, 1)) or 1
            chunks = [data[i:i + size] for i in range(0, len(data), size)]
        sent, end = b"", None
        for index, chunk in enumerate(chunks):
            if index and pause:
                time.sleep(pause)
            try:
                connection.send(chunk)
            except (OSError, ssl.SSLError) as error:
                end = "write failed after %d bytes: %s" % (len(sent), error)
                break
            sent += chunk
        received = b""
        if finish == "close":
            end = end or "closed"
        else:
            if finish == "half-close" and end is None:
                connection.half_close()
            received, read_end = connection.read_to_end(deadline)
            end = end or read_end
    finally:
        connection.close()
    response, error = _decode(received)
    return Exchange(response, sent, received, request, end, time.monotonic() - started, error)


# ---- the neighbour's session ------------------------------------------------------

def _int_list(ids):
    return [ids] if isinstance(ids, int) else list(ids)


class PeerSession:
    """The neighbour's side of one session with a runner.

    Every request goes on a connection of its own.  The token of a
    successful attach is carried into the later requests (and dropped after a
    successful detach); when no target was given, the runner's own UID from
    the attach response becomes the target.  With `echo` (a function taking a
    line, such as print) every exchange is shown for a person, with the
    values of "password" and "token" masked."""

    def __init__(self, host, port, tls=True, source=None, target="", token="",
                 timeout=EXCHANGE_TIMEOUT, echo=None, framing=None):
        self.host, self.port, self.tls = host, port, tls
        self.source = source if source is not None else (local_uid() or "02:00:00:00:00:02")
        self.target, self.token = target, token
        self.timeout, self.echo = timeout, echo
        self.framing = dict(framing or {})  # pieces, pause, trickle, finish, handshake, wait, source

    def message(self, function, body=None, type="request", token=None, msg_id=None):
        """A datagram with the header in wire order, then the body's members."""
        message = {"type": type, "function": function, "source": self.source,
                   "target": self.target, "token": self.token if token is None else token,
                   "msg_id": new_message_id() if msg_id is None else msg_id}
        message.update(body or {})
        return message

    def send(self, message, **framing):
        """Write one message and read what comes back."""
        data = compact(message)
        exchange = self.send_raw(data, request=message, **framing)
        response = exchange.response
        if response and message.get("type") == "request" and response.get("result") == 0:
            if message.get("function") == "attach" and isinstance(response.get("token"), str):
                self.token = response["token"]
                self.target = self.target or response.get("source", "")
            elif message.get("function") == "detach":
                self.token = ""
        return exchange

    def send_raw(self, data, request=None, **framing):
        """Write bytes as they are (junk, zero bytes, nothing at all)."""
        options = dict(self.framing, **framing)
        options.setdefault("timeout", self.timeout)
        exchange = transmit(self.host, self.port, data, tls=self.tls, request=request, **options)
        if self.echo:
            self.echo(describe_exchange(exchange, self.host, self.port, self.tls))
        return exchange

    def attach(self, username, password, ipaddress=None, ipport=0, clienttag="neighbour",
               manufacturertag="unknown", softwareversion="0.0.3", protocolversion=1,
               options=None, communication_mode=1, **send):
        """Open the session; the runner will push to ipaddress:ipport.  A
        communication_mode of None leaves the member out (the runner takes 1)."""
        body = {"clienttag": clienttag, "username": username, "password": password,
                "manufacturertag": manufacturertag, "softwareversion": softwareversion,
                "protocolversion": protocolversion,
                "ipaddress": ipaddress if ipaddress is not None else (local_address() or ""),
                "ipport": ipport,
                "options": dict(sorted((options or {}).items()))}
        if communication_mode is not None:
            body["communication_mode"] = communication_mode
        return self._request("attach", body, send)

    def discovery(self, context=None, **send):
        """The objects of a context; None (or a negative ID) asks for the top
        level.  The context travels as a decimal text; a text is sent as is."""
        if context is None:
            context = ""
        return self._request("discovery", {"context_id": str(context)}, send)

    def register(self, object_ids, **send):
        return self._request("register", {"object_ids": _int_list(object_ids)}, send)

    def unregister(self, object_ids, **send):
        return self._request("unregister", {"object_ids": _int_list(object_ids)}, send)

    def doaction(self, actions, **send):
        """actions: (object ID, item name, action, value) in the order to
        perform them; consecutive actions on one object share its entry."""
        objects = []
        for object_id, item, action, value in actions:
            if not objects or objects[-1]["id"] != object_id:
                objects.append({"id": object_id, "items": []})
            objects[-1]["items"].append({"name": item, "action": action, "action_value": value})
        return self._request("doaction", {"objects": objects}, send)

    def getstatus(self, objects, **send):
        """objects: a mapping or pairs of object ID and item names (an empty
        list asks for every item), or bare object IDs."""
        pairs = objects.items() if isinstance(objects, dict) else \
            [entry if isinstance(entry, (tuple, list)) else (entry, []) for entry in objects]
        body = [{"id": object_id, "items": [{"name": name} for name in names]}
                for object_id, names in pairs]
        return self._request("getstatus", {"objects": body}, send)

    def detach(self, clear=False, **send):
        """End the session; clear=True asks the runner to forget the neighbour."""
        return self._request("detach", {"clearneighbour": 1 if clear else 0}, send)

    def _request(self, function, body, send):
        header = {key: send.pop(key) for key in ("token", "msg_id", "type") if key in send}
        return self.send(self.message(function, body, **header), **send)


# ---- the listener for pushes ------------------------------------------------------

class Push(NamedTuple):
    """One datagram that the runner pushed on a connection of its own."""
    received: bytes
    message: Optional[dict]
    peer: tuple
    end: str            # how the connection ended; "handshake failed: ..." for TLS trouble
    at: float           # time.monotonic() when the connection ended

    @property
    def text(self):
        return self.received.decode("utf-8", "replace")

    def wire_problems(self):
        return wire_problems(self.received) if self.received else ["nothing was received"]


def make_throwaway_certificate(folder):
    """A self-signed certificate and key made by the openssl command line."""
    cert, key = os.path.join(folder, "neighbour.pem"), os.path.join(folder, "neighbour.key")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2",
                    "-subj", "/CN=neighbour", "-keyout", key, "-out", cert],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return cert, key


class PushListener:
    """The neighbour's listening port for the runner's changestatus and expire
    requests: each connection is accepted (TLS unless tls is False), read to
    its end within PUSH_READ_TIMEOUT, and handed on; nothing is ever written
    back.  Pushes arrive in `queue` (and at `callback`, when given, on the
    listener's thread).  Without certfile and keyfile a throwaway self-signed
    pair is made.  Port 0 takes a free port: see `.port`."""

    def __init__(self, port=0, host="0.0.0.0", tls=True, certfile=None, keyfile=None,
                 callback=None, echo=None):
        self.queue, self.callback, self.echo = queue.Queue(), callback, echo
        self.received = []
        self._folder = None
        self.context = None
        if tls:
            if certfile is None:
                self._folder = tempfile.mkdtemp(prefix="neighbour-key-")
                certfile, keyfile = make_throwaway_certificate(self._folder)
            self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            self.context.load_cert_chain(certfile, keyfile)
            # No session tickets: the runner closes right after its write without
            # reading, and a ticket left unread would turn its close into a reset.
            self.context.num_tickets = 0
        self.server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.server.bind((host, port))
        self.server.listen(16)
        self.port = self.server.getsockname()[1]
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._serve, name="push-listener", daemon=True)
        self._thread.start()

    def _serve(self):
        self.server.settimeout(0.2)
        while not self._stop.is_set():
            try:
                sock, peer = self.server.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            self._take(sock, peer)

    def _take(self, sock, peer):
        deadline = time.monotonic() + PUSH_READ_TIMEOUT
        connection = _Connection(sock, self.context, server_side=True)
        received, end = b"", None
        try:
            if connection.tls is not None:
                connection.handshake(deadline)
        except (OSError, ssl.SSLError) as error:
            end = "handshake failed: %s" % error
        if end is None:
            received, end = connection.read_to_end(deadline)
        connection.close()
        push = Push(received, _decode(received)[0], peer, end, time.monotonic())
        self.received.append(push)
        if self.echo:
            self.echo(describe_push(push))
        if self.callback:
            self.callback(push)
        self.queue.put(push)

    def get(self, timeout=None):
        """The next push, or None when none arrives within timeout seconds."""
        try:
            return self.queue.get(timeout=timeout)
        except queue.Empty:
            return None

    def close(self):
        self._stop.set()
        self._thread.join()
        self.server.close()
        if self._folder:
            shutil.rmtree(self._folder, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


# ---- for a person --------------------------------------------------------------

def _visible(data):
    """Masked text with control characters shown as escapes, so that raw
    bytes (zero bytes, junk) are seen for what they are."""
    return "".join(c if c >= " " and c != "\x7f" else "\\x%02x" % ord(c) for c in masked(data))


def _wire_line(problems):
    return "    wire form: " + ("OK" if not problems else "; ".join(problems))


def describe_exchange(exchange, host, port, tls):
    """An exchange as a person reads it, secrets masked."""
    what = "%s %s" % (exchange.request.get("function"), exchange.request.get("type")) \
        if exchange.request else "raw bytes"
    lines = ["--> %s to %s:%d over %s, %d bytes" % (what, host, port, "TLS" if tls else "TCP",
                                                    len(exchange.sent))]
    if exchange.sent:
        lines.append("    " + _visible(exchange.sent))
    if exchange.received:
        result = exchange.result
        lines.append("<-- %d bytes after %.2f s%s" % (
            len(exchange.received), exchange.elapsed,
            ", result %s" % result if result is not None else ""))
        lines.append("    " + _visible(exchange.received))
        lines.append(_wire_line(exchange.wire_problems()))
    else:
        lines.append("<-- no response (%s after %.2f s)" % (
            {"eof": "the runner closed the connection", "closed": "we closed the connection"}
            .get(exchange.end, exchange.end), exchange.elapsed))
    return "\n".join(lines)


def describe_push(push):
    message = push.message or {}
    lines = ["<== pushed %s %s from %s:%d, %d bytes (%s)" % (
        message.get("function", "?"), message.get("type", "?"), push.peer[0], push.peer[1],
        len(push.received), push.end)]
    if push.received:
        lines.append("    " + _visible(push.received))
    lines.append(_wire_line(push.wire_problems()))
    return "\n".join(lines)


def exchange_record(exchange):
    """An exchange as one JSON object for scripts, secrets masked (the state
    file carries the token from call to call)."""
    return {"sent": masked(exchange.sent), "received": masked(exchange.received),
            "response": _decode(masked(exchange.received).encode("utf-8"))[0],
            "end": exchange.end,
            "elapsed": round(exchange.elapsed, 3), "decode_error": exchange.decode_error,
            "wire_problems": exchange.wire_problems()}


def push_record(push):
    return {"received": masked(push.received), "message": push.message, "peer": list(push.peer),
            "end": push.end, "wire_problems": push.wire_problems()}


# ---- the command line ------------------------------------------------------------

STATE_FIELDS = ("host", "port", "tls", "source", "target", "token")


def _load_state(path):
    if not path or not os.path.exists(path):
        return {}
    with open(path) as state:
        return json.load(state)


def _save_state(path, session):
    if not path:
        return
    # The token is the session's secret: the file is readable by its owner only.
    descriptor = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(descriptor, "w") as state:
        json.dump({name: getattr(session, name) for name in STATE_FIELDS}, state)


def _action(text):
    parts = text.split(":", 3)
    if len(parts) != 4:
        raise argparse.ArgumentTypeError("expected ID:ITEM:ACTION:VALUE, got %r" % text)
    return int(parts[0]), parts[1], parts[2], parts[3]


def _status_entry(text):
    object_id, _, names = text.partition(":")
    return int(object_id), [name for name in names.split(",") if name]


def _raw_data(args):
    if args.text is not None:
        return args.text.encode("utf-8")
    if args.hex is not None:
        return bytes.fromhex(args.hex)
    if args.zeros is not None:
        return bytes(args.zeros)
    if args.file is not None:
        with open(args.file, "rb") as source:
            return source.read()
    return b""


def _run_exchange(args, session):
    if args.command == "attach":
        options = dict(item.split("=", 1) for item in args.option)
        return session.attach(args.username, args.password, args.ipaddress, args.ipport,
                              args.clienttag, args.manufacturertag, args.softwareversion,
                              args.protocolversion, options,
                              None if args.no_mode else args.communication_mode)
    if args.command == "discovery":
        return session.discovery(args.context)
    if args.command in ("register", "unregister"):
        return getattr(session, args.command)(args.ids)
    if args.command == "doaction":
        return session.doaction(args.actions)
    if args.command == "getstatus":
        return session.getstatus(args.objects)
    if args.command == "detach":
        return session.detach(args.clear)
    if args.command == "message":
        body = json.loads(args.body) if args.body else {}
        return session.send(session.message(args.function, body, args.type, args.token,
                                            args.msg_id))
    return session.send_raw(_raw_data(args))


def command_listen(args):
    echo = (lambda text: print(text, flush=True)) if args.human else None
    listener = PushListener(args.port, args.bind, not args.noSSL, args.cert, args.key, echo=echo)
    print(("listening for pushes on %s:%d over %s" if args.human else
           '{"listening": "%s:%d", "over": "%s"}') %
          (args.bind, listener.port, "TCP" if args.noSSL else "TLS"), flush=True)
    count, deadline = 0, time.monotonic() + args.timeout
    try:
        while args.count is None or count < args.count:
            push = listener.get(timeout=max(deadline - time.monotonic(), 0))
            if push is None:
                break
            count += 1
            if not args.human:
                print(json.dumps(push_record(push)), flush=True)
    finally:
        listener.close()
    return 0 if args.count is None or count >= args.count else 1


def command_exchange(args):
    state = _load_state(args.state)
    host = args.host or state.get("host")
    port = args.port or state.get("port")
    if not host or not port:
        print("peer_client: --host and --port are needed (or a --state file that holds them)",
              file=sys.stderr)
        return 2
    framing = {"pieces": args.pieces, "pause": args.pause, "trickle": args.trickle,
               "finish": args.finish, "handshake": not args.no_handshake}
    tls = not args.noSSL and (True if args.host else state.get("tls", True))
    session = PeerSession(host, port, tls=tls,
                          source=args.source or state.get("source"),
                          target=args.target if args.target is not None else state.get("target", ""),
                          token=state.get("token", ""), timeout=args.timeout,
                          echo=print if args.human else None, framing=framing)
    try:
        exchange = _run_exchange(args, session)
    except (OSError, ssl.SSLError) as error:
        print("peer_client: %s:%s: %s" % (host, port, error), file=sys.stderr)
        return 1
    _save_state(args.state, session)
    if not args.human:
        print(json.dumps(exchange_record(exchange)))
    return 0


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--host", help="the runner's IPv4 address")
    parser.add_argument("--port", type=int, help="the runner's attach port")
    parser.add_argument("--noSSL", action="store_true", help="plain TCP instead of TLS")
    parser.add_argument("--state", help="file that carries host, port, UIDs and token between calls")
    parser.add_argument("--source", help="our UID (default: the address of eth0)")
    parser.add_argument("--target", help="the runner's UID (default: learnt at the attach)")
    parser.add_argument("--timeout", type=float, default=EXCHANGE_TIMEOUT,
                        help="seconds for the whole exchange (default %(default)s)")
    parser.add_argument("--pieces", type=int, default=1, help="write the datagram in N writes")
    parser.add_argument("--pause", type=float, default=0.0, help="seconds between the writes")
    parser.add_argument("--trickle", type=float, metavar="SECONDS",
                        help="write one byte at a time, this long apart")
    parser.add_argument("--finish", choices=("keep", "half-close", "close"), default="keep",
                        help="after the writes: read with our side open (default), "
                             "say that nothing more comes and read, or close at once")
    parser.add_argument("--no-handshake", action="store_true",
                        help="with TLS, connect without the handshake (a stalled client)")
    parser.add_argument("--human", action="store_true", help="print each exchange for a person")
    sub = parser.add_subparsers(dest="command", required=True)

    p = sub.add_parser("attach", help="open the session")
    p.add_argument("--username", required=True)
    p.add_argument("--password", required=True)
    p.add_argument("--ipaddress", help="where we listen for pushes (default: eth0's address)")
    p.add_argument("--ipport", type=int, default=0, help="the port of our push listener")
    p.add_argument("--clienttag", default="neighbour")
    p.add_argument("--manufacturertag", default="unknown")
    p.add_argument("--softwareversion", default="0.0.3")
    p.add_argument("--protocolversion", type=int, default=1)
    p.add_argument("--option", action="append", default=[], metavar="NAME=VALUE")
    p.add_argument("--communication-mode", type=int, default=1)
    p.add_argument("--no-mode", action="store_true", help="leave communication_mode out")
    p = sub.add_parser("discovery", help="the objects of a context (none: the top level)")
    p.add_argument("context", nargs="?")
    for name in ("register", "unregister"):
        p = sub.add_parser(name, help="%s object IDs" % name)
        p.add_argument("ids", type=int, nargs="+")
    p = sub.add_parser("doaction", help="actions ID:ITEM:ACTION:VALUE, in order")
    p.add_argument("actions", type=_action, nargs="+")
    p = sub.add_parser("getstatus", help="objects ID or ID:ITEM,ITEM")
    p.add_argument("objects", type=_status_entry, nargs="+")
    p = sub.add_parser("detach", help="end the session")
    p.add_argument("--clear", action="store_true", help="have the neighbour forgotten")
    p = sub.add_parser("message", help="any header and body (unknown functions, responses)")
    p.add_argument("--function", required=True)
    p.add_argument("--type", default="request")
    p.add_argument("--body", help="the members behind the header, as a JSON object")
    p.add_argument("--token", help="instead of the session's token")
    p.add_argument("--msg-id")
    p = sub.add_parser("raw", help="bytes as they are; none given: connect and send nothing")
    group = p.add_mutually_exclusive_group()
    group.add_argument("--text")
    group.add_argument("--hex")
    group.add_argument("--zeros", type=int, metavar="N", help="N zero bytes")
    group.add_argument("--file")
    p = sub.add_parser("listen", help="receive the runner's pushes")
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--bind", default="0.0.0.0")
    p.add_argument("--cert", help="PEM certificate (default: a throwaway self-signed one)")
    p.add_argument("--key", help="PEM key of --cert")
    p.add_argument("--count", type=int, help="stop after this many pushes")
    p.add_argument("--timeout", type=float, default=60.0, help="stop after this long (default 60 s)")
    args = parser.parse_args(argv)
    if args.command == "listen":
        return command_listen(args)
    return command_exchange(args)


if __name__ == "__main__":
    sys.exit(main())
