"""Helpers of the reliability tests: many clients driven from one thread, what the daemon
process holds (descriptors, resident memory), the provider side of its TCP connections, and
listeners that misbehave where the mock provider would answer."""

import json
import os
import selectors
import socket
import ssl
import struct
import threading
import time

from harness import client

FAILURE_PREFIX = b'{ "error": "Provider error: '
FAILURE_SUFFIX = b'" }'


def failure_text(payload):
    """The transfer library's text in a failure reply, which is json-c's spaced style with one
    "error" member. Fails the test for any other payload."""
    assert payload is not None, "expected the failure reply, got end of file alone"
    assert payload.startswith(FAILURE_PREFIX) and payload.endswith(FAILURE_SUFFIX), payload[:300]
    value = json.loads(payload)
    assert list(value) == ["error"], payload[:300]
    # The library leaves its text empty for a few failures (a brotli body that does not
    # decode, for one): the reply then carries the prefix alone.
    return value["error"][len("Provider error: "):]


def payload_of(raw):
    """The payload of `raw` when it is exactly one frame; None for end of file alone."""
    return client.Exchange(raw).payload


def warm_type_checks(daemon):
    """One framed request served before a test takes the daemon's descriptors away. Under
    UndefinedBehaviorSanitizer, the first check of an object's dynamic type (a door's state
    released through its base) reads the vtable through a pipe; with no descriptor left the
    pipe fails and the object is reported as having "an invalid vptr". Checked once, the type
    is cached."""
    assert daemon.request(client.LIST_MODELS) == client.BUILTIN_MODEL_LIST


def connect_when_accepted(path, timeout=30.0):
    """A connected client socket (blocking, with `timeout`). A full listen queue, where a
    UNIX socket's connect fails with EAGAIN at once, is waited out."""
    deadline = time.monotonic() + timeout
    while True:
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.setblocking(False)
        try:
            s.connect(str(path))
        except BlockingIOError:
            s.close()
            if time.monotonic() > deadline:
                raise TimeoutError(f"the listen queue stayed full for {timeout} s") from None
            time.sleep(0.002)
            continue
        except OSError:
            s.close()
            raise
        s.settimeout(timeout)
        return s


# ---------------------------------------------------------------------------------------------
# Many clients at once.

class _Conn:
    __slots__ = ("index", "sock", "data", "sent", "received")

    def __init__(self, index, sock, data):
        self.index = index
        self.sock = sock
        self.data = data
        self.sent = 0
        self.received = bytearray()


def drive(path, payloads, concurrency=16, timeout=60.0):
    """Sends each payload in its own connection, with at most `concurrency` connections open
    at once, all from this thread. Returns, in the payloads' order, the bytes that came back on
    each connection up to end of file (a reset counts as end of file).

    Raises TimeoutError when not every connection has ended within `timeout` seconds."""
    path = str(path)
    frames = [client.frame(p) for p in payloads]
    results = [None] * len(frames)
    sel = selectors.DefaultSelector()
    deadline = time.monotonic() + timeout
    next_index = 0
    open_count = 0
    done = 0
    try:
        while done < len(frames):
            queue_full = False
            while open_count < concurrency and next_index < len(frames):
                s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                s.setblocking(False)
                try:
                    s.connect(path)
                except BlockingIOError:  # the listen queue is full: try again shortly
                    s.close()
                    queue_full = True
                    break
                except OSError:
                    s.close()
                    raise
                sel.register(s, selectors.EVENT_WRITE, _Conn(next_index, s, frames[next_index]))
                next_index += 1
                open_count += 1
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError(f"{done} of {len(frames)} exchanges ended within {timeout} s "
                                   f"({open_count} still open)")
            for key, _ in sel.select(min(left, 0.005) if queue_full else min(left, 1.0)):
                c = key.data
                finished = False
                try:
                    if c.sent < len(c.data):
                        c.sent += c.sock.send(c.data[c.sent:c.sent + 65536])
                        if c.sent == len(c.data):
                            sel.modify(c.sock, selectors.EVENT_READ, c)
                    else:
                        chunk = c.sock.recv(1 << 16)
                        if chunk:
                            c.received += chunk
                        else:
                            finished = True
                except (BlockingIOError, InterruptedError):
                    pass
                except (ConnectionResetError, BrokenPipeError):
                    finished = True
                if finished:
                    sel.unregister(c.sock)
                    c.sock.close()
                    results[c.index] = bytes(c.received)
                    open_count -= 1
                    done += 1
    finally:
        for key in list(sel.get_map().values()):
            key.fileobj.close()
        sel.close()
    return results


def read_all(sockets, timeout=60.0):
    """Reads every socket in `sockets` up to end of file, all at once from this thread;
    returns the bytes of each, in order. The sockets are closed."""
    sel = selectors.DefaultSelector()
    results = [bytearray() for _ in sockets]
    for i, s in enumerate(sockets):
        s.setblocking(False)
        sel.register(s, selectors.EVENT_READ, i)
    deadline = time.monotonic() + timeout
    try:
        while sel.get_map():
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError(f"{len(sel.get_map())} of {len(sockets)} connections got no "
                                   f"end of file within {timeout} s")
            for key, _ in sel.select(min(left, 1.0)):
                try:
                    chunk = key.fileobj.recv(1 << 16)
                except BlockingIOError:
                    continue
                except ConnectionResetError:
                    chunk = b""
                if chunk:
                    results[key.data] += chunk
                else:
                    sel.unregister(key.fileobj)
                    key.fileobj.close()
    finally:
        for key in list(sel.get_map().values()):
            key.fileobj.close()
        sel.close()
    return [bytes(r) for r in results]


# ---------------------------------------------------------------------------------------------
# What the daemon process holds.

def fd_targets(pid):
    """{descriptor: link target} of the process's open descriptors."""
    out = {}
    for name in os.listdir(f"/proc/{pid}/fd"):
        try:
            out[int(name)] = os.readlink(f"/proc/{pid}/fd/{name}")
        except OSError:
            pass  # closed meanwhile
    return out


def _proc_net_rows(table):
    """The rows of /proc/net/TABLE and /proc/net/TABLE6, split into fields."""
    rows = []
    for path in (f"/proc/net/{table}", f"/proc/net/{table}6"):
        try:
            with open(path) as f:
                rows.extend(line.split() for line in f.readlines()[1:])
        except FileNotFoundError:
            continue
    return rows


def _socket_inodes(table):
    return {fields[7] if table == "unix" else fields[9] for fields in _proc_net_rows(table)}


def fd_census(pid):
    """The process's descriptors by kind: {"tcp": count, "other": sorted [(fd, target)]}.
    TCP sockets are the transfer library's connections (cached ones stay open by design);
    everything else (client and listening sockets, epoll, timer, pipes) is "other"."""
    targets = fd_targets(pid)
    tcp = _socket_inodes("tcp")
    count, other = 0, []
    for fd, target in sorted(targets.items()):
        if target.startswith("socket:[") and target[8:-1] in tcp:
            count += 1
        else:
            other.append((fd, target))
    return {"tcp": count, "other": other}


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError(f"no VmRSS for pid {pid}")


TCP_STATES = {"01": "ESTABLISHED", "02": "SYN_SENT", "03": "SYN_RECV", "04": "FIN_WAIT1",
              "05": "FIN_WAIT2", "06": "TIME_WAIT", "07": "CLOSE", "08": "CLOSE_WAIT",
              "09": "LAST_ACK", "0A": "LISTEN", "0B": "CLOSING"}


def server_side_states(port):
    """States of the TCP sockets whose local port is `port`, other than listening ones: the
    provider's side of the daemon's connections to that port."""
    states = []
    for fields in _proc_net_rows("tcp"):
        local_port = int(fields[1].rsplit(":", 1)[1], 16)
        state = TCP_STATES.get(fields[3], fields[3])
        if local_port == port and state != "LISTEN":
            states.append(state)
    return states


# ---------------------------------------------------------------------------------------------
# A listener that misbehaves.

class RogueListener:
    """A TCP listener on address:port that treats every connection with `behaviour`:

    "garbage"    - reads what the client sends first, answers with bytes that are no protocol
                   at all, and closes;
    "reset"      - reads what the client sends first and resets the connection (RST);
    "close"      - closes the connection as soon as it is accepted, before reading anything;
    "tls:<cert>:<key>" - completes a TLS handshake with that certificate and key, then
                   answers any HTTP request with a small JSON body.

    `accepted` counts the connections and `requests` the HTTP requests read after a TLS
    handshake; `failures` keeps the TLS errors seen on this side."""

    def __init__(self, port, behaviour, address="127.0.0.1"):
        self.behaviour = behaviour
        self.accepted = 0
        self.requests = 0
        self.failures = []
        self._lock = threading.Lock()
        self._conns = []
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((address, port))
        self.sock.listen(64)
        self._context = None
        if behaviour.startswith("tls:"):
            _, cert, key = behaviour.split(":", 2)
            self._context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            self._context.load_cert_chain(cert, key)
            self._context.set_alpn_protocols(["http/1.1"])
        self._thread = threading.Thread(target=self._accept_loop, daemon=True,
                                        name=f"rogue-{port}")
        self._thread.start()

    def _accept_loop(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            with self._lock:
                self.accepted += 1
                self._conns.append(conn)
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        conn.settimeout(10)
        try:
            if self.behaviour == "close":
                return
            if self.behaviour in ("garbage", "reset"):
                conn.recv(65536)
                if self.behaviour == "garbage":
                    conn.sendall(bytes(range(256)) * 4 + b"\r\n\r\n" + b"\xff" * 512)
                else:
                    conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                    struct.pack("ii", 1, 0))
                return
            try:
                tls = self._context.wrap_socket(conn, server_side=True)
            except (ssl.SSLError, OSError) as e:
                with self._lock:
                    self.failures.append(str(e))
                return
            with tls:
                try:
                    request = tls.recv(65536)
                except (ssl.SSLError, OSError) as e:  # TLS 1.3: the client's alert comes here
                    with self._lock:
                        self.failures.append(str(e))
                    return
                if request:
                    with self._lock:
                        self.requests += 1
                    body = b'{"rogue":true}'
                    tls.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                                b"Content-Length: %d\r\nConnection: close\r\n\r\n%s"
                                % (len(body), body))
        except OSError:
            pass
        finally:
            conn.close()

    def close(self):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()
        self._thread.join(5)
        with self._lock:
            for c in self._conns:
                try:
                    c.close()
                except OSError:
                    pass
