"""The loopback TCP listener (--listen): the HTTP door for the daemon's own user only, as the
kernel names the owner of the client's socket; requests that a web page may have sent are
refused; anything but an HTTP/1.x request line is closed without a reply."""

import http.client
import json
import os
import re
import socket
import subprocess
import sys
import time

import pytest

from harness import http as hc
from harness.mock import Reply, openai_chat_body

MESSAGES = [{"role": "user", "content": "Say hi."}]
CHAT = {"model": "openai/gpt-test", "messages": MESSAGES}


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def tcp_request(port, method, url, body=None, headers=None, host="127.0.0.1", timeout=20.0):
    """(status, headers, body) of one request to 127.0.0.1:port through http.client."""
    conn = http.client.HTTPConnection(host, port, timeout=timeout)
    try:
        data = json.dumps(body).encode() if isinstance(body, dict) else body
        hdrs = {"Content-Type": "application/json", **(headers or {})}
        conn.request(method, url, body=data, headers=hdrs)
        r = conn.getresponse()
        return r.status, r.getheaders(), r.read()
    finally:
        conn.close()


def raw_tcp(port, data, timeout=10.0):
    """Sends `data` to 127.0.0.1:port and reads to end of file."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        return hc.send_and_read(s, data)


@pytest.fixture
def tcp_daemon(start_daemon):
    """A daemon (-d) with a TCP listener; its port as `d.port`."""
    def start(*flags):
        port = free_port()
        d = start_daemon(flags=["-d", "--listen", f"127.0.0.1:{port}", *flags])
        d.port = port
        return d
    return start


def test_serves_its_own_user_over_tcp(tcp_daemon, mock):
    d = tcp_daemon()
    d.wait_for_stderr(f"Duvuzo listens on http://127.0.0.1:{d.port}".encode())
    mock.route_chat("openai", Reply(body=openai_chat_body("over TCP")))
    status, headers, body = tcp_request(d.port, "POST", "/v1/chat/completions", CHAT,
                                        {"Authorization": "Bearer sk-client"})
    assert status == 200, body
    assert json.loads(body)["choices"][0]["message"]["content"] == "over TCP"
    [req] = mock.wait_for_requests(1, "openai")
    assert req.json()["model"] == "gpt-test"
    status, _, body = tcp_request(d.port, "GET", "/v1/models?provider=zarnu")
    assert status == 200 and b"zarnu/" in body
    # The UNIX socket is served as before, by both doors.
    assert b'"models"' in d.request({"list_models": True})


# A client that connects as another user: what it receives, and whether it was closed.
_OTHER_USER = r"""
import socket, sys
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=10)
s.sendall(sys.argv[2].encode())
got = b""
try:
    while True:
        chunk = s.recv(65536)
        if not chunk:
            break
        got += chunk
except ConnectionResetError:
    pass
print(got.hex())
"""


@pytest.mark.parametrize("uid", [65534, 1000])
def test_another_user_gets_no_byte(tcp_daemon, mock, uid):
    d = tcp_daemon()
    body = json.dumps(CHAT)
    request = (f"POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\n"
               f"Content-Type: application/json\r\nContent-Length: {len(body)}\r\n\r\n{body}")
    out = subprocess.run([sys.executable, "-c", _OTHER_USER, str(d.port), request], user=uid,
                         group=uid, extra_groups=[], capture_output=True, timeout=30, cwd="/")
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == b"", "the other user was answered"
    d.wait_for_stderr(f"Refused a TCP client of uid {uid}".encode())
    assert mock.requests == []
    # The daemon goes on serving its own user.
    status, _, _ = tcp_request(d.port, "GET", "/v1/models?provider=zarnu")
    assert status == 200


@pytest.mark.parametrize("address, why", [
    ("0.0.0.0:{port}", b"only its own user"),
    ("192.0.2.1:{port}", b"only its own user"),
    ("[::]:{port}", b"only its own user"),
    ("localhost:{port}", b"--listen localhost"),
    ("127.0.0.1", b"--listen 127.0.0.1"),
    ("127.0.0.1:0", b"--listen 127.0.0.1:0"),
])
def test_an_address_that_is_not_loopback_stops_start_up(start_daemon, address, why):
    d = start_daemon(flags=["-d", "--listen", address.format(port=free_port())],
                     wait_ready=False)
    assert d.wait_exit() == 1
    d.checked = True
    assert b"Error: --listen " in d.stderr and why in d.stderr, d.stderr_text


@pytest.mark.parametrize("flags", [["-d"], []], ids=["foreground", "detaching"])
def test_a_port_in_use_stops_start_up_with_the_bind_error(start_daemon, flags):
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen(1)
        port = taken.getsockname()[1]
        d = start_daemon(flags=[*flags, "--listen", f"127.0.0.1:{port}"], wait_ready=False)
        assert d.wait_exit() == 1
        d.checked = True
        assert (f"Error: --listen 127.0.0.1:{port}: Address already in use".encode()
                in d.stderr), d.stderr_text


@pytest.mark.parametrize("headers, host", [
    ({"Origin": "https://evil.example"}, "127.0.0.1"),
    ({"Origin": "null"}, "127.0.0.1"),
    ({"Origin": "http://127.0.0.1"}, "127.0.0.1"),  # only origins given with --allow-origin
    ({}, "attacker.example"),  # DNS rebinding: the page's own name
    ({}, "127.0.0.1.attacker.example"),
])
def test_what_a_web_page_may_send_gets_403(tcp_daemon, mock, headers, host):
    d = tcp_daemon()
    conn = http.client.HTTPConnection("127.0.0.1", d.port, timeout=20)
    try:
        body = json.dumps(CHAT).encode()
        conn.putrequest("POST", "/v1/chat/completions", skip_host=True)
        conn.putheader("Host", f"{host}:{d.port}")
        conn.putheader("Content-Type", "application/json")
        conn.putheader("Content-Length", str(len(body)))
        for name, value in headers.items():
            conn.putheader(name, value)
        conn.endheaders(body)
        r = conn.getresponse()
        status, got, answer = r.status, r.getheaders(), r.read()
    finally:
        conn.close()
    assert status == 403, answer
    error = json.loads(answer)["error"]
    assert error["type"] == "invalid_request_error" and error["message"]
    assert not [n for n, _ in got if n.lower().startswith("access-control-")]
    assert mock.requests == []


def test_preflight_is_refused_and_an_allowed_origin_is_served(tcp_daemon, mock):
    d = tcp_daemon("--allow-origin", "http://localhost:5173")
    status, headers, _ = tcp_request(
        d.port, "OPTIONS", "/v1/chat/completions",
        headers={"Origin": "https://evil.example", "Access-Control-Request-Method": "POST"})
    assert status == 403
    assert not [n for n, _ in headers if n.lower().startswith("access-control-")]
    mock.route_chat("openai", Reply(body=openai_chat_body("allowed")))
    status, headers, body = tcp_request(d.port, "POST", "/v1/chat/completions", CHAT,
                                        {"Origin": "http://localhost:5173"})
    assert status == 200, body
    assert not [n for n, _ in headers if n.lower().startswith("access-control-")]
    # Hosts that name the loopback, with or without a port.
    for host in ["localhost", f"localhost:{d.port}", "127.0.0.1", f"[::1]:{d.port}"]:
        conn = http.client.HTTPConnection("127.0.0.1", d.port, timeout=20)
        conn.putrequest("GET", "/v1/models?provider=zarnu", skip_host=True)
        conn.putheader("Host", host)
        conn.endheaders()
        assert conn.getresponse().status == 200, host
        conn.close()


@pytest.mark.parametrize("data", [
    b"\x00\x00\x00\x0b" + b'{"x": true}',          # a framed request
    b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n",               # HTTP/2 with prior knowledge
    b"\x16\x03\x01\x00\xa5\x01\x00\x00\xa1\x03\x03",   # a TLS client hello
    b"GET /v1/models\r\n\r\n",                         # HTTP/0.9
    b"SSH-2.0-OpenSSH_9.2\r\n",
])
def test_anything_but_an_http1_request_line_is_closed_without_a_reply(tcp_daemon, data):
    d = tcp_daemon()
    assert raw_tcp(d.port, data) == b""
    status, _, _ = tcp_request(d.port, "GET", "/v1/models?provider=zarnu")
    assert status == 200


def test_audit_peer_names_the_tcp_caller(tcp_daemon, mock):
    d = tcp_daemon("-g", "--audit-peer")
    mock.route_chat("openai", Reply(body=openai_chat_body("audited")))
    status, _, _ = tcp_request(d.port, "POST", "/v1/chat/completions", CHAT)
    assert status == 200
    m = d.wait_for_stderr(re.compile(rb'^\{ "timestamp".*\n', re.M))
    line = json.loads(m.group(0))
    assert line["door"] == "http"
    peer = line["peer"]
    assert peer["uid"] == os.geteuid() and peer["transport"] == "tcp"
    assert peer["pid"] == os.getpid()
    assert peer["exe"] == os.path.realpath(sys.executable)
    assert peer["verified"] is False


@pytest.mark.parametrize("address, served", [("127.0.0.1", True), ("0.0.0.0", False)])
def test_a_tcp_socket_from_the_service_manager(start_daemon, home, mock, address, served):
    """A TCP socket passed by socket activation (duvuzo-tcp.socket) is served as --listen's
    would be, beside the daemon's own UNIX socket; one on another address stops start-up."""
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((address, 0))
    listener.listen(16)
    port = listener.getsockname()[1]
    try:
        d = start_daemon(flags=["-d"], home=home, listen_socket=listener, wait_ready=served)
        if not served:
            assert d.wait_exit() == 1
            d.checked = True
            assert b"listens on an address that is not loopback" in d.stderr, d.stderr_text
            return
        listener.close()  # the daemon holds its own copy
        status, _, body = tcp_request(port, "GET", "/v1/models?provider=zarnu")
        assert status == 200, body
        assert b'"models"' in d.request({"list_models": True})
        assert raw_tcp(port, b"\x00\x00\x00\x02{}") == b""  # the HTTP door only
    finally:
        listener.close()


def read_response(f):
    """(status line, headers as a lower-cased dict, body) of one response read from the file
    `f` of a socket, its body by Content-Length."""
    status = f.readline().rstrip(b"\r\n")
    headers = {}
    while (line := f.readline()) not in (b"\r\n", b""):
        name, _, value = line.decode().partition(":")
        headers[name.strip().lower()] = value.strip()
    return status, headers, f.read(int(headers.get("content-length", 0)))


def test_whole_answers_keep_the_connection_for_the_next_request(tcp_daemon, mock):
    # SDKs and agents hold their connections: chats (answered from a transfer), a listing and
    # an error follow each other on one connection, each with its own audit line.
    d = tcp_daemon("-g", "--audit-peer")
    mock.route_chat("openai", Reply(body=openai_chat_body("kept")))
    conn = http.client.HTTPConnection("127.0.0.1", d.port, timeout=20)
    seen = []
    try:
        for method, url, body in [("POST", "/v1/chat/completions", CHAT),
                                  ("GET", "/v1/models?provider=zarnu", None),
                                  ("GET", "/v1/nothing-here", None),
                                  ("POST", "/v1/chat/completions", CHAT)]:
            conn.request(method, url, body=json.dumps(body) if body else None,
                         headers={"Content-Type": "application/json"})
            r = conn.getresponse()
            r.read()
            assert (r.getheader("Connection"), r.getheader("Keep-Alive")) == \
                ("keep-alive", "timeout=30")
            seen.append((r.status, conn.sock))
    finally:
        conn.close()
    assert [status for status, _ in seen] == [200, 200, 404, 200]
    assert all(sock is seen[0][1] for _, sock in seen)
    assert len(mock.wait_for_requests(2, "openai")) == 2
    d.wait_for_stderr(re.compile(rb'(^\{ "timestamp".*\n.*){2}', re.M | re.S))
    lines = [json.loads(m) for m in re.findall(rb'^\{ "timestamp".*$', d.stderr, re.M)]
    assert len(lines) == 2 and lines[0]["request_id"] != lines[1]["request_id"]
    assert all(line["peer"]["pid"] == os.getpid() and line["response"] == "kept"
               for line in lines)


@pytest.mark.parametrize("request_start, why", [
    (b"GET /v1/models?provider=zarnu HTTP/1.1\r\nConnection: close\r\n", "asked to close"),
    (b"GET /v1/models?provider=zarnu HTTP/1.0\r\n", "HTTP/1.0"),
])
def test_a_client_that_does_not_keep_its_connection_is_closed(tcp_daemon, request_start, why):
    d = tcp_daemon()
    out = raw_tcp(d.port, request_start + b"Host: 127.0.0.1\r\n\r\n")
    assert out.startswith(b"HTTP/1.1 200 OK\r\n") and b"\r\nConnection: close\r\n" in out, why


def test_pipelined_requests_get_the_first_answer_and_the_close(tcp_daemon):
    d = tcp_daemon()
    one = b"GET /v1/models?provider=zarnu HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
    out = raw_tcp(d.port, one + one)
    assert out.count(b"HTTP/1.1 200 OK") == 1 and b"\r\nConnection: close\r\n" in out


def test_a_kept_connection_waits_for_its_next_request_as_for_a_first(tcp_daemon):
    # Idle past --request-timeout, a kept connection is closed; the UNIX socket's HTTP door
    # answers the same request with Connection: close, as ever.
    d = tcp_daemon("--request-timeout", "1")
    one = b"GET /v1/models?provider=zarnu HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
    with socket.create_connection(("127.0.0.1", d.port), timeout=10) as s:
        f = s.makefile("rb")
        s.sendall(one)
        status, headers, _ = read_response(f)
        assert status == b"HTTP/1.1 200 OK" and headers["keep-alive"] == "timeout=1"
        s.sendall(one)
        status, _, body = read_response(f)
        assert status == b"HTTP/1.1 200 OK" and b"zarnu/" in body
        assert f.read() == b""  # closed, about a second later
    out = hc.raw_exchange(d.socket_path, one)
    assert b"\r\nConnection: close\r\n" in out and b"Keep-Alive" not in out


# Bytes enough to fill the socket buffers of both ends many times over.
BIG_EVENTS = b"".join(b'event: response.output_text.delta\ndata: {"delta":"w%06d"}\n\n' % i
                      for i in range(80000))
BIG_JSON = json.dumps({"object": "list", "data": [{"embedding": [0.5] * 200000}]}).encode()


@pytest.mark.parametrize("endpoint, reply, request_line, head_start, body", [
    ("embeddings", Reply(body=BIG_JSON), b"POST /openai/v1/embeddings HTTP/1.1\r\n"
     b"Content-Length: 2\r\n\r\n{}", b"HTTP/1.1 200 OK\r\n", BIG_JSON),
    ("responses", Reply(body=BIG_EVENTS, content_type="text/event-stream"),
     b"POST /openai/v1/responses HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}",
     b"HTTP/1.1 200 OK\r\n", BIG_EVENTS),
    # Answered before the body came (lingering close): the sending side is shut at the end.
    (None, None, b"POST /v1/chat/completions HTTP/1.1\r\nContent-Length: 20000000\r\n\r\n"
     + b"x" * 1000, b"HTTP/1.1 413 ", None),
], ids=["whole", "stream", "early"])
def test_a_slow_reader_gets_the_last_bytes_with_the_end(tcp_daemon, mock, endpoint, reply,
                                                       request_line, head_start, body):
    # A TCP connection's last segment is held back for the shutdown that follows the last
    # write, so that the end of file goes with it: the answer must come out whole, and end,
    # even when the client lets it back up.
    d = tcp_daemon()
    if endpoint is not None:
        mock.route("openai", f"/v1/{endpoint}", reply)
    with socket.socket() as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16384)
        s.settimeout(20)
        s.connect(("127.0.0.1", d.port))
        first, rest = request_line.split(b"\r\n", 1)
        s.sendall(first + b"\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + rest)
        time.sleep(1)  # reads nothing: the answer backs up in both ends' buffers
        started = time.monotonic()
        out = b""
        while chunk := s.recv(65536):
            out += chunk
    assert time.monotonic() - started < 10
    head, _, got = out.partition(b"\r\n\r\n")
    assert head.startswith(head_start), head[:200]
    if body is not None:
        assert got == body
