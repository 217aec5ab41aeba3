"""Client side of the daemon's socket protocol: a 4-byte big-endian length, then the payload.

Every blocking operation has a time-out, so a daemon that hangs fails the test instead of
blocking the suite.
"""

import json
import socket
import struct
import time

DEFAULT_TIMEOUT = 30.0

# The request for the own service's model list, and the daemon's built-in answer to it.
LIST_MODELS = {"list_models": True}
BUILTIN_MODEL_LIST = b'{"models":["zai-glm-4.6"]}'


def frame(payload):
    """The frame for `payload` (bytes, str, or a JSON value serialised compactly)."""
    data = payload_bytes(payload)
    return struct.pack(">I", len(data)) + data


def payload_bytes(payload):
    if isinstance(payload, (bytes, bytearray)):
        return bytes(payload)
    if isinstance(payload, str):
        return payload.encode()
    return json.dumps(payload, separators=(",", ":")).encode()


def connect(path, timeout=DEFAULT_TIMEOUT):
    """A connected client socket with `timeout` on every operation."""
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(timeout)
    try:
        s.connect(str(path))
    except OSError:
        s.close()
        raise
    return s


def send_pieces(sock, data, pieces=None, delay=0.0):
    """Sends `data`, split at the offsets in `pieces` (one write each), pausing `delay` s."""
    if not pieces:
        sock.sendall(data)
        return
    start = 0
    for end in list(pieces) + [len(data)]:
        if end > start:
            sock.sendall(data[start:end])
            if delay:
                time.sleep(delay)
        start = end


def read_until_eof(sock, timeout=DEFAULT_TIMEOUT, pace=None):
    """Every byte until the peer closes. `pace`: (bytes per read, pause) for a slow reader.

    Raises TimeoutError when the peer does not close within `timeout` seconds overall.
    """
    deadline = time.monotonic() + timeout
    chunks = []
    size = pace[0] if pace else 1 << 16
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            raise TimeoutError(f"no end of file within {timeout} s "
                               f"({sum(map(len, chunks))} bytes read)")
        sock.settimeout(left)
        try:
            data = sock.recv(size)
        except socket.timeout:
            raise TimeoutError(f"no end of file within {timeout} s "
                               f"({sum(map(len, chunks))} bytes read)") from None
        except ConnectionResetError:
            break
        if not data:
            break
        chunks.append(data)
        if pace and pace[1]:
            time.sleep(pace[1])
    return b"".join(chunks)


class Exchange:
    """What a client received on one connection: `raw` bytes up to end of file."""

    def __init__(self, raw):
        self.raw = raw

    @property
    def eof_only(self):
        return self.raw == b""

    @property
    def payload(self):
        """The payload of the one complete frame received; None when only EOF came.

        Fails the test when the bytes are not exactly one frame.
        """
        if not self.raw:
            return None
        assert len(self.raw) >= 4, f"truncated length prefix: {self.raw!r}"
        (n,) = struct.unpack(">I", self.raw[:4])
        assert len(self.raw) == 4 + n, (
            f"frame announces {n} bytes but {len(self.raw) - 4} followed: {self.raw[:200]!r}")
        return self.raw[4:]

    def json(self):
        payload = self.payload
        assert payload is not None, "expected a reply frame, got end of file alone"
        return json.loads(payload)

    def __repr__(self):
        return f"Exchange({self.raw[:200]!r}{'...' if len(self.raw) > 200 else ''})"


def exchange(path, payload, pieces=None, delay=0.0, half_close=False, timeout=DEFAULT_TIMEOUT,
             pace=None):
    """Connects, sends one framed request and reads everything up to end of file."""
    with connect(path, timeout) as s:
        send_pieces(s, frame(payload), pieces, delay)
        if half_close:
            s.shutdown(socket.SHUT_WR)
        return Exchange(read_until_eof(s, timeout, pace))


def request(path, payload, **kwargs):
    """The reply payload for `payload` (bytes), or None when the daemon sent only EOF."""
    return exchange(path, payload, **kwargs).payload


def wait_until(condition, timeout=20.0, interval=0.02, message="condition"):
    """Polls `condition()` until it returns a true value, which is returned."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out after {timeout} s waiting for {message}")
        time.sleep(interval)
