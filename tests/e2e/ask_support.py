"""Helpers of the tests of duvuzo-ask, the examples and the package: finding and running the
client programs (on a pseudo-terminal too), and a stand-in daemon that records one request and
answers as told."""

import os
import pty
import select
import socket
import struct
import subprocess
import termios
import threading
import time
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


def _read_until(fd, wanted, deadline):
    """Reads `fd` until `wanted` has come (or, for None, until nothing more comes for a moment
    or the deadline); returns what was read."""
    data = b""
    while wanted is None or wanted not in data:
        wait = deadline - time.monotonic()
        if wait <= 0:
            break
        ready, _, _ = select.select([fd], [], [], 0.3 if wanted is None else wait)
        if not ready:
            if wanted is None:
                break
            continue
        chunk = os.read(fd, 4096)
        if not chunk:
            break
        data += chunk
    return data


class TerminalRun:
    """What a program run on a pseudo-terminal did: `status`, `stdout`, `stderr`, `screen` (what
    the terminal showed) and `echo` (whether the terminal echoes again at the end)."""


def run_on_terminal(argv, home, prompt, respond, env=None, timeout=30):
    """Runs a client program with a pseudo-terminal as standard input and pipes as standard
    output and error. Once `prompt` (bytes) shows on its standard error, calls
    respond(terminal_fd, process), where writing to terminal_fd is typing."""
    full_env = dict(CLIENT_ENV, HOME=str(home), **(env or {}))
    terminal, device = pty.openpty()
    deadline = time.monotonic() + timeout
    run = TerminalRun()
    try:
        proc = subprocess.Popen([str(a) for a in argv], stdin=device, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, env=full_env)
        with proc:
            err = _read_until(proc.stderr.fileno(), prompt, deadline)
            assert prompt in err, f"no prompt {prompt!r} on standard error: {err!r}"
            respond(terminal, proc)
            run.status = proc.wait(timeout)
            run.stdout = proc.stdout.read()
            run.stderr = err + proc.stderr.read()
        # The device stays open here, so the terminal side reads what was echoed, not EIO.
        run.screen = _read_until(terminal, None, deadline)
        run.echo = bool(termios.tcgetattr(device)[3] & termios.ECHO)
    finally:
        os.close(terminal)
        os.close(device)
    return run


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
