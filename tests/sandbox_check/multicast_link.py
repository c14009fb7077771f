#!/usr/bin/env python3
"""The sandbox really links two hosts: the controller's eth0 holds 10.77.0.1,
and a datagram multicast from the controller to the discovery group, with
loopback off, is received on the neighbour host and not on the controller."""
import os
import socket
import struct
import subprocess
import sys
import time

GROUP, PORT = "239.192.39.238", 45222
RECEIVE_SECONDS = 30.0
HERE = os.path.dirname(os.path.abspath(__file__))
NEIGHBOUR = os.path.join(HERE, "..", "sandbox", "neighbour")


def receiver(timeout):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("", PORT))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                 struct.pack("4s4s", socket.inet_aton(GROUP), socket.inet_aton("0.0.0.0")))
    s.settimeout(timeout)
    try:
        data, sender = s.recvfrom(2048)
        return data, sender[0]
    except socket.timeout:
        return None, None


def main():
    sys.path.insert(0, os.path.dirname(HERE))
    from sandboxguard import require_sandbox
    require_sandbox("tests/sandbox_check/multicast_link.py")
    if len(sys.argv) > 1 and sys.argv[1] == "--receive":
        data, sender = receiver(RECEIVE_SECONDS)
        print(f"{sender} {data.hex() if data else ''}")
        return 0

    addr = subprocess.run(["ip", "-4", "-o", "addr", "show", "dev", "eth0"],
                          capture_output=True, text=True, check=True).stdout
    assert " 10.77.0.1/24 " in addr, addr

    far = subprocess.Popen([NEIGHBOUR, sys.executable, __file__, "--receive"],
                           stdout=subprocess.PIPE, text=True)
    near = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    near.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    near.bind(("", PORT))
    near.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                    struct.pack("4s4s", socket.inet_aton(GROUP), socket.inet_aton("0.0.0.0")))
    near.settimeout(0.5)

    out = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    out.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 1)
    out.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_LOOP, 0)
    payload = b"sandbox-link"
    # The receiver may take long to start and join on a loaded machine:
    # repeat until it has answered, within its own waiting time.
    deadline = time.monotonic() + RECEIVE_SECONDS
    while far.poll() is None and time.monotonic() < deadline:
        out.sendto(payload, (GROUP, PORT))
        time.sleep(0.1)
    line = far.communicate(timeout=RECEIVE_SECONDS)[0].strip()
    assert line == f"10.77.0.1 {payload.hex()}", line
    try:
        near.recvfrom(2048)
        raise AssertionError("the controller received its own datagram with loopback off")
    except socket.timeout:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
