"""A programmable mock of every model provider, run in threads inside the test process.

One TLS listener on 127.0.0.1:443 serves all remote providers: the certificate is chosen by
SNI, the provider by the Host header. Plain-HTTP listeners on loopback serve the two local
model servers (ports 11434 and 8080, on 127.0.0.1 and, where available, ::1). The protocol is
HTTP/1.1 with keep-alive; only "http/1.1" is offered through ALPN.

Every request is recorded (with an id of the TCP connection that carried it). Answers come
from a route table keyed by (host, path); a route holds `Reply` objects (used in order, the
last one repeating) or a callable that makes a `Reply` from the request. Requests without a
route get a default answer of the right shape for their provider family.
"""

import gzip
import itertools
import json
import select
import socket
import ssl
import struct
import threading
import time
import zlib
from dataclasses import dataclass, field
from typing import Callable, Optional

from . import providers as prov

try:
    import brotli  # Debian: python3-brotli
except ImportError:  # pragma: no cover - depends on the machine
    brotli = None
try:
    import zstandard  # Debian: python3-zstandard
except ImportError:  # pragma: no cover - depends on the machine
    zstandard = None

SUPPORTED_ENCODINGS = {"gzip", "deflate"} | ({"br"} if brotli else set()) | (
    {"zstd"} if zstandard else set())

_MAX_LINE = 65536
_REASONS = {100: "Continue", 200: "OK", 201: "Created", 204: "No Content", 400: "Bad Request",
            401: "Unauthorized", 403: "Forbidden", 404: "Not Found", 429: "Too Many Requests",
            500: "Internal Server Error", 502: "Bad Gateway", 503: "Service Unavailable"}


def json_bytes(value):
    """Compact JSON text of `value` as bytes."""
    return json.dumps(value, separators=(",", ":")).encode()


# ---------------------------------------------------------------------------------------------
# Provider-shaped bodies.

def default_answer(name):
    """The answer text of the default chat reply of provider `name`."""
    return f"Hello from {name}"


def openai_chat_body(content, prompt_tokens=11, completion_tokens=7, model="mock-model"):
    return {"id": "chatcmpl-mock", "object": "chat.completion", "model": model,
            "choices": [{"index": 0, "message": {"role": "assistant", "content": content},
                         "finish_reason": "stop"}],
            "usage": {"prompt_tokens": prompt_tokens, "completion_tokens": completion_tokens,
                      "total_tokens": prompt_tokens + completion_tokens}}


def anthropic_chat_body(text, input_tokens=13, output_tokens=5, model="mock-model"):
    return {"id": "msg_mock", "type": "message", "role": "assistant", "model": model,
            "content": [{"type": "text", "text": text}], "stop_reason": "end_turn",
            "usage": {"input_tokens": input_tokens, "output_tokens": output_tokens}}


def ollama_chat_body(content, prompt_eval_count=12, eval_count=30, model="llama3"):
    body = openai_chat_body(content, prompt_eval_count, eval_count, model)
    body["prompt_eval_count"] = prompt_eval_count
    body["eval_count"] = eval_count
    return body


def data_models_body(ids):
    return {"object": "list", "data": [{"id": i, "object": "model"} for i in ids]}


def ollama_models_body(names):
    return {"models": [{"name": n, "model": n, "size": 1} for n in names]}


def default_model_ids(name):
    """Model names of the default model-list reply of provider `name`."""
    if name == "ollama":
        return ["llama3:latest", "qwen2.5/coder:7b"]
    return [f"{name}-model-a", f"{name}/model-b"]


DEFAULT_COMMAND_BODY = {"result": "mock command done"}


# ---------------------------------------------------------------------------------------------
# Replies and recorded requests.

@dataclass
class Reply:
    """What the mock does with one request.

    body: bytes, str, or a JSON value (serialised compactly).
    encoding: "gzip", "deflate", "br" or "zstd": the body is compressed and labelled.
    delay: seconds to wait before the status line.
    drip: (bytes per piece, seconds between pieces) for the body.
    chunked: send the body with chunked transfer coding (pieces = drip size or whole).
    no_length: send neither Content-Length nor chunked coding; the body ends at close.
    stall_after: write this many bytes of the body, then hang until released, then close.
    reset_after: write this many bytes of the body, then reset the connection (RST).
    close: read the request and close the connection without answering.
    hold: read the request and answer nothing; wait until the peer closes the connection
        (recorded in the request's `peer_closed`) or the stalls are released.
    keep_alive: False adds "Connection: close" and closes after the reply.
    """
    body: object = b""
    status: int = 200
    headers: list = field(default_factory=list)
    content_type: Optional[str] = "application/json"
    encoding: Optional[str] = None
    delay: float = 0.0
    drip: Optional[tuple] = None
    chunked: bool = False
    no_length: bool = False
    stall_after: Optional[int] = None
    reset_after: Optional[int] = None
    close: bool = False
    hold: bool = False
    keep_alive: bool = True

    def body_bytes(self):
        if isinstance(self.body, bytes):
            return self.body
        if isinstance(self.body, str):
            return self.body.encode()
        return json_bytes(self.body)


@dataclass
class Request:
    """One request as the mock received it."""
    seq: int
    conn_id: int
    scheme: str
    port: int
    sni: Optional[str]
    alpn: Optional[str]
    host: str  # route key: Host header without ":443" for TLS, "localhost:<port>" for plain
    method: str
    path: str
    version: str
    headers: list  # (name, value) pairs in received order
    body: bytes
    received_at: float
    done: threading.Event = field(default_factory=threading.Event, repr=False)
    bytes_sent: int = 0  # body bytes of the reply written so far
    peer_closed: threading.Event = field(default_factory=threading.Event, repr=False)

    def header(self, name):
        """First value of header `name` (case-insensitive), or None."""
        lname = name.lower()
        for k, v in self.headers:
            if k.lower() == lname:
                return v
        return None

    def header_all(self, name):
        lname = name.lower()
        return [v for k, v in self.headers if k.lower() == lname]

    def json(self):
        return json.loads(self.body)

    @property
    def provider(self):
        """Name of the provider whose host received this request, or None."""
        for p in prov.PROVIDERS:
            if p.host == self.host:
                return p.name
        return None


class _Closed(Exception):
    pass


def _encode(data, encoding):
    if encoding is None:
        return data
    if encoding == "gzip":
        return gzip.compress(data)
    if encoding == "deflate":
        return zlib.compress(data)
    if encoding == "br":
        if brotli is None:
            raise RuntimeError("brotli encoding needs the python3-brotli package")
        return brotli.compress(data)
    if encoding == "zstd":
        if zstandard is None:
            raise RuntimeError("zstd encoding needs the python3-zstandard package")
        return zstandard.ZstdCompressor().compress(data)
    raise ValueError(f"unknown encoding {encoding}")


# ---------------------------------------------------------------------------------------------
# Listeners.

class _Listener:
    def __init__(self, mock, family, address, port, tls):
        self.mock = mock
        self.family = family
        self.address = address
        self.port = port
        self.tls = tls
        self.sock = None
        self.thread = None

    def start(self):
        s = socket.socket(self.family, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        if self.family == socket.AF_INET6:
            s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
        s.bind((self.address, self.port))
        s.listen(128)
        self.sock = s
        self.thread = threading.Thread(target=self._accept_loop, args=(s,), daemon=True,
                                       name=f"mock-accept-{self.address}:{self.port}")
        self.thread.start()

    def stop(self):
        s, self.sock = self.sock, None
        if s is None:
            return
        try:
            s.shutdown(socket.SHUT_RDWR)  # wakes the blocked accept
        except OSError:
            pass
        s.close()
        self.thread.join(5)

    @property
    def running(self):
        return self.sock is not None

    def _accept_loop(self, s):
        while True:
            try:
                conn, _ = s.accept()
            except OSError:
                return
            self.mock._spawn_connection(conn, self)


# ---------------------------------------------------------------------------------------------
# The mock.

class MockProvider:
    """Mock of all providers. Start once per test session; `reset()` between tests."""

    def __init__(self, cert_authority, tls_port=443, plain_ports=None, address="127.0.0.1"):
        self.ca = cert_authority
        self._lock = threading.Condition()
        self._routes = {}
        self._requests = []
        self._seq = itertools.count(1)
        self._conn_ids = itertools.count(1)
        self._live = {}  # conn_id -> socket
        self._release = threading.Event()
        self._stopping = threading.Event()
        self.connections_accepted = 0
        self.tls_failures = []  # texts of failed TLS handshakes
        self.errors = []  # unexpected exceptions in connection threads
        self._contexts = self._make_contexts()
        self.listeners = [_Listener(self, socket.AF_INET, address, tls_port, True)]
        for port in (plain_ports if plain_ports is not None else prov.PLAIN_PORTS):
            self.listeners.append(_Listener(self, socket.AF_INET, address, port, False))
            if address == "127.0.0.1" and socket.has_ipv6:
                self.listeners.append(_Listener(self, socket.AF_INET6, "::1", port, False))

    # -- set-up ---------------------------------------------------------------------------

    def _make_contexts(self):
        contexts = {}
        for host, (cert, key) in self.ca.hosts.items():
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.load_cert_chain(cert, key)
            ctx.set_alpn_protocols(["http/1.1"])
            contexts[host] = ctx
        default = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        cert, key = self.ca.hosts[prov.OWN_HOST]
        default.load_cert_chain(cert, key)
        default.set_alpn_protocols(["http/1.1"])

        def pick_by_sni(sslobj, server_name, _ctx):
            sslobj.mock_sni = server_name
            if server_name in contexts:
                sslobj.context = contexts[server_name]
            return None

        default.sni_callback = pick_by_sni
        self._default_context = default
        return contexts

    def start(self):
        for listener in self.listeners:
            try:
                listener.start()
            except OSError:
                if listener.family == socket.AF_INET6:
                    # No IPv6 loopback here: clients fall back to 127.0.0.1.
                    self.listeners.remove(listener)
                    continue
                raise
        return self

    def stop(self):
        self._stopping.set()
        self._release.set()
        for listener in self.listeners:
            listener.stop()
        self.close_connections()

    # -- programming ----------------------------------------------------------------------

    def route(self, where, path, *replies):
        """Answers requests for `path` at `where` (provider name or host) with `replies`.

        Each element is a Reply (or a JSON value / bytes taken as a 200 body) or a callable
        taking the Request and returning one of those. Replies are used in order; the last
        one repeats.
        """
        if not replies:
            raise ValueError("route needs at least one reply")
        with self._lock:
            self._routes[(prov.host_key(where), path)] = list(replies)

    def route_chat(self, name, *replies):
        self.route(name, prov.provider(name).chat_path, *replies)

    def route_models(self, name, *replies):
        self.route(name, prov.provider(name).models_path, *replies)

    def route_command(self, *replies):
        self.route(prov.OWN_HOST, prov.OWN_COMMAND_PATH, *replies)

    def reset(self):
        """Forgets routes and records, releases stalled replies and closes every connection."""
        self._release.set()
        self.close_connections()
        with self._lock:
            self._routes.clear()
            self._requests.clear()
            self.tls_failures.clear()
            self.errors.clear()
            self.connections_accepted = 0
            self._release = threading.Event()
        for listener in self.listeners:
            if not listener.running:
                listener.start()

    def release_stalls(self):
        """Lets every stalled reply go on (it then closes its connection)."""
        self._release.set()

    def stop_port(self, port):
        """Stops listening on `port` (connections are refused) until `start_port` or reset."""
        for listener in self.listeners:
            if listener.port == port and listener.running:
                listener.stop()

    def start_port(self, port):
        for listener in self.listeners:
            if listener.port == port and not listener.running:
                listener.start()

    def close_connections(self):
        with self._lock:
            live = list(self._live.values())
        for s in live:
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    # -- inspection -----------------------------------------------------------------------

    @property
    def requests(self):
        with self._lock:
            return list(self._requests)

    def requests_for(self, where=None, path=None):
        host = prov.host_key(where) if where is not None else None
        return [r for r in self.requests
                if (host is None or r.host == host) and (path is None or r.path == path)]

    def wait_for_requests(self, count=1, where=None, path=None, timeout=20.0):
        """Waits until at least `count` matching requests have arrived; returns them all."""
        host = prov.host_key(where) if where is not None else None
        deadline = time.monotonic() + timeout

        def matching():
            return [r for r in self._requests
                    if (host is None or r.host == host) and (path is None or r.path == path)]

        with self._lock:
            while len(matching()) < count:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(
                        f"mock: expected {count} request(s) for {host} {path}, got "
                        f"{[(r.host, r.path) for r in self._requests]}")
                self._lock.wait(left)
            return matching()

    # -- serving --------------------------------------------------------------------------

    def _spawn_connection(self, conn, listener):
        with self._lock:
            conn_id = next(self._conn_ids)
            self.connections_accepted += 1
            self._live[conn_id] = conn
        t = threading.Thread(target=self._serve_connection, args=(conn, conn_id, listener),
                             daemon=True, name=f"mock-conn-{conn_id}")
        t.start()

    def _serve_connection(self, raw, conn_id, listener):
        sock = raw
        try:
            sni = alpn = None
            if listener.tls:
                raw.settimeout(30)
                try:
                    sock = self._default_context.wrap_socket(raw, server_side=True)
                except (ssl.SSLError, OSError) as e:
                    with self._lock:
                        self.tls_failures.append(str(e))
                    return
                sni = getattr(sock, "mock_sni", None)
                alpn = sock.selected_alpn_protocol()
                with self._lock:
                    self._live[conn_id] = sock
            sock.settimeout(None)
            reader = sock.makefile("rb")
            try:
                while not self._stopping.is_set():
                    req = self._read_request(reader, sock, conn_id, listener, sni, alpn)
                    if req is None:
                        return
                    if not self._answer(sock, req):
                        return
            finally:
                reader.close()
        except _Closed:
            pass
        except (OSError, ValueError):
            pass  # the peer went away or the connection was torn down by reset()
        except Exception as e:  # noqa: BLE001 - recorded for the tests to see
            with self._lock:
                self.errors.append(repr(e))
        finally:
            with self._lock:
                self._live.pop(conn_id, None)
            try:
                sock.close()
            except OSError:
                pass

    def _read_request(self, reader, sock, conn_id, listener, sni, alpn):
        line = reader.readline(_MAX_LINE)
        if not line:
            return None
        while line in (b"\r\n", b"\n"):
            line = reader.readline(_MAX_LINE)
            if not line:
                return None
        parts = line.decode("latin-1").rstrip("\r\n").split(" ")
        if len(parts) != 3:
            raise _Closed()
        method, target, version = parts
        headers = []
        while True:
            h = reader.readline(_MAX_LINE)
            if not h:
                raise _Closed()
            if h in (b"\r\n", b"\n"):
                break
            name, _, value = h.decode("latin-1").partition(":")
            headers.append((name.strip(), value.strip()))
        lower = {k.lower(): v for k, v in headers}
        if lower.get("expect", "").lower() == "100-continue":
            sock.sendall(b"HTTP/1.1 100 Continue\r\n\r\n")
        body = b""
        if "chunked" in lower.get("transfer-encoding", "").lower():
            body = self._read_chunked(reader)
        elif "content-length" in lower:
            n = int(lower["content-length"])
            body = reader.read(n)
            if len(body) != n:
                raise _Closed()
        if listener.tls:
            host = lower.get("host", "")
            if host.endswith(":443"):
                host = host[:-4]
        else:
            host = f"localhost:{listener.port}"
        req = Request(seq=0, conn_id=conn_id, scheme="https" if listener.tls else "http",
                      port=listener.port, sni=sni, alpn=alpn, host=host, method=method,
                      path=target, version=version, headers=headers, body=body,
                      received_at=time.monotonic())
        with self._lock:
            req.seq = next(self._seq)
            self._requests.append(req)
            self._lock.notify_all()
        return req

    @staticmethod
    def _read_chunked(reader):
        body = bytearray()
        while True:
            size_line = reader.readline(_MAX_LINE)
            if not size_line:
                raise _Closed()
            size = int(size_line.split(b";")[0].strip(), 16)
            if size == 0:
                while reader.readline(_MAX_LINE) not in (b"\r\n", b"\n", b""):
                    pass
                return bytes(body)
            body += reader.read(size)
            reader.readline(_MAX_LINE)

    def _pick(self, req):
        with self._lock:
            replies = self._routes.get((req.host, req.path))
            if replies is None:
                item = None
            elif len(replies) > 1:
                item = replies.pop(0)
            else:
                item = replies[0]
        if item is None:
            item = self.default_reply(req)
        if callable(item) and not isinstance(item, Reply):
            item = item(req)
        if not isinstance(item, Reply):
            item = Reply(body=item)
        return item

    @staticmethod
    def default_reply(req):
        """A reply of the right shape for the provider that `req` was sent to."""
        name = req.provider
        if name is None:
            return Reply(status=404, body={"error": {"message": f"mock: unknown host {req.host}"}})
        p = prov.provider(name)
        if name == "zarnu" and req.path == prov.OWN_COMMAND_PATH:
            return Reply(body=DEFAULT_COMMAND_BODY)
        if req.path == p.chat_path:
            text = default_answer(name)
            if p.family == "anthropic":
                return Reply(body=anthropic_chat_body(text))
            if p.family == "ollama":
                return Reply(body=ollama_chat_body(text))
            return Reply(body=openai_chat_body(text))
        if p.models_path is not None and req.path == p.models_path:
            ids = default_model_ids(name)
            if p.family == "ollama":
                return Reply(body=ollama_models_body(ids))
            return Reply(body=data_models_body(ids))
        return Reply(status=404,
                     body={"error": {"message": f"mock: no route for {req.path}"}})

    def _wait_or_stop(self, seconds):
        """Sleeps `seconds`; True when a reset or stop cut the wait short."""
        if seconds <= 0:
            return False
        return self._release.wait(seconds)

    def _answer(self, sock, req):
        """Sends the reply for `req`; returns True when the connection stays open."""
        try:
            reply = self._pick(req)
            if reply.delay and self._wait_or_stop(reply.delay):
                return False
            if reply.close:
                return False
            if reply.hold:
                self._hold(sock, req)
                return False
            data = _encode(reply.body_bytes(), reply.encoding)
            head = [f"HTTP/1.1 {reply.status} {_REASONS.get(reply.status, 'Status')}"]
            if reply.content_type:
                head.append(f"Content-Type: {reply.content_type}")
            if reply.encoding:
                head.append(f"Content-Encoding: {reply.encoding}")
            piece = reply.drip[0] if reply.drip else max(len(data), 1)
            if reply.chunked:
                head.append("Transfer-Encoding: chunked")
                wire = b"".join(b"%x\r\n%s\r\n" % (len(data[i:i + piece]), data[i:i + piece])
                                for i in range(0, len(data), piece)) + b"0\r\n\r\n"
            else:
                if not reply.no_length:
                    head.append(f"Content-Length: {len(data)}")
                wire = data
            keep = reply.keep_alive and not reply.no_length
            if not keep:
                head.append("Connection: close")
            for name, value in reply.headers:
                head.append(f"{name}: {value}")
            sock.sendall(("\r\n".join(head) + "\r\n\r\n").encode("latin-1"))
            return self._send_body(sock, req, reply, wire, piece) and keep
        finally:
            req.done.set()

    def _hold(self, sock, req):
        """Reads and drops whatever the peer sends until it closes the connection (then sets
        `req.peer_closed`) or a reset or stop releases the stalls."""
        while not self._release.is_set():
            ready, _, _ = select.select([sock], [], [], 0.05)
            if not ready:
                continue
            try:
                data = sock.recv(4096)
            except ssl.SSLWantReadError:
                continue
            except OSError:
                data = b""
            if not data:
                req.peer_closed.set()
                return

    def _send_body(self, sock, req, reply, wire, piece):
        limit = len(wire)
        if reply.stall_after is not None:
            limit = min(limit, reply.stall_after)
        if reply.reset_after is not None:
            limit = min(limit, reply.reset_after)
        step = piece if reply.drip else max(limit, 1)
        pos = 0
        while pos < limit:
            chunk = wire[pos:min(pos + step, limit)]
            sock.sendall(chunk)
            pos += len(chunk)
            req.bytes_sent = pos
            if reply.drip and pos < limit and self._wait_or_stop(reply.drip[1]):
                return False
        if reply.reset_after is not None:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            return False
        if reply.stall_after is not None:
            self._release.wait()
            return False
        return True
