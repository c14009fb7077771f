#!/usr/bin/env python3
"""Checks of the neighbour-side peer client itself, without the sandbox.

A stand-in runner on 127.0.0.1 (a free port, plain TCP and TLS with a
throwaway certificate) receives what the client writes, chunk by chunk, and
answers as told; the push listener is fed by a stand-in runner that connects
to it.  Nothing leaves the loopback interface.
"""
import json
import os
import socket
import ssl
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import peer_client  # noqa: E402  (the module under test sits beside this file)

TOKEN = "q80Gx3fVWJ0="  # Base64 of 8 bytes, as the runner issues them


class FakeRunner:
    """Accepts connections one after the other; for each it records the chunks
    as they arrive (until the text loads as JSON, the client stops sending or
    closes) and writes what `answer(text)` returns (bytes, or None for nothing)."""

    def __init__(self, context=None, answer=None):
        self.context, self.answer = context, answer or (lambda text: None)
        self.connections = []  # one list of chunks per connection
        self.server = socket.create_server(("127.0.0.1", 0))
        self.port = self.server.getsockname()[1]
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while True:
            try:
                sock, _ = self.server.accept()
            except OSError:
                return
            chunks = []
            self.connections.append(chunks)
            try:
                if self.context:
                    sock = self.context.wrap_socket(sock, server_side=True)
                sock.settimeout(0.5)
                while True:
                    data = sock.recv(65536)
                    if not data:
                        break
                    chunks.append(data)
                    try:
                        json.loads(b"".join(chunks))
                        break
                    except ValueError:
                        pass
            except (OSError, ssl.SSLError):
                pass
            try:
                reply = self.answer(b"".join(chunks).decode("utf-8", "replace"))
                if reply:
                    sock.sendall(reply)
            except OSError:
                pass
            sock.close()

    def close(self):
        self.server.close()


def reply_to(text, **members):
    """A response echoing a request, as the runner builds one."""
    request = json.loads(text)
    response = {"type": "response", "function": request["function"], "source": "RUNNER",
                "target": request["source"], "token": "", "msg_id": request["msg_id"], "result": 0}
    response.update(members)
    return peer_client.compact(response)


class Keys:
    folder = None

    @classmethod
    def contexts(cls):
        if cls.folder is None:
            cls.folder = tempfile.mkdtemp(prefix="peer-selftest-")
            cls.cert, cls.key = peer_client.make_throwaway_certificate(cls.folder)
        server = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        server.load_cert_chain(cls.cert, cls.key)
        return server


def session_on(runner, tls, **options):
    return peer_client.PeerSession("127.0.0.1", runner.port, tls=tls, source="NEIGHBOUR",
                                   timeout=5.0, **options)


class RequestTexts(unittest.TestCase):
    """The exact bytes of each request: member order and the kind of each value."""

    def test_wire_texts(self):
        session = peer_client.PeerSession("127.0.0.1", 1, source="S", target="T")
        head = '{"type":"request","function":"%s","source":"S","target":"T","token":"","msg_id":"MMMMMMMM",'
        sent = []
        session.send = lambda message, **framing: sent.append(peer_client.compact(message).decode())
        calls = [
            (lambda: session.attach("u", "p", "10.77.0.2", 47000, "n", "m", "0.0.3", 1,
                                    {"b": "2", "a": "1"}, msg_id="MMMMMMMM"),
             head % "attach" + '"clienttag":"n","username":"u","password":"p","manufacturertag":"m",'
             '"softwareversion":"0.0.3","protocolversion":1,"ipaddress":"10.77.0.2","ipport":47000,'
             '"options":{"a":"1","b":"2"},"communication_mode":1}'),
            (lambda: session.attach("u", "p", "", 0, communication_mode=None, msg_id="MMMMMMMM"),
             head % "attach" + '"clienttag":"neighbour","username":"u","password":"p",'
             '"manufacturertag":"unknown","softwareversion":"0.0.3","protocolversion":1,'
             '"ipaddress":"","ipport":0,"options":{}}'),
            (lambda: session.discovery(msg_id="MMMMMMMM"), head % "discovery" + '"context_id":""}'),
            (lambda: session.discovery(10, msg_id="MMMMMMMM"), head % "discovery" + '"context_id":"10"}'),
            (lambda: session.register([12, 11, 12], msg_id="MMMMMMMM"),
             head % "register" + '"object_ids":[12,11,12]}'),
            (lambda: session.unregister(12, msg_id="MMMMMMMM"), head % "unregister" + '"object_ids":[12]}'),
            (lambda: session.doaction([(12, "POWER", "ON", "1"), (12, "LEVEL", "SET", "40"),
                                       (11, "x", "OFF", "0"), (12, "POWER", "OFF", "0")],
                                      msg_id="MMMMMMMM"),
             head % "doaction" + '"objects":[{"id":12,"items":[{"name":"POWER","action":"ON",'
             '"action_value":"1"},{"name":"LEVEL","action":"SET","action_value":"40"}]},'
             '{"id":11,"items":[{"name":"x","action":"OFF","action_value":"0"}]},'
             '{"id":12,"items":[{"name":"POWER","action":"OFF","action_value":"0"}]}]}'),
            (lambda: session.getstatus({12: ["POWER"], 11: []}, msg_id="MMMMMMMM"),
             head % "getstatus" + '"objects":[{"id":12,"items":[{"name":"POWER"}]},{"id":11,"items":[]}]}'),
            (lambda: session.getstatus([11], msg_id="MMMMMMMM"),
             head % "getstatus" + '"objects":[{"id":11,"items":[]}]}'),
            (lambda: session.detach(msg_id="MMMMMMMM"), head % "detach" + '"clearneighbour":0}'),
            (lambda: session.detach(clear=True, token="X", msg_id="MMMMMMMM"),
             (head % "detach").replace('"token":""', '"token":"X"') + '"clearneighbour":1}'),
        ]
        for call, expected in calls:
            with self.subTest(expected=expected[90:140]):
                del sent[:]
                call()
                self.assertEqual(sent, [expected])

    def test_message_ids(self):
        for _ in range(300):
            text = peer_client.new_message_id()
            self.assertEqual(peer_client.message_id_problems(text), [])
            self.assertNotEqual(text[0], "\0")
        for text, good in (("", True), ("\x7f" * 8, True), ("ab" * 4, False), ("a" * 7, False),
                           ("\x80" * 8, False)):
            self.assertEqual(not peer_client.message_id_problems(text), good, repr(text))


class Masking(unittest.TestCase):
    def test_masked(self):
        cases = [
            ('{"username":"u","password":"secret"}', '{"username":"u","password":"<NOT PRINTED>"}'),
            ('{"token" : "abc","result":0}', '{"token" : "<NOT PRINTED>","result":0}'),
            ('{"token":""}', '{"token":""}'),
            ('{"token":12345}', '{"token":"<NOT PRINTED>"}'),
            ('{"password":"cut off', '{"password":"<NOT PRINTED>"'),
            ('{"name":"password","x":"token"}', '{"name":"password","x":"token"}'),
            ('{"a\\"password":"p","password":"a\\"b"}', '{"a\\"password":"p","password":"<NOT PRINTED>"}'),
            ('junk "token": 5', 'junk "token": "<NOT PRINTED>"'),
        ]
        for text, expected in cases:
            with self.subTest(text=text):
                self.assertEqual(peer_client.masked(text), expected)


class WireCheck(unittest.TestCase):
    """Each row is a datagram of the runner and a word of the problem found (None: sound)."""

    def test_table(self):
        head = '{"type":"response","function":"%s","source":"R","target":"S","token":"%s","msg_id":"M",'
        light = ('{"id":11,"type":"VESKOBJ","allowed_actions":["ON","OFF"],"allowed_values":'
                 '{"min":0.0,"max":1.0,"step":1.0,"allowed_values":[{"value":"0","label":"Off"}]},'
                 '"name":"Ceiling light","current_value":"0","category":"LIGHTS"}')
        dimmer = ('{"id":12,"type":"VESKOBJ","current_value":"0","name":"Dimmer","items":'
                  '[{"id":13,"type":"VESKOBJ","current_value":"1","name":"POWER"}]}')
        push = '{"type":"request","function":"changestatus","source":"R","target":"S","token":"","msg_id":"%s",'
        rows = [
            (head % ("discovery", TOKEN) + '"result":0,"context_id":10,"objects":[%s]}' % light, None),
            (head % ("getstatus", TOKEN) + '"result":0,"objects":[%s]}' % dimmer, None),
            (head % ("attach", TOKEN) + '"result":0}', None),
            (head % ("attach", "") + '"result":29}', None),
            (head % ("detach", "") + '"result":0}', None),
            (push % ("\\u0005" * 8) + '"objects":[%s],"answer_required":0}' % dimmer, None),
            (head % ("attach", "short") + '"result":0}', "Base64"),
            (head % ("attach", TOKEN) + '"result":29}', "carries a token"),
            (head % ("detach", TOKEN) + '"result":0}', "carries a token"),
            (head % ("ATTACH", TOKEN) + '"result":2}', "carries a token"),
            (head % ("discovery", "") + '"result":0,"objects":[],"context_id":10}', "order"),
            (head % ("discovery", "") + '"result":0,"context_id":"10","objects":[]}', "expected integer"),
            (head % ("discovery", "") + '"result":0,"context_id":10,"objects":[%s]}'
             % light.replace('"min":0.0', '"min":0'), "expected real"),
            (head % ("getstatus", "") + '"result":0,"objects":[%s]}' % light, "unexpected member"),
            (head % ("register", "") + '"result":0,"extra":1}', "unexpected member"),
            (head % ("register", "") + '"result":0, "x":1}', "compact"),
            (head % ("register", "") + '"result":0,"result":1}', "twice"),
            (head % ("register", "") + '"result":true}', "expected integer"),
            ('{"type":"response","function":"register","source":"R","target":"S","token":"",'
             '"result":0}', "lacks 'msg_id'"),
            (push % "abcdefgh" + '"objects":[],"answer_required":0}', "eight equal"),
            (push % "" + '"objects":[],"answer_required":2}', "0 or 1"),
            ('{"type":"response"} ', "compact"),
            ("[1]", "not a JSON object"),
            ("\0", "not one JSON text"),
        ]
        for text, problem in rows:
            with self.subTest(text=text[:100]):
                found = "; ".join(peer_client.wire_problems(text.encode("utf-8")))
                if problem is None:
                    self.assertEqual(found, "")
                else:
                    self.assertIn(problem, found)

    def test_echo(self):
        request = {"type": "request", "function": "register", "source": "S", "msg_id": "M"}
        good = {"type": "response", "function": "register", "source": "R", "target": "S",
                "token": "", "msg_id": "M", "result": 0}
        self.assertEqual(peer_client.wire_problems(peer_client.compact(good), request), [])
        for member, value in (("target", "X"), ("function", "attach"), ("msg_id", "N")):
            with self.subTest(member=member):
                bad = dict(good, **{member: value})
                self.assertIn("does not echo",
                              "; ".join(peer_client.wire_problems(peer_client.compact(bad), request)))


class OverTheWire(unittest.TestCase):
    """The client against a stand-in runner, once over plain TCP and once over TLS."""

    def each_transport(self, answer, check):
        for tls in (False, True):
            runner = FakeRunner(Keys.contexts() if tls else None, answer)
            self.addCleanup(runner.close)
            with self.subTest(tls=tls):
                check(runner, session_on(runner, tls), tls)

    def test_session_carries_the_token(self):
        def answer(text):
            request = json.loads(text)
            return reply_to(text, token=TOKEN if request["function"] == "attach" else request["token"])

        def check(runner, session, tls):
            attach = session.attach("m2muser", "m2mpass", "127.0.0.1", 47000)
            self.assertEqual((attach.result, attach.end, attach.wire_problems()), (0, "eof", []))
            self.assertEqual((session.token, session.target), (TOKEN, "RUNNER"))
            discovery = session.discovery()
            self.assertEqual(json.loads(discovery.sent)["token"], TOKEN)
            self.assertEqual(json.loads(discovery.sent)["target"], "RUNNER")
            session.detach()
            self.assertEqual(session.token, "")
            # One connection per datagram, and each carried exactly what was sent.
            self.assertEqual(len(runner.connections), 3)
            self.assertEqual(b"".join(runner.connections[1]), discovery.sent)
        self.each_transport(answer, check)

    def test_framing(self):
        """Writes in pieces and byte by byte arrive whole and apart; a
        half-closed connection still reads the answer; a closed one sent nothing."""
        text = peer_client.compact({"type": "request", "function": "getstatus", "source": "S",
                                    "msg_id": "M", "pad": "x" * 40})

        def answer(received):
            if not received:
                return b'{"result":6}'
            return reply_to(received) if received.endswith("}") else None

        def check(runner, session, tls):
            rows = [  # framing, bytes, chunks at least, seconds at least
                (dict(pieces=3, pause=0.15), text, 3, 0.3),
                (dict(trickle=0.05), text[:6], 3, 0.25),
            ]
            for framing, data, chunks, least in rows:
                exchange = session.send_raw(data, **framing)
                self.assertGreaterEqual(exchange.elapsed, least)
                self.assertEqual(b"".join(runner.connections[-1]), data)
                self.assertGreaterEqual(len(runner.connections[-1]), chunks)
            half = session.send_raw(b"", finish="half-close")
            self.assertEqual(half.response, {"result": 6})
            closed = session.send_raw(b"", finish="close")
            self.assertEqual((closed.received, closed.end), (b"", "closed"))
            time.sleep(0.2)
            self.assertEqual(runner.connections[-1], [])
        self.each_transport(answer, check)

    def test_answers_that_are_no_response(self):
        rows = [(None, None, b""), (b"not json\0", None, b"not json\0")]
        for reply, response, received in rows:
            def check(runner, session, tls):
                exchange = session.register([12])
                self.assertEqual((exchange.response, exchange.received, exchange.end),
                                 (response, received, "eof"))
                self.assertEqual(bool(exchange.decode_error), bool(received))
            self.each_transport(lambda text: reply, check)


class Listener(unittest.TestCase):
    def test_pushes_arrive_and_get_no_answer(self):
        push = peer_client.compact({"type": "request", "function": "changestatus", "source": "R",
                                    "target": "S", "token": "", "msg_id": "\x05" * 8,
                                    "objects": [], "answer_required": 0})

        def push_and_close(port, tls):
            """As the runner pushes: write (here in two pieces) and close, reading nothing."""
            sock = socket.create_connection(("127.0.0.1", port), timeout=5)
            if tls:
                sock = peer_client.client_context().wrap_socket(sock)
            sock.sendall(push[:20])
            time.sleep(0.1)
            sock.sendall(push[20:])
            sock.close()

        def push_and_read(port, tls):
            """Say that nothing more comes, then read: the listener writes nothing back."""
            exchange = peer_client.transmit("127.0.0.1", port, push, tls=tls, finish="half-close",
                                            timeout=5)
            self.assertEqual((exchange.received, exchange.end), (b"", "eof"))

        for tls in (False, True):
            with self.subTest(tls=tls):
                got = []
                Keys.contexts()
                cert = (Keys.cert, Keys.key) if tls else (None, None)
                with peer_client.PushListener(0, "127.0.0.1", tls, *cert, callback=got.append) as listener:
                    for pusher in (push_and_close, push_and_read):  # one connection per push
                        pusher(listener.port, tls)
                        item = listener.get(timeout=5)
                        self.assertEqual(item.received, push)
                        self.assertEqual(item.message["function"], "changestatus")
                        self.assertEqual((item.end, item.wire_problems()), ("eof", []))
                self.assertEqual(len(got), 2)


if __name__ == "__main__":
    try:
        unittest.main(verbosity=2)
    finally:
        if Keys.folder:
            import shutil
            shutil.rmtree(Keys.folder, ignore_errors=True)
