"""Helpers of the tests of duvuzo-ask, the examples and the package: finding and running the
client programs, and a stand-in daemon that records one request and answers as told."""

import os
import socket
import struct
import subprocess
import threading
from pathlib import Path

import pytest

from harness import client

ASK_NAME = "duvuzo-ask"
CLIENT_ENV = {"PATH": "/usr/local/bin:/usr/bin:/bin", "LANG": "C.UTF-8"}


def build_dir(duvuzo_bin):
    """The build directory: the daemon binary sits at its top."""
    return Path(duvuzo_bin).parent


def source_dir():
    return Path(__file__).resolve().parents[2]


@pytest.fixture(scope="session")
def ask_bin(duvuzo_bin):
    path = build_dir(duvuzo_bin) / ASK_NAME
    if not os.access(path, os.X_OK):
        pytest.fail(f"{path} does not exist: build the {ASK_NAME} target")
    return path


def run_client(argv, home=None, stdin=b"", env=None, timeout=30):
    """Runs a client program to its end; returns the CompletedProcess (bytes output)."""
    full_env = dict(CLIENT_ENV)
    if home is not None:
        full_env["HOME"] = str(home)
    full_env.update(env or {})
    return subprocess.run([str(a) for a in argv], input=stdin, env=full_env,
                          capture_output=True, timeout=timeout)


class FakeDaemon:
    """Listens on `path`; for each connection reads one frame, records its payload and
    then does what `answer` says: bytes to send (a whole reply frame is made with
    `reply_frame`), or None to close at once. Run as a context manager."""

    def __init__(self, path, answer=None):
        self.path = str(path)
        self.answer = answer
        self.requests = []  # payloads received, in order
        self.connections = 0
        self._sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self._sock.bind(self.path)
        self._sock.listen(8)
        self._thread = threading.Thread(target=self._serve, daemon=True)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        try:
            self._sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self._sock.close()
        self._thread.join(5)
        os.unlink(self.path)

    def _serve(self):
        while True:
            try:
                conn, _ = self._sock.accept()
            except OSError:
                return
            with conn:
                self.connections += 1
                conn.settimeout(10)
                try:
                    payload = self._read_frame(conn)
                except (OSError, ValueError):
                    continue
                self.requests.append(payload)
                if self.answer is not None:
                    try:
                        conn.sendall(self.answer)
                    except OSError:
                        pass

    @staticmethod
    def _read_frame(conn):
        def exactly(n):
            data = b""
            while len(data) < n:
                chunk = conn.recv(n - len(data))
                if not chunk:
                    raise ValueError("end of file inside a frame")
                data += chunk
            return data

        (n,) = struct.unpack(">I", exactly(4))
        return exactly(n)


def reply_frame(payload):
    """A reply frame: the 4-byte big-endian length, then the payload (bytes or str)."""
    return client.frame(payload)
