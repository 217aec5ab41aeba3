"""Checks of the mock provider on its own, with Python's and curl's HTTP clients: the later
tests trust what it records and how it answers."""

import gzip
import http.client
import json
import shutil
import socket
import ssl
import subprocess

import pytest

from harness import client, mock as mockmod, providers
from harness.mock import Reply


def https(ca, host, timeout=10):
    ctx = ssl.create_default_context(cafile=str(ca.ca_file))
    ctx.set_alpn_protocols(["h2", "http/1.1"])
    return http.client.HTTPSConnection(host, 443, context=ctx, timeout=timeout)


@pytest.mark.parametrize("name", [p.name for p in providers.PROVIDERS])
def test_default_answers_by_provider(mock, ca, name):
    p = providers.provider(name)
    conn = (https(ca, p.host) if p.tls
            else http.client.HTTPConnection("127.0.0.1", p.port, timeout=10))
    conn.request("POST", p.chat_path, body=b'{"messages":[]}',
                 headers={"Content-Type": "application/json"})
    chat = json.loads(conn.getresponse().read())
    if p.models_path:
        conn.request("GET", p.models_path)
        models = json.loads(conn.getresponse().read())
    conn.close()
    text = mockmod.default_answer(name)
    if p.family == "anthropic":
        assert chat["content"][0]["text"] == text
    else:
        assert chat["choices"][0]["message"]["content"] == text
    if p.family == "ollama":
        assert [m["name"] for m in models["models"]] == mockmod.default_model_ids(name)
    elif p.models_path:
        assert [m["id"] for m in models["data"]] == mockmod.default_model_ids(name)
    reqs = mock.requests
    assert [(r.host, r.path) for r in reqs][:1] == [(p.host, p.chat_path)]
    assert len({r.conn_id for r in reqs}) == 1, "keep-alive: one connection for both requests"
    if p.tls:
        assert reqs[0].sni == p.host and reqs[0].alpn == "http/1.1"
    assert reqs[0].body == b'{"messages":[]}' and reqs[0].method == "POST"


def test_certificate_is_chosen_by_sni(mock, ca):
    ctx = ssl.create_default_context(cafile=str(ca.ca_file))
    for host in providers.TLS_HOSTS:
        with socket.create_connection(("127.0.0.1", 443), timeout=10) as raw:
            with ctx.wrap_socket(raw, server_hostname=host) as s:
                names = [v for k, v in s.getpeercert()["subjectAltName"] if k == "DNS"]
                assert names == [host]


def test_route_sequence_encoding_and_status(mock, ca):
    mock.route("openai", "/v1/models", Reply(status=429, body={"error": "slow"}),
               Reply(body=b"second", encoding="gzip", headers=[("X-Mock", "1")]))
    conn = https(ca, "api.openai.com")
    conn.request("GET", "/v1/models")
    r = conn.getresponse()
    assert (r.status, r.read()) == (429, b'{"error":"slow"}')
    for _ in range(2):  # the last reply repeats
        conn.request("GET", "/v1/models")
        r = conn.getresponse()
        assert r.getheader("Content-Encoding") == "gzip" and r.getheader("X-Mock") == "1"
        assert gzip.decompress(r.read()) == b"second"
    conn.close()


def test_reset_close_and_stall(mock):
    mock.route("ollama", "/a", Reply(body=b"x" * 1000, reset_after=100))
    mock.route("ollama", "/b", Reply(close=True))
    mock.route("ollama", "/c", Reply(body=b"y" * 50, stall_after=10))
    conn = http.client.HTTPConnection("127.0.0.1", 11434, timeout=10)
    conn.request("GET", "/a")
    with pytest.raises((ConnectionResetError, http.client.IncompleteRead)):
        conn.getresponse().read()
    conn.close()
    conn = http.client.HTTPConnection("127.0.0.1", 11434, timeout=10)
    conn.request("GET", "/b")
    with pytest.raises(http.client.RemoteDisconnected):
        conn.getresponse()
    conn.close()
    conn = http.client.HTTPConnection("127.0.0.1", 11434, timeout=10)
    conn.request("GET", "/c")
    resp = conn.getresponse()
    assert resp.read(10) == b"y" * 10
    req = mock.wait_for_requests(1, "ollama", "/c")[0]
    # The mock counts the bytes once sendall() has returned, which may be after they arrived.
    client.wait_until(lambda: req.bytes_sent == 10, timeout=5, message="10 bytes counted")
    assert not req.done.is_set()
    mock.release_stalls()
    with pytest.raises(http.client.IncompleteRead):
        resp.read()
    conn.close()


def test_local_ports_listen_on_both_loopbacks(mock):
    families = [(socket.AF_INET, "127.0.0.1")]
    if any(lst.family == socket.AF_INET6 for lst in mock.listeners):
        families.append((socket.AF_INET6, "::1"))
    for port in providers.PLAIN_PORTS:
        for family, addr in families:
            with socket.socket(family, socket.SOCK_STREAM) as s:
                s.settimeout(5)
                s.connect((addr, port))
    mock.stop_port(11434)
    with pytest.raises(ConnectionRefusedError):
        socket.create_connection(("127.0.0.1", 11434), timeout=5)
    mock.start_port(11434)
    socket.create_connection(("127.0.0.1", 11434), timeout=5).close()


@pytest.mark.skipif(shutil.which("curl") is None, reason="curl command not installed")
def test_curl_client_like_the_daemon(mock, ca):
    """curl asks for HTTP/2, a compressed body, and sends a large POST with Expect: 100."""
    body = b'{"pad":"' + b"z" * (2 << 20) + b'"}'
    mock.route("zarnu", "/api/chat", Reply(body=b"hello" * 1000, encoding="gzip"))
    out = subprocess.run(
        ["curl", "-sS", "--http2", "--compressed", "--cacert", str(ca.ca_file),
         "-H", "Content-Type: application/json", "--data-binary", "@-",
         "https://api.zarnu.ai/api/chat", "--next", "--http2", "--cacert", str(ca.ca_file),
         "http://localhost:11434/api/tags"],
        input=body, capture_output=True, timeout=30, env={"PATH": "/usr/bin:/bin"})
    assert out.returncode == 0, out.stderr
    assert out.stdout.startswith(b"hello" * 1000)
    assert json.loads(out.stdout[5000:])["models"][0]["name"] == "llama3:latest"
    chat, tags = mock.requests
    assert chat.body == body and chat.alpn == "http/1.1"
    assert "gzip" in chat.header("Accept-Encoding")
    assert tags.host == "localhost:11434" and tags.method == "GET"


@pytest.mark.skipif(shutil.which("curl") is None, reason="curl command not installed")
@pytest.mark.parametrize("encoding", ["gzip", "deflate", "br", "zstd"])
def test_content_encodings_decode_in_curl(mock, ca, encoding):
    if encoding not in mockmod.SUPPORTED_ENCODINGS:
        pytest.skip(f"no Python module for {encoding} (Debian: python3-brotli, python3-zstandard)")
    body = b'{"text":"' + b"compressible " * 5000 + b'"}'
    mock.route("mistral", "/v1/models", Reply(body=body, encoding=encoding, chunked=True,
                                              drip=(4096, 0)))
    out = subprocess.run(["curl", "-sS", "--compressed", "--cacert", str(ca.ca_file),
                          "https://api.mistral.ai/v1/models"],
                         capture_output=True, timeout=30, env={"PATH": "/usr/bin:/bin"})
    assert out.returncode == 0, out.stderr
    assert out.stdout == body


def _plain_json(value):
    """The daemon's plain serialisation: no blanks, "/" written as "\\/"."""
    return json.dumps(value, separators=(",", ":")).replace("/", "\\/").encode()


@pytest.mark.transfer
@pytest.mark.parametrize("name", [p.name for p in providers.PROVIDERS])
def test_daemon_reaches_every_provider_through_the_mock(daemon, mock, name):
    """The test CA, the private host names and the local ports work for the real daemon."""
    p = providers.provider(name)
    chat = daemon.request({"provider": name, "messages": [{"role": "user", "content": "hi"}]})
    if p.family == "own":
        assert chat == mockmod.json_bytes(mockmod.openai_chat_body(mockmod.default_answer(name)))
    else:
        assert chat == _plain_json({"content": mockmod.default_answer(name)})
    [req] = mock.requests
    assert (req.method, req.host, req.path) == ("POST", p.host, p.chat_path)
    if p.tls:
        assert req.sni == p.host
    if p.models_path:
        models = daemon.request({"provider": name, "list_models": True})
        assert models == _plain_json({"models": mockmod.default_model_ids(name)})
        assert (mock.requests[-1].method, mock.requests[-1].path) == ("GET", p.models_path)
