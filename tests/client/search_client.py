#!/usr/bin/env python3
"""A neighbour controller's side of the discovery exchange, for tests and demos.

It builds the "Search4Neighbours" request from the byte layout alone (its own
CRC code, nothing shared with the C++ encoders), multicasts it on the discovery
group, listens for search responses and checks every byte of each response
against the layout.  Standard library only.

Request, 11 bytes:  7A 55 | tag (2, high first) | version A B | 00 01 | SSL | CRC (2, high first)
Response, 26 bytes: 7B 56 | tag (2) | version A B | 00 10 | IPv4 with its octets reversed (4)
                    | port (2, high first) | UID (6) | 01 00 00 00 | CRC (2, high first)
The CRC is CRC-16/MODBUS over every byte before it, stored HIGH byte first.

Usage examples:
  search_client.py send --ssl 1                 # worked request, print the responses as JSON
  search_client.py send --raw 7A5500070003000101 --listen 1
  search_client.py send --ssl 0 --human         # field by field, for a person
  search_client.py check HEX                    # check one response given in hex
"""
import argparse
import json
import os
import select
import socket
import struct
import sys
import time

GROUP = "239.192.39.238"
PORT = 45222
REQUEST_LENGTH = 11
RESPONSE_LENGTH = 26


def crc16_modbus(data):
    """CRC-16/MODBUS computed bit by bit (reflected 0xA001, initial 0xFFFF)."""
    crc = 0xFFFF
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return crc


def with_crc(body):
    crc = crc16_modbus(body)
    return bytes(body) + bytes([crc >> 8, crc & 0xFF])


def pack_version(text):
    major, intermediate, minor = (int(part) for part in text.split("."))
    if not (0 <= major <= 15 and 0 <= intermediate <= 15 and 0 <= minor <= 255):
        raise ValueError("version out of range: " + text)
    return bytes([major * 16 + intermediate, minor])


def build_request(tag=7, version="0.0.3", ssl=1):
    body = bytes([0x7A, 0x55, (tag >> 8) & 0xFF, tag & 0xFF]) + pack_version(version) \
        + bytes([0x00, 0x01, ssl & 0xFF])
    return with_crc(body)


def build_response(tag, version, ip, port, uid):
    """A response as another controller would send it (for the "ignored" case)."""
    octets = [int(part) for part in ip.split(".")]
    body = bytes([0x7B, 0x56, (tag >> 8) & 0xFF, tag & 0xFF]) + pack_version(version) \
        + bytes([0x00, 0x10]) + bytes(reversed(octets)) \
        + bytes([(port >> 8) & 0xFF, port & 0xFF]) + bytes(uid) + bytes([1, 0, 0, 0])
    return with_crc(body)


def decode_response(data):
    """Every field of a response, and the list of the ways it breaks the layout."""
    errors = []
    fields = {"hex": data.hex().upper(), "length": len(data)}
    if len(data) != RESPONSE_LENGTH:
        errors.append("length %d, expected %d" % (len(data), RESPONSE_LENGTH))
        fields["errors"] = errors
        return fields
    if data[0:2] != b"\x7b\x56":
        errors.append("kind bytes %s, expected 7B56" % data[0:2].hex().upper())
    if data[6:8] != b"\x00\x10":
        errors.append("payload length %s, expected 0010" % data[6:8].hex().upper())
    if data[20:24] != b"\x01\x00\x00\x00":
        errors.append("constant bytes %s, expected 01000000" % data[20:24].hex().upper())
    crc = crc16_modbus(data[:24])
    if data[24] != crc >> 8 or data[25] != crc & 0xFF:
        errors.append("CRC %s, expected %04X (high byte first)" % (data[24:26].hex().upper(), crc))
    fields.update({
        "tag": data[2] * 256 + data[3],
        "version": "%d.%d.%d" % (data[4] >> 4, data[4] & 0x0F, data[5]),
        "ip": "%d.%d.%d.%d" % (data[11], data[10], data[9], data[8]),
        "port": data[12] * 256 + data[13],
        "uid": ":".join("%02x" % b for b in data[14:20]),
        "errors": errors,
    })
    return fields


def describe_request(data):
    lines = ["search request, %d bytes: %s" % (len(data), " ".join("%02X" % b for b in data))]
    if len(data) == REQUEST_LENGTH:
        lines += [
            "  kind          %02X %02X  ('%s%s')" % (data[0], data[1], chr(data[0]), chr(data[1])),
            "  tag           %02X %02X  = %d" % (data[2], data[3], data[2] * 256 + data[3]),
            "  version       %02X %02X  = %d.%d.%d" % (data[4], data[5], data[4] >> 4, data[4] & 0x0F, data[5]),
            "  payload len   %02X %02X  = %d" % (data[6], data[7], data[6] * 256 + data[7]),
            "  SSL flag      %02X     = %s" % (data[8], "TLS wanted" if data[8] else "plain TCP wanted"),
            "  CRC           %02X %02X  (CRC-16/MODBUS of bytes 0-8, high byte first)" % (data[9], data[10]),
        ]
    return "\n".join(lines)


def describe_response(fields):
    data = bytes.fromhex(fields["hex"])
    lines = ["search response, %d bytes: %s" % (len(data), " ".join("%02X" % b for b in data))]
    if len(data) == RESPONSE_LENGTH:
        lines += [
            "  kind          %02X %02X  ('%s%s')" % (data[0], data[1], chr(data[0]), chr(data[1])),
            "  tag           %02X %02X  = %d" % (data[2], data[3], fields["tag"]),
            "  version       %02X %02X  = %s" % (data[4], data[5], fields["version"]),
            "  payload len   %02X %02X  = %d" % (data[6], data[7], data[6] * 256 + data[7]),
            "  IPv4 address  %s  = %s (octets sent last first)" % (data[8:12].hex(" ").upper(), fields["ip"]),
            "  attach port   %02X %02X  = %d" % (data[12], data[13], fields["port"]),
            "  server UID    %s  = %s" % (data[14:20].hex(" ").upper(), fields["uid"]),
            "  constant      %s" % data[20:24].hex(" ").upper(),
            "  CRC           %02X %02X  (CRC-16/MODBUS of bytes 0-23, high byte first)" % (data[24], data[25]),
        ]
    lines.append("  layout check: " + ("OK" if not fields["errors"] else "; ".join(fields["errors"])))
    return "\n".join(lines)


def open_listener():
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM, socket.IPPROTO_UDP)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind(("", PORT))
    membership = struct.pack("4s4s", socket.inet_aton(GROUP), socket.inet_aton("0.0.0.0"))
    sock.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, membership)
    return sock


def send(datagram, source=None):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM, socket.IPPROTO_UDP)
    try:
        sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 1)
        # Our own request must not come back to our listener.
        sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_LOOP, 0)
        if source:
            sock.bind((source, 0))
            sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(source))
        sock.sendto(datagram, (GROUP, PORT))
    finally:
        sock.close()


def collect(listener, seconds, settle=None):
    """Every response-kind datagram heard within the given time (others are
    skipped); with settle, listening ends that many seconds after the first
    response, so that a slow answer is awaited long and a second one is still
    heard."""
    responses = []
    deadline = time.monotonic() + seconds
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            return responses
        readable, _, _ = select.select([listener], [], [], left)
        if not readable:
            return responses
        data, sender = listener.recvfrom(65536)
        if data[:2] == b"\x7b\x56":
            fields = decode_response(data)
            fields["sender"] = sender[0]
            responses.append(fields)
            if settle is not None and len(responses) == 1:
                deadline = min(deadline, time.monotonic() + settle)


def command_send(args):
    datagram = bytes.fromhex(args.raw) if args.raw else build_request(args.tag, args.version, args.ssl)
    if args.response_of:
        ip, port, uid = args.response_of.split(",")
        datagram = build_response(args.tag, args.version, ip, int(port), bytes.fromhex(uid))
    listener = open_listener()
    try:
        send(datagram, args.source)
        responses = collect(listener, args.listen, args.settle)
    finally:
        listener.close()
    if args.human:
        print(describe_request(datagram) if datagram[:2] == b"\x7a\x55" else
              "sent %d bytes: %s" % (len(datagram), datagram.hex(" ").upper()))
        if not responses:
            print("no search response heard within %.1f s" % args.listen)
        for fields in responses:
            print("from %s: %s" % (fields["sender"], describe_response(fields)))
    else:
        print(json.dumps({"sent": datagram.hex().upper(), "responses": responses}))
    return 0


def command_check(args):
    fields = decode_response(bytes.fromhex(args.hex))
    print(describe_response(fields) if args.human else json.dumps(fields))
    return 0 if not fields["errors"] else 1


def main():
    # The discovery group is the system's fixed one: a search from this
    # machine's own interfaces would reach real controllers.
    sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    from sandboxguard import require_sandbox
    require_sandbox("tests/client/search_client.py")
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = parser.add_subparsers(dest="command", required=True)
    p_send = sub.add_parser("send", help="multicast one datagram and listen for responses")
    p_send.add_argument("--ssl", type=int, default=1, help="SSL byte of the request (default 1)")
    p_send.add_argument("--tag", type=int, default=7)
    p_send.add_argument("--version", default="0.0.3")
    p_send.add_argument("--raw", help="send these bytes (hex) instead of a built request")
    p_send.add_argument("--response-of", metavar="IP,PORT,UIDHEX",
                        help="send a search response of another controller instead")
    p_send.add_argument("--source", help="source IPv4 address to send from")
    p_send.add_argument("--listen", type=float, default=3.0, help="seconds to listen (default 3)")
    p_send.add_argument("--settle", type=float,
                        help="stop listening this many seconds after the first response")
    p_send.add_argument("--human", action="store_true", help="describe field by field")
    p_send.set_defaults(func=command_send)
    p_check = sub.add_parser("check", help="check one response given in hex")
    p_check.add_argument("hex")
    p_check.add_argument("--human", action="store_true")
    p_check.set_defaults(func=command_check)
    args = parser.parse_args()
    return args.func(args)


if __name__ == "__main__":
    sys.exit(main())
