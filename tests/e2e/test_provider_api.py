"""Each provider's own API at /PROVIDER/v1/ on the HTTP door: the served routes passed through
byte for byte both ways (whole answers and event streams), the headers forwarded and dropped,
the key rule (a stored key replaces the client's placeholder), the refusals that never reach a
provider, both listeners, and the audit line of each answer shape."""

import json
import os
import socket
import time

import pytest

from harness import client
from harness import http as hc
from harness.mock import Reply
from reliability_support import fd_census, rss_kib

pytestmark = pytest.mark.transfer

STORED_KEY = "sk-stored-9f3a"
PLACEHOLDER = "placeholder-not-a-key"
LINE_START = b'{ "timestamp": "'


def sse(*events):
    """An event stream: each event (type or None, JSON data) as its lines and a blank line."""
    return b"".join((f"event: {kind}\n" if kind is not None else "").encode() +
                    f"data: {json.dumps(data)}\n\n".encode() for kind, data in events)


CHAT_STREAM = sse(
    (None, {"object": "chat.completion.chunk", "choices": [{"index": 0,
                                                            "delta": {"content": "Hel"}}]}),
    (None, {"object": "chat.completion.chunk", "choices": [{"index": 0,
                                                            "delta": {"content": "lo"}}]}),
    (None, {"object": "chat.completion.chunk", "choices": [],
            "usage": {"prompt_tokens": 21, "completion_tokens": 2}})) + b"data: [DONE]\n\n"

MESSAGES_STREAM = sse(
    ("message_start", {"type": "message_start", "message": {
        "id": "msg_1", "type": "message", "role": "assistant", "content": [],
        "usage": {"input_tokens": 31, "output_tokens": 1}}}),
    ("content_block_start", {"type": "content_block_start", "index": 0,
                             "content_block": {"type": "text", "text": ""}}),
    ("content_block_delta", {"type": "content_block_delta", "index": 0,
                             "delta": {"type": "text_delta", "text": "Bon"}}),
    ("ping", {"type": "ping"}),
    ("content_block_delta", {"type": "content_block_delta", "index": 0,
                             "delta": {"type": "text_delta", "text": "jour"}}),
    ("content_block_stop", {"type": "content_block_stop", "index": 0}),
    ("message_delta", {"type": "message_delta", "delta": {"stop_reason": "end_turn"},
                       "usage": {"output_tokens": 9}}),
    ("message_stop", {"type": "message_stop"}))

RESPONSES_STREAM = sse(
    ("response.created", {"type": "response.created", "response": {"id": "resp_1"}}),
    ("response.output_text.delta", {"type": "response.output_text.delta", "delta": "Hi "}),
    ("response.output_text.delta", {"type": "response.output_text.delta", "delta": "there"}),
    ("response.completed", {"type": "response.completed", "response": {
        "id": "resp_1", "usage": {"input_tokens": 41, "output_tokens": 3}}}))

# A body as a tool writes it: member order, blanks and escapes that a JSON rewrite would change.
ODD_BODY = b'{ "model" :"m-1",  "input":"caf\\u00e9 \xc3\xa9", "n":1.50, "z":null }'


def request(d, method, path, body=None, headers=None):
    return hc.request(d.socket_path, method, path, body, headers or {})


def raw_request(d, method, path, body=b"", headers=()):
    """Sends one request as these bytes and returns (head, body) of the whole response."""
    lines = [f"{method} {path} HTTP/1.1", "Host: localhost", *headers]
    if body or method == "POST":
        lines.append(f"Content-Length: {len(body)}")
    data = ("\r\n".join(lines) + "\r\n\r\n").encode() + body
    head, _, rest = hc.raw_exchange(d.socket_path, data).partition(b"\r\n\r\n")
    return head, rest


def head_header(head, name):
    for line in head.split(b"\r\n")[1:]:
        n, _, v = line.partition(b":")
        if n.strip().lower() == name.lower().encode():
            return v.strip().decode()
    return None


def store_key(home, provider, key):
    store = home / ".config/duvuzo/keys"
    store.mkdir(parents=True, mode=0o700, exist_ok=True)
    (store / provider).write_text(key + "\n")
    os.chmod(store / provider, 0o600)


# -- the routes, whole answers ----------------------------------------------------------------

@pytest.mark.parametrize("method, path, body, row, upstream, reply", [
    # Each row's API base: its chat URL without the final chat/completions (messages).
    ("POST", "/groq/v1/embeddings", ODD_BODY, "groq", "/openai/v1/embeddings",
     Reply(body=b'{"data":[{"embedding":[0.5]}],"usage":{"prompt_tokens":3}}')),
    ("POST", "/perplexity/v1/chat/completions", ODD_BODY, "perplexity", "/chat/completions",
     Reply(body=b'{"choices":[]}', content_type="application/json; charset=utf-8")),
    ("POST", "/openai/v1/completions", ODD_BODY, "openai", "/v1/completions",
     Reply(body=b'{"choices":[{"text":"x"}]}')),
    ("POST", "/openai/v1/responses", ODD_BODY, "openai", "/v1/responses",
     Reply(body=b'{"id":"resp_1","output_text":"ok"}')),
    ("POST", "/openai/v1/responses/resp_1/cancel", b"", "openai", "/v1/responses/resp_1/cancel",
     Reply(body=b'{"id":"resp_1","status":"cancelled"}')),
    ("DELETE", "/openai/v1/responses/resp_1", b"", "openai", "/v1/responses/resp_1",
     Reply(body=b'{"id":"resp_1","deleted":true}')),
    ("GET", "/openai/v1/responses/resp_1?include=x&stream=false", b"", "openai",
     "/v1/responses/resp_1?include=x&stream=false", Reply(body=b'{"id":"resp_1"}')),
    # Tools append ?beta=true; the query goes on unchanged.
    ("POST", "/anthropic/v1/messages?beta=true", ODD_BODY, "anthropic", "/v1/messages?beta=true",
     Reply(body=b'{"type":"message","content":[]}')),
    ("POST", "/anthropic/v1/messages/count_tokens", ODD_BODY, "anthropic",
     "/v1/messages/count_tokens", Reply(body=b'{"input_tokens":12}')),
    ("GET", "/openai/v1/models", b"", "openai", "/v1/models",
     Reply(body=b'{"object":"list","data":[]}')),
    # A model id that spans segments; an escaped '/' in it stays escaped.
    ("GET", "/together/v1/models/meta-llama/Llama%2F3", b"", "together",
     "/v1/models/meta-llama/Llama%2F3", Reply(body=b'{"id":"meta-llama/Llama/3"}')),
    ("GET", "/anthropic/v1/models/claude-x", b"", "anthropic", "/v1/models/claude-x",
     Reply(body=b'{"id":"claude-x"}')),
    # The local servers have the same routes.
    ("GET", "/mlx/v1/models", b"", "mlx", "/v1/models", Reply(body=b'{"data":[]}')),
    # A refusal of the provider comes back as it is, not in the daemon's error shape.
    ("POST", "/openai/v1/chat/completions", ODD_BODY, "openai", "/v1/chat/completions",
     Reply(status=429, body=b'{"error":"slow down"}', headers=[("Retry-After", "7")])),
    # Compression is the daemon's business: the client gets the decoded bytes.
    ("POST", "/x/v1/responses", ODD_BODY, "x", "/v1/responses",
     Reply(body=b'{"output_text":"' + b"z" * 4000 + b'"}', encoding="gzip")),
])
def test_routes_pass_through_byte_for_byte(daemon, mock, method, path, body, row, upstream,
                                           reply):
    mock.route(row, upstream, reply)
    typed = ["Content-Type: application/json"] if body else []
    head, answer = raw_request(daemon, method, path, body, typed)
    status = int(head.split(b" ")[1])
    assert (status, answer) == (reply.status, reply.body_bytes()), head
    assert head_header(head, "Content-Type") == reply.content_type
    assert head_header(head, "Content-Encoding") is None
    assert head_header(head, "Content-Length") == str(len(answer))
    for name, value in reply.headers:
        assert head_header(head, name) == value
    [req] = mock.wait_for_requests(1, row)
    assert (req.method, req.path) == (method, upstream)
    assert req.body == body
    if method != "POST":  # no body, and no type for none
        assert req.header("Content-Length") in (None, "0") and req.header("Content-Type") is None


# -- event streams ----------------------------------------------------------------------------

@pytest.mark.parametrize("row, path, upstream, stream", [
    ("openai", "/openai/v1/responses", "/v1/responses", RESPONSES_STREAM),
    ("anthropic", "/anthropic/v1/messages", "/v1/messages", MESSAGES_STREAM),
    ("mistral", "/mistral/v1/chat/completions", "/v1/chat/completions", CHAT_STREAM),
])
def test_event_streams_are_relayed_as_they_come(daemon, mock, row, path, upstream, stream):
    pieces = 7
    mock.route(row, upstream, Reply(body=stream, content_type="text/event-stream; charset=utf-8",
                                    headers=[("x-request-id", "req-42")],
                                    drip=(len(stream) // pieces + 1, 0.15)))
    body = json.dumps({"model": "m", "stream": True, "input": "hi"}).encode()
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(30)
    s.connect(daemon.socket_path)
    started = time.monotonic()
    s.sendall(b"POST %s HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
              b"Content-Length: %d\r\n\r\n%s" % (path.encode(), len(body), body))
    data = s.recv(65536)
    first_at = time.monotonic() - started
    while chunk := s.recv(65536):
        data += chunk
    total = time.monotonic() - started
    s.close()
    head, _, answer = data.partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 200 OK\r\n"), head
    assert head_header(head, "Content-Type") == "text/event-stream; charset=utf-8"
    assert head_header(head, "x-request-id") == "req-42"
    assert head_header(head, "Content-Length") is None
    assert answer == stream  # nothing added, nothing changed
    assert first_at < 0.6 < total, (first_at, total)
    [req] = mock.wait_for_requests(1, row)
    assert req.body == body


def test_a_cut_stream_just_ends(daemon, mock):
    """A stream that breaks off ends after its last whole event: no event in part, nothing
    added."""
    cut_at = len(RESPONSES_STREAM) - 20
    mock.route("openai", "/v1/responses", Reply(body=RESPONSES_STREAM,
                                                content_type="text/event-stream",
                                                stall_after=cut_at))
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(30)
        s.connect(daemon.socket_path)
        s.sendall(b"POST /openai/v1/responses HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}")
        data = s.recv(65536)
        mock.release_stalls()  # the provider closes the connection short of its length
        while chunk := s.recv(65536):
            data += chunk
    head, _, answer = data.partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 200 "), head
    whole_events = RESPONSES_STREAM[:RESPONSES_STREAM.rindex(b"\n\n", 0, cut_at) + 2]
    assert answer == whole_events


def test_a_hang_up_cancels_the_stream_and_is_recorded(start_daemon, mock):
    cut_at = MESSAGES_STREAM.index(b"event: ping")
    mock.route("anthropic", "/v1/messages", Reply(body=MESSAGES_STREAM,
                                                  content_type="text/event-stream",
                                                  stall_after=cut_at))
    d = start_daemon(flags=["-g"])
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(30)
    s.connect(d.socket_path)
    body = b'{"model":"claude-m","stream":true,"messages":[{"role":"user","content":"hi"}]}'
    s.sendall(b"POST /anthropic/v1/messages HTTP/1.1\r\nContent-Length: %d\r\n\r\n%s"
              % (len(body), body))
    got = b""
    while b"Bon" not in got:
        got += s.recv(65536)
    assert fd_census(d.proc.pid)["tcp"] == 1
    s.close()
    # The transfer ends at once: its provider connection is closed, not kept.
    client.wait_until(lambda: fd_census(d.proc.pid)["tcp"] == 0, timeout=10,
                      message="the provider connection closed")
    [record] = audit_records(d, 1)
    assert record["cancelled"] is True and record["stream"] is True
    assert record["response"] == "Bon" and record["route"] == "messages"
    assert record["usage"] == {"token_in": 31, "token_out": 1}  # message_start's counts


def test_a_slow_reader_pauses_the_transfer(start_daemon, mock, sanitized):
    """Beyond the backlog the transfer pauses: the daemon does not hold the answer for a
    client that reads nothing, and the stream comes through intact."""
    stream = sse(*[("response.output_text.delta",
                    {"type": "response.output_text.delta", "delta": f"w{i:06d} " * 8})
                   for i in range(50000)])
    mock.route("openai", "/v1/responses", Reply(body=stream, content_type="text/event-stream"))
    d = start_daemon()
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
    s.settimeout(60)
    s.connect(d.socket_path)
    before = rss_kib(d.proc.pid)
    s.sendall(b"POST /openai/v1/responses HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}")
    time.sleep(2)  # reads nothing
    held = rss_kib(d.proc.pid) - before
    data = b""
    while chunk := s.recv(65536):
        data += chunk
    s.close()
    assert data.partition(b"\r\n\r\n")[2] == stream
    if not sanitized:  # the sanitizers keep freed memory in quarantine on purpose
        assert held < 4096, f"the daemon held {held} KiB of a {len(stream) >> 10} KiB stream"


# -- headers and keys -------------------------------------------------------------------------

def test_end_to_end_headers_go_on_and_the_others_stay(daemon, mock):
    forwarded = [("anthropic-version", "2023-06-01"), ("anthropic-beta", "tools-2025,x"),
                 ("OpenAI-Beta", "responses=v1"), ("Idempotency-Key", "idem-1"),
                 ("X-Stainless-Lang", "python"), ("User-Agent", "agent/1.0"),
                 ("Accept", "application/json")]
    dropped = [("Cookie", "session=1"), ("Origin", "https://example.test"),
               ("X-Duvuzo-Timeout", "30"), ("Connection", "close, X-Hop"), ("X-Hop", "1"),
               ("Keep-Alive", "timeout=5"), ("Proxy-Authorization", "Basic eDp5")]
    head, _ = raw_request(daemon, "POST", "/anthropic/v1/messages", b"{}",
                          [f"{k}: {v}" for k, v in forwarded + dropped] +
                          ["x-api-key: sk-client-1", "Accept-Encoding: identity"])
    assert head.startswith(b"HTTP/1.1 200 "), head
    [req] = mock.wait_for_requests(1, "anthropic")
    for name, value in forwarded:
        assert req.header_all(name) == [value], name
    for name, _ in dropped:
        if name != "Connection":
            assert req.header(name) is None, name
    assert req.header("Host") == "api.anthropic.com"
    assert req.header("Accept-Encoding") != "identity"  # libcurl's own, which it decodes
    assert req.header("x-api-key") == "sk-client-1"
    assert req.header("Content-Type") == "application/json"  # none given: JSON


@pytest.mark.parametrize("row, stored, sent, expected", [
    # A stored key replaces a tool's placeholder, in the row's header style.
    ("openai", True, [f"Authorization: Bearer {PLACEHOLDER}"],
     [("authorization", f"Bearer {STORED_KEY}")]),
    ("openai", True, [f"x-api-key: {PLACEHOLDER}"], [("authorization", f"Bearer {STORED_KEY}")]),
    ("anthropic", True, [f"x-api-key: {PLACEHOLDER}"], [("x-api-key", STORED_KEY)]),
    ("anthropic", True, [f"Authorization: Bearer {PLACEHOLDER}"], [("x-api-key", STORED_KEY)]),
    # Without a stored key the client's goes on: to anthropic in the header it used.
    ("anthropic", False, ["Authorization: Bearer oauth-token"],
     [("authorization", "Bearer oauth-token")]),
    ("anthropic", False, ["x-api-key: sk-ant-c"], [("x-api-key", "sk-ant-c")]),
    ("groq", False, ["x-api-key: sk-groq-c"], [("authorization", "Bearer sk-groq-c")]),
    ("groq", False, [], []),
])
def test_the_key_rule(start_daemon, make_home, mock, row, stored, sent, expected):
    home = make_home()
    if stored:
        store_key(home, row, STORED_KEY)
    d = start_daemon(home=home)
    head, _ = raw_request(d, "GET", f"/{row}/v1/models", b"", sent)
    assert head.startswith(b"HTTP/1.1 200 "), head
    [req] = mock.wait_for_requests(1, row)
    keys = [(k.lower(), v) for k, v in req.headers if k.lower() in ("authorization", "x-api-key")]
    assert keys == expected
    assert PLACEHOLDER.encode() not in d.stderr


# -- refusals ---------------------------------------------------------------------------------

@pytest.mark.parametrize("method, path, status, allow", [
    ("POST", "/openai/v1/files", 404, None),  # not served: a key is no key to files
    ("GET", "/openai/v1/organization/users", 404, None),
    ("POST", "/anthropic/v1/chat/completions", 404, None),
    ("POST", "/zarnu/v1/chat/completions", 404, None),  # the own service has no such API
    ("POST", "/openai/v1", 404, None),
    ("GET", "/openai/v1/responses", 405, "POST"),
    ("PUT", "/openai/v1/models", 405, "GET"),
    ("DELETE", "/anthropic/v1/messages", 405, "POST"),
    ("POST", "/openai/v1/../v1/files", 400, None),
    ("GET", "/openai/v1/models/%2e%2e/files", 400, None),
    ("GET", "/openai/v1/models/a%2F..%2Ffiles", 400, None),
    ("POST", "/openai/v1//chat/completions", 400, None),
])
def test_refusals_are_answered_and_never_forwarded(daemon, mock, method, path, status, allow):
    head, body = raw_request(daemon, method, path, b"{}", [f"Authorization: Bearer {PLACEHOLDER}"])
    assert head.startswith(b"HTTP/1.1 %d " % status), head
    assert head_header(head, "Allow") == allow
    error = json.loads(body)["error"]
    assert error["type"] == "invalid_request_error" and error["message"]
    time.sleep(0.2)
    assert mock.requests == []


def test_the_tcp_listener_serves_the_routes(start_daemon, mock):
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    start_daemon(flags=["-d", "--listen", f"127.0.0.1:{port}"])
    mock.route("openai", "/v1/responses", Reply(body=RESPONSES_STREAM,
                                                content_type="text/event-stream"))
    with socket.create_connection(("127.0.0.1", port), timeout=20) as s:
        s.sendall(b"POST /openai/v1/responses HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                  b"Content-Length: 2\r\n\r\n{}")
        data = b""
        while chunk := s.recv(65536):
            data += chunk
    assert data.partition(b"\r\n\r\n")[2] == RESPONSES_STREAM
    with socket.create_connection(("127.0.0.1", port), timeout=20) as s:
        s.sendall(b"POST /openai/v1/files HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                  b"Content-Length: 2\r\n\r\n{}")
        assert s.recv(65536).startswith(b"HTTP/1.1 404 ")
    assert len(mock.requests) == 1


# -- audit ------------------------------------------------------------------------------------

def audit_records(d, count):
    lines = client.wait_until(
        lambda: (found := [json.loads(line) for line in d.stderr.split(b"\n")
                           if line.startswith(LINE_START)]) and len(found) >= count and found,
        message=f"{count} audit line(s)")
    return lines


def test_audit_lines_read_each_answer_shape(start_daemon, mock):
    d = start_daemon(flags=("-g",))
    mock.route("openai", "/v1/chat/completions", Reply(body={
        "choices": [{"message": {"content": "chat answer"}}],
        "usage": {"prompt_tokens": 5, "completion_tokens": 2}}))
    mock.route("openai", "/v1/responses", Reply(body=RESPONSES_STREAM,
                                                content_type="text/event-stream"))
    mock.route("anthropic", "/v1/messages", Reply(body=MESSAGES_STREAM,
                                                  content_type="text/event-stream"))
    mock.route("anthropic", "/v1/messages/count_tokens", Reply(body={"input_tokens": 3}))
    mock.route("groq", "/openai/v1/embeddings", Reply(body={
        "data": [{"embedding": [0.1]}], "usage": {"prompt_tokens": 6, "total_tokens": 6}}))
    calls = [
        ("/openai/v1/chat/completions",
         {"model": "gpt-x", "messages": [{"role": "user", "content": "question"}]}),
        ("/openai/v1/responses", {"model": "gpt-r", "stream": True, "instructions": "be brief",
                                  "input": "what?"}),
        ("/anthropic/v1/messages", {"model": "claude-m", "stream": True, "max_tokens": 9,
                                    "messages": [{"role": "user", "content": "salut"}]}),
        ("/groq/v1/embeddings", {"model": "emb-1", "input": "embed me"}),
        # Neither count_tokens nor a GET is audited.
        ("/anthropic/v1/messages/count_tokens", {"model": "claude-m", "messages": []}),
    ]
    for path, body in calls:
        head, _ = raw_request(d, "POST", path, json.dumps(body).encode())
        assert head.startswith(b"HTTP/1.1 200 "), head
    assert request(d, "GET", "/openai/v1/models").status == 200
    records = audit_records(d, 4)
    time.sleep(0.3)
    records = audit_records(d, 4)
    assert len(records) == 4, records
    got = {r["route"]: r for r in records}
    assert set(got) == {"chat/completions", "responses", "messages", "embeddings"}
    want = {
        "chat/completions": ("openai", "gpt-x", "question", "chat answer", 5, 2, False),
        "responses": ("openai", "gpt-r", "be brief\nwhat?", "Hi there", 41, 3, True),
        "messages": ("anthropic", "claude-m", "salut", "Bonjour", 31, 9, True),
        "embeddings": ("groq", "emb-1", None, None, 6, 0, False),
    }
    for route, (provider, model, prompt, response, tin, tout, stream) in want.items():
        r = got[route]
        assert (r["provider"], r["model"], r.get("prompt"), r.get("response")) == (
            provider, model, prompt, response), r
        assert r["usage"] == {"token_in": tin, "token_out": tout}, r
        assert r["status_code"] == 200 and r["door"] == "http"
        assert r.get("stream", False) is stream
    # The route member comes right after "door", and only on these lines.
    line = next(line for line in d.stderr.split(b"\n") if b'"route": "responses"' in line)
    assert b'"door": "http", "route": "responses"' in line
