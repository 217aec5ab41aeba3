"""Helpers of the tests of duvuzo-ask, the examples and the package: finding and running the
client programs (on a pseudo-terminal too), and a stand-in daemon that records one request, framed
or HTTP, and answers as told (an event stream with pauses too)."""

import json
import os
import pty
import select
import socket
import struct
import subprocess
import termios
import threading
import time
import tty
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


def run_client(argv, home=None, stdin=b"", env=None, timeout=30, user=None):
    """Runs a client program to its end (as user id `user` when given); returns the
    CompletedProcess (bytes output)."""
    full_env = dict(CLIENT_ENV)
    if home is not None:
        full_env["HOME"] = str(home)
    full_env.update(env or {})
    ids = {} if user is None else {"user": user, "group": user, "extra_groups": []}
    return subprocess.run([str(a) for a in argv], input=stdin, env=full_env,
                          capture_output=True, timeout=timeout, **ids)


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


def run_with_terminal_output(argv, home, wait_for=None, then=None, env=None, timeout=30,
                             errors_too=False):
    """Runs a client program with a pseudo-terminal in raw mode (the bytes show as written) as
    standard output, an empty standard input and a pipe as standard error (the terminal too
    with `errors_too`: `stderr` is then empty). Once `wait_for` (bytes) shows on the terminal,
    calls then(). Returns a TerminalRun without `stdout` and `echo`."""
    full_env = dict(CLIENT_ENV, HOME=str(home), **(env or {}))
    terminal, device = pty.openpty()
    tty.setraw(device)
    deadline = time.monotonic() + timeout
    run = TerminalRun()
    try:
        proc = subprocess.Popen([str(a) for a in argv], stdin=subprocess.DEVNULL, stdout=device,
                                stderr=device if errors_too else subprocess.PIPE, env=full_env)
        with proc:
            run.screen = b""
            if wait_for is not None:
                run.screen = _read_until(terminal, wait_for, deadline)
                then()
            run.status = proc.wait(timeout)
            run.stderr = b"" if errors_too else proc.stderr.read()
        run.screen += _read_until(terminal, None, deadline)
    finally:
        os.close(terminal)
        os.close(device)
    return run


HTTP_STARTS = (b"GET ", b"POST", b"HEAD", b"PUT ", b"DELE", b"OPTI", b"PATC")


class HttpRequest:
    """An HTTP request the stand-in read: `method`, `path`, `version`, `headers` (name and
    value pairs, in order) and `body` (bytes, as long as its Content-Length said)."""

    def header(self, name):
        """The values of header `name` (any case), in order."""
        return [v for n, v in self.headers if n.lower() == name.lower()]


class FakeDaemon:
    """Listens on `path`; for each connection reads one request, a frame (its payload is
    recorded) or an HTTP request (recorded as an HttpRequest), and then does what `answer` (for
    a frame) or `http_answer` says: bytes to send (a whole reply frame is made with
    `reply_frame`), a callable that takes the connection and sends what it likes, or None to close
    at once. Run as a context manager."""

    def __init__(self, path, answer=None, http_answer=None):
        self.path = str(path)
        self.answer = answer
        self.http_answer = http_answer
        self.requests = []  # frame payloads and HttpRequests received, in order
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
                    start = _exactly(conn, 4)
                    if start in HTTP_STARTS:
                        request, answer = self._read_http(conn, start), self.http_answer
                    else:
                        (n,) = struct.unpack(">I", start)
                        request, answer = _exactly(conn, n), self.answer
                except (OSError, ValueError):
                    continue
                self.requests.append(request)
                try:
                    if callable(answer):
                        answer(conn)
                    elif answer is not None:
                        conn.sendall(answer)
                except OSError:
                    pass

    @staticmethod
    def _read_http(conn, start):
        data = start
        while b"\r\n\r\n" not in data:
            chunk = conn.recv(4096)
            if not chunk:
                raise ValueError("end of file inside the request head")
            data += chunk
        head, body = data.split(b"\r\n\r\n", 1)
        lines = head.decode().split("\r\n")
        request = HttpRequest()
        request.method, request.path, request.version = lines[0].split(" ")
        request.headers = [tuple(p.strip() for p in line.split(":", 1)) for line in lines[1:]]
        (length,) = request.header("Content-Length") or ["0"]
        request.body = body + _exactly(conn, int(length) - len(body))
        return request


def _exactly(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            raise ValueError("end of file inside a request")
        data += chunk
    return data


def reply_frame(payload):
    """A reply frame: the 4-byte big-endian length, then the payload (bytes or str)."""
    return client.frame(payload)


def http_response(status, body=b"", content_type="application/json"):
    """A whole HTTP response as the daemon's door makes it, with a Content-Length."""
    body = body.encode() if isinstance(body, str) else body
    return (f"HTTP/1.1 {status} X\r\nContent-Type: {content_type}\r\n"
            f"Content-Length: {len(body)}\r\nConnection: close\r\n\r\n").encode() + body


STREAM_HEAD = (b"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
               b"Cache-Control: no-cache\r\nConnection: close\r\n\r\n")
DONE_EVENT = b"data: [DONE]\n\n"


def chunk_event(text):
    """A chat.completion.chunk event whose delta carries `text`."""
    chunk = {"id": "chatcmpl-1", "object": "chat.completion.chunk", "created": 1, "model": "m",
             "choices": [{"index": 0, "delta": {"content": text}, "finish_reason": None}]}
    return b"data: " + json.dumps(chunk).encode() + b"\n\n"


def error_event(message):
    """The error event the daemon ends a failed stream with (before [DONE])."""
    error = {"message": message, "type": "api_error", "param": None, "code": None}
    return b"data: " + json.dumps({"error": error}).encode() + b"\n\n"


class HeldEventStream:
    """An `http_answer` for FakeDaemon: the event-stream head and the `first` events, then,
    once `release` is set (or after 10 s), the `rest` with a pause between them; `rest_sent`
    tells whether any of the rest went out yet."""

    def __init__(self, first, rest):
        self.first = first
        self.rest = rest
        self.release = threading.Event()
        self.rest_sent = False

    def __call__(self, conn):
        conn.sendall(STREAM_HEAD + b"".join(self.first))
        self.release.wait(10)
        for event in self.rest:
            self.rest_sent = True
            conn.sendall(event)
            time.sleep(0.05)


NOBODY = 65534

# The stand-in of another user: binds and listens on argv[1], accepts one connection, gathers
# what comes until end of file or a quiet second, answers like a daemon (an event stream for
# an HTTP request, a reply frame otherwise) and prints the byte count it received.
_FOREIGN_SERVER = r"""
import socket, struct, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.bind(sys.argv[1])
s.listen(1)
print("ready", flush=True)
conn, _ = s.accept()
conn.settimeout(1)
got = b""
try:
    while True:
        chunk = conn.recv(65536)
        if not chunk:
            break
        got += chunk
except OSError:
    pass
try:
    if got[:4] in (b"POST", b"GET "):
        conn.sendall(sys.argv[2].encode("latin-1"))
    else:
        body = b'{"content":"a stranger answers"}'
        conn.sendall(struct.pack(">I", len(body)) + body)
except OSError:
    pass
print(len(got), flush=True)
"""


class ForeignServer:
    """Listens on `path` in a process of user `uid` (nobody by default), which must be able to
    create it; `received` is the byte count that server read from its one connection (after
    the context ends). Run as a context manager."""

    def __init__(self, path, uid=NOBODY):
        self.path = str(path)
        http = (STREAM_HEAD + chunk_event("a stranger answers") + DONE_EVENT).decode("latin-1")
        self._proc = subprocess.Popen(["/usr/bin/python3", "-c", _FOREIGN_SERVER, self.path, http],
                                      user=uid, group=uid, extra_groups=[],
                                      stdout=subprocess.PIPE, text=True)
        self.received = None

    def __enter__(self):
        assert self._proc.stdout.readline() == "ready\n"
        return self

    def __exit__(self, *exc):
        try:
            out, _ = self._proc.communicate(timeout=10)
        except subprocess.TimeoutExpired:
            self._proc.kill()
            out, _ = self._proc.communicate()
        self.received = int(out) if out.strip() else None
        if os.path.exists(self.path):
            os.unlink(self.path)
