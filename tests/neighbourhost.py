"""The neighbour host of the sandbox (10.77.0.2 and the other addresses of
its eth0), for the end-to-end tests that run on the controller: a worker
thread joins the neighbour's network namespace once, and every socket made
on it lives there.

Standard library only.
"""
import concurrent.futures
import ctypes
import os

CLONE_NEWNET = 0x40000000


def _join_neighbour_host():
    libc = ctypes.CDLL(None, use_errno=True)
    namespace = os.open("/proc/%s/ns/net" % os.environ["M2M_NEIGHBOUR_PID"], os.O_RDONLY)
    try:
        if libc.setns(namespace, CLONE_NEWNET) != 0:
            raise OSError(ctypes.get_errno(), "setns into the neighbour host failed")
    finally:
        os.close(namespace)


class NeighbourHost:
    """Runs callables on the neighbour host, one after the other."""

    def __init__(self):
        self._worker = concurrent.futures.ThreadPoolExecutor(1, initializer=_join_neighbour_host)

    def run(self, function, *args, **kwargs):
        return self._worker.submit(function, *args, **kwargs).result()

    def start(self, function, *args, **kwargs):
        """A callable on a thread of its own on the neighbour host (a client
        that holds its connection while others go on): a future."""
        return concurrent.futures.ThreadPoolExecutor(1, initializer=_join_neighbour_host).submit(
            function, *args, **kwargs)
