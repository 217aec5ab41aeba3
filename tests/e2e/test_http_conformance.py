"""The HTTP door's conformance to HTTP/1.1 and to what the SDKs expect: early answers that
clients still uploading can read, deeply nested bodies, the provider headers that clients act
on, HEAD, OPTIONS *, methods the door does not know, the HTTP/2 preface, percent-encoded
targets and GET /v1/models/{id}."""

import http.client
import json
import socket
import struct
import time

import pytest

from harness import client
from harness import http as hc
from harness.mock import Reply, anthropic_chat_body, openai_chat_body

pytestmark = pytest.mark.transfer

MESSAGES = [{"role": "user", "content": "Say hi."}]
BIG = 11 << 20  # above the door's 10 MiB body limit


def chat_body(model, **members):
    return {"model": model, "messages": MESSAGES, **members}


def head_and_body(raw):
    head, _, body = raw.partition(b"\r\n\r\n")
    return head, body


def still_serving(daemon):
    assert daemon.request(client.LIST_MODELS) == client.BUILTIN_MODEL_LIST


# -- early answers to clients that are still uploading ----------------------------------------

def upload_with_http_client(path, body):
    conn = hc.UnixHTTPConnection(path)
    try:
        conn.request("POST", "/v1/chat/completions", body=body,
                     headers={"Content-Type": "application/json"})
        r = conn.getresponse()
        return r.status, r.read()
    finally:
        conn.close()


def upload_with_httpx(path, body):
    httpx = pytest.importorskip("httpx")
    with httpx.Client(transport=httpx.HTTPTransport(uds=str(path)), timeout=30) as c:
        r = c.post("http://localhost/v1/chat/completions", content=body,
                   headers={"Content-Type": "application/json"})
        return r.status_code, r.content


@pytest.mark.parametrize("upload", [upload_with_http_client, upload_with_httpx],
                         ids=["http.client", "httpx"])
def test_too_large_body_is_answered_to_a_client_still_uploading(daemon, mock, upload):
    """No Expect: the 413 goes out at the headers while the client sends 11 MiB; it must read
    the answer instead of a broken pipe or a reset."""
    body = json.dumps(chat_body("openai", padding="p" * BIG)).encode()
    status, answer = upload(daemon.socket_path, body)
    assert status == 413
    assert "10 MiB" in json.loads(answer)["error"]["message"]
    assert len(mock.requests) == 0
    still_serving(daemon)


def test_lingering_ends_for_a_client_that_neither_sends_nor_closes(daemon):
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(10)
        s.connect(daemon.socket_path)
        s.sendall(b"POST /v1/chat/completions HTTP/1.1\r\nContent-Length: %d\r\n\r\n" % BIG +
                  b"x" * 1000)
        started = time.monotonic()
        raw = hc_read_all(s)
        assert raw.startswith(b"HTTP/1.1 413 "), raw[:200]
        assert time.monotonic() - started < 6, "the lingering connection was never closed"
    still_serving(daemon)


def hc_read_all(s):
    chunks = []
    while True:
        try:
            data = s.recv(65536)
        except ConnectionResetError:
            break
        if not data:
            break
        chunks.append(data)
    return b"".join(chunks)


def expecting(head_lines, length=100):
    return head_lines + b"Expect: 100-continue\r\nContent-Length: %d\r\n\r\n" % length


@pytest.mark.parametrize("request_head, status", [
    (b"POST /v1/nothing HTTP/1.1\r\n", 404),
    (b"POST /v1/models HTTP/1.1\r\n", 405),
    (b"POST /v1/chat/completions HTTP/1.1\r\nX-Duvuzo-Timeout: soon\r\n", 400),
    (b"POST /v1/chat/completions HTTP/1.1\r\nAuthorization: Bearer a\tb\r\n", 400),
], ids=["unknown-path", "wrong-method", "bad-timeout", "bad-key"])
def test_no_100_continue_when_the_headers_decide_an_error(daemon, mock, request_head, status):
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(10)
        s.connect(daemon.socket_path)
        s.sendall(expecting(request_head))
        first = s.recv(65536)  # the answer comes without the body being sent
        assert first.startswith(b"HTTP/1.1 %d " % status), first[:200]
        s.sendall(b"{" * 100)
        raw = first + hc_read_all(s)
    assert b"100 Continue" not in raw
    head, body = head_and_body(raw)
    assert json.loads(body)["error"]["message"]
    assert len(mock.requests) == 0


def test_100_continue_still_comes_for_a_sound_request(daemon, mock):
    body = json.dumps(chat_body("openai")).encode()
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(10)
        s.connect(daemon.socket_path)
        s.sendall(expecting(b"POST /v1/chat/completions HTTP/1.1\r\n", len(body)))
        assert s.recv(65536) == b"HTTP/1.1 100 Continue\r\n\r\n"
        s.sendall(body)
        assert hc_read_all(s).startswith(b"HTTP/1.1 200 ")


# -- nesting ----------------------------------------------------------------------------------

def nested(levels):
    """A parameter schema with `levels` nested object schemas (JSON depth 2 * levels - 1; the
    body around it adds 4)."""
    value = {"type": "string"}
    for _ in range(levels - 1):
        value = {"type": "object", "properties": {"p": value}}
    return value


@pytest.mark.parametrize("levels, status", [(15, 200), (120, 200), (140, 400)])
def test_deeply_nested_tool_schemas(daemon, mock, levels, status):
    tools = [{"type": "function", "function": {"name": "f", "parameters": nested(levels)}}]
    r = hc.chat(daemon.socket_path, chat_body("openai/gpt-test", tools=tools))
    assert r.status == status, r
    if status == 200:
        [req] = mock.wait_for_requests(1, "openai")
        assert req.json()["tools"] == tools  # passed on whole
    else:
        assert "nesting too deep" in r.json()["error"]["message"]
        assert len(mock.requests) == 0


# -- provider headers -------------------------------------------------------------------------

PASSED = [("Retry-After", "7"), ("retry-after-ms", "6500"),
          ("x-ratelimit-remaining-requests", "0"), ("x-ratelimit-reset-tokens", "1m2s"),
          ("anthropic-ratelimit-requests-remaining", "0"), ("x-request-id", "req_123"),
          ("request-id", "req_456")]
NOT_PASSED = [("Set-Cookie", "s=1"), ("x-internal-host", "node-7"), ("Server", "mock")]
STREAM = (b'data: {"id":"c","object":"chat.completion.chunk","created":1,"model":"m",'
          b'"choices":[{"index":0,"delta":{"content":"hi"},"finish_reason":null}]}\n\n'
          b"data: [DONE]\n\n")


@pytest.mark.parametrize("row, reply, stream, status", [
    ("openai", Reply(status=429, body={"error": {"message": "slow down"}}), False, 429),
    ("openai", Reply(body=openai_chat_body("hi")), False, 200),
    ("openai", Reply(body=STREAM, content_type="text/event-stream"), True, 200),
    ("anthropic", Reply(status=429, body={"type": "error", "error": {
        "type": "rate_limit_error", "message": "slow down"}}), False, 429),
    ("anthropic", Reply(body=anthropic_chat_body("hi")), False, 200),
], ids=["openai-429", "openai-200", "openai-stream", "anthropic-429", "anthropic-200"])
def test_provider_headers_that_clients_act_on_are_passed(daemon, mock, row, reply, stream,
                                                         status):
    reply.headers = PASSED + NOT_PASSED
    mock.route_chat(row, reply)
    r = hc.chat(daemon.socket_path, chat_body(row, stream=stream))
    assert r.status == status, r
    for name, value in PASSED:
        assert r.header(name) == value, (name, r.headers)
    for name, _ in NOT_PASSED:
        assert r.header(name) is None, (name, r.headers)


# -- methods, HEAD, OPTIONS, HTTP/2 -----------------------------------------------------------

def test_head_answer_has_no_body(daemon, mock):
    raw = hc.raw_exchange(daemon.socket_path, b"HEAD /v1/models HTTP/1.1\r\nHost: x\r\n\r\n")
    head, body = head_and_body(raw)
    assert head.startswith(b"HTTP/1.1 405 ") and b"\r\nAllow: GET" in head, raw
    assert body == b""
    # http.client reads no body after a HEAD: nothing may be left over.
    r = hc.request(daemon.socket_path, "HEAD", "/v1/models")
    assert (r.status, r.body) == (405, b"")


@pytest.mark.parametrize("line, status, allow", [
    (b"OPTIONS * HTTP/1.1", 200, b"GET, POST"),
    (b"get /v1/models HTTP/1.1", 501, None),
    (b"post /v1/chat/completions HTTP/1.0", 501, None),
    (b"BREW /v1/models HTTP/1.1", 501, None),
    (b"TRACE /v1/models HTTP/1.1", 405, b"GET"),
    (b"TRACE /anything HTTP/1.1", 404, None),
    (b"PUT /v1/models/openai/gpt-test HTTP/1.1", 405, b"GET"),
])
def test_request_lines_get_an_http_answer(daemon, mock, line, status, allow):
    raw = hc.raw_exchange(daemon.socket_path, line + b"\r\nHost: x\r\n\r\n")
    head, body = head_and_body(raw)
    assert head.startswith(b"HTTP/1.1 %d " % status), raw[:300]
    assert b"\r\nConnection: close" in head
    if allow is not None:
        assert b"\r\nAllow: " + allow + b"\r\n" in head + b"\r\n", head
    if status == 200:
        assert body == b"" and b"\r\nContent-Length: 0" in head
    else:
        assert json.loads(body)["error"]["message"]
    assert len(mock.requests) == 0
    still_serving(daemon)


def test_http2_preface_is_told_to_use_http1(daemon):
    preface = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
    settings = b"\x00\x00\x00\x04\x00\x00\x00\x00\x00"
    raw = hc.raw_exchange(daemon.socket_path, preface + settings)
    frames = []
    while raw:
        length = struct.unpack(">I", b"\x00" + raw[:3])[0]
        kind, stream = raw[3], struct.unpack(">I", raw[5:9])[0]
        frames.append((kind, stream, raw[9:9 + length]))
        raw = raw[9 + length:]
    assert [(k, s) for k, s, _ in frames] == [(4, 0), (3, 1), (7, 0)], frames
    assert frames[1][2] == b"\x00\x00\x00\x0d"  # RST_STREAM: HTTP_1_1_REQUIRED
    assert frames[2][2][:8] == b"\x00\x00\x00\x01\x00\x00\x00\x0d"  # GOAWAY: the same
    still_serving(daemon)


def test_curl_with_http2_prior_knowledge_comes_back_over_http1(daemon):
    p = hc.curl(daemon.socket_path, "/v1/models?provider=zarnu", "--http2-prior-knowledge",
                timeout=20)
    assert p.returncode == 0, p.stderr
    assert json.loads(p.stdout)["data"][0]["id"] == "zarnu/zai-glm-4.6"


@pytest.mark.parametrize("data", [
    b"ABCDEFGH",                     # a letter-led frame length, no line
    b"Zz\x00\x01 garbage\r\n\r\n",   # not a method
    b"get /v1/models HTTP/2\r\n\r\n",  # not HTTP/1.x
], ids=["letters", "not-a-method", "not-http1"])
def test_other_first_bytes_are_closed_without_an_answer(daemon, data):
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(10)
        s.connect(daemon.socket_path)
        s.sendall(data)
        if not data.endswith(b"\r\n"):
            s.shutdown(socket.SHUT_WR)
        assert hc_read_all(s) == b""
    still_serving(daemon)


# -- targets, time-out header, one model ------------------------------------------------------

@pytest.mark.parametrize("target, status, row", [
    ("/v1/models?provider=gr%6Fq", 200, "groq"),
    ("/v1/%6Dodels?provider=groq", 200, "groq"),
    ("/v1/models?provider=%zz", 400, None),
    ("/v1/mod%2", 400, None),
])
def test_percent_encoded_targets_are_decoded(daemon, mock, target, status, row):
    r = hc.request(daemon.socket_path, "GET", target)
    assert r.status == status, r
    if row is not None:
        assert {m["owned_by"] for m in r.json()["data"]} == {row}


@pytest.mark.parametrize("value", ["", "   "])
def test_empty_timeout_header_is_refused(daemon, mock, value):
    raw = hc.raw_exchange(daemon.socket_path,
                          b"GET /v1/models HTTP/1.1\r\nX-Duvuzo-Timeout:%s\r\n\r\n" % value.encode())
    head, body = head_and_body(raw)
    assert head.startswith(b"HTTP/1.1 400 "), raw[:300]
    assert "X-Duvuzo-Timeout" in json.loads(body)["error"]["message"]
    assert len(mock.requests) == 0


@pytest.mark.parametrize("target, status, wanted", [
    ("/v1/models/groq/groq-model-a", 200, "groq/groq-model-a"),
    ("/v1/models/groq/groq/model-b", 200, "groq/groq/model-b"),   # a model name with a slash
    ("/v1/models/groq%2Fgroq-model-a", 200, "groq/groq-model-a"),  # the SDKs may encode it
    ("/v1/models/zarnu/zai-glm-4.6", 200, "zarnu/zai-glm-4.6"),  # the built-in list
    ("/v1/models/groq/no-such-model", 404, None),
    ("/v1/models/nobody/x", 404, None),
    ("/v1/models/groq", 404, None),
])
def test_one_model_by_id(daemon, mock, target, status, wanted):
    r = hc.request(daemon.socket_path, "GET", target)
    assert r.status == status, r
    if wanted is None:
        assert r.json()["error"]["code"] == "model_not_found"
        return
    owner = wanted.split("/")[0]
    assert r.json() == {"id": wanted, "object": "model", "created": 0, "owned_by": owner}


def test_one_model_keeps_the_provider_refusal(daemon, mock):
    mock.route_models("groq", Reply(status=401, body={"error": {"message": "bad key"}}))
    r = hc.request(daemon.socket_path, "GET", "/v1/models/groq/groq-model-a")
    assert r.status == 401 and r.json()["error"]["message"] == "bad key"
