"""Anthropic's Messages API on the HTTP door, for every row: the anthropic row gets the
client's request with only the model rewritten and answers as it is, byte for byte, streamed
or not; an OpenAI-compatible row gets chat completions and its answers come back as Messages
answers and events, tool calls both ways; errors in Anthropic's shape; the key rule (a stored
key wins over the client's placeholder); and the audit line."""

import http.client
import json
import os
import socket

import pytest

from harness import client
from harness import http as hc
from harness.mock import Reply, json_bytes

pytestmark = pytest.mark.transfer

QUESTION = {"role": "user", "content": "Weather in Paris?"}
TOOLS = [{"name": "get_weather", "description": "The weather in a city.",
          "input_schema": {"type": "object", "properties": {"city": {"type": "string"}},
                           "required": ["city"]}}]
OPENAI_TOOLS = [{"type": "function", "function": {
    "name": "get_weather", "description": "The weather in a city.",
    "parameters": TOOLS[0]["input_schema"]}}]


def messages_body(model, **members):
    return {"model": model, "max_tokens": 300, "messages": [QUESTION], **members}


def post(path, body, headers=None, url="/v1/messages"):
    """POST `body` (a JSON value, or bytes as they are) to the door; the whole response."""
    hdrs = {"Content-Type": "application/json", **(headers or {})}
    return hc.request(path, "POST", url, body, hdrs)


def post_raw(path, body, headers=b"", url=b"/v1/messages"):
    """The same over a plain socket, for streams: the head and the body bytes as they came."""
    data = json.dumps(body).encode()
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(30)
        s.connect(str(path))
        s.sendall(b"POST " + url + b" HTTP/1.1\r\nHost: localhost\r\n" + headers +
                  b"Content-Type: application/json\r\nContent-Length: %d\r\n\r\n" % len(data) +
                  data)
        raw = b"".join(iter(lambda: s.recv(65536), b""))
    head, _, rest = raw.partition(b"\r\n\r\n")
    return head, rest


def events_of(body):
    """The (event, data) pairs of a Messages event stream; every event names its type twice."""
    out = []
    for block in body.split(b"\n\n"):
        if not block:
            continue
        kind, data = block.split(b"\n")
        assert kind.startswith(b"event: ") and data.startswith(b"data: "), block
        value = json.loads(data[6:])
        assert value["type"] == kind[7:].decode()
        out.append(value)
    return out


def anthropic_error(r, status, kind):
    assert (r.status, r.header("Content-Type")) == (status, "application/json"), r
    body = r.json()
    assert body["type"] == "error" and body["error"]["type"] == kind, body
    return body["error"]["message"]


def audit_records(stderr):
    return [json.loads(line) for line in stderr.split(b"\n") if line.startswith(b'{ "timestamp"')]


def put_key(home, provider, key):
    store = home / ".config" / "duvuzo" / "keys"
    store.mkdir(parents=True, mode=0o700, exist_ok=True)
    (store / provider).write_text(key + "\n")
    os.chmod(store / provider, 0o600)


# -- the anthropic row: passed through ------------------------------------------------------

def ev(kind, obj):
    return f"event: {kind}\ndata: {json.dumps(obj)}\n\n".encode()


# Anthropic's own stream, thinking block and pings included: it must arrive unchanged.
ANTHROPIC_STREAM = b"".join([
    ev("message_start", {"type": "message_start", "message": {
        "id": "msg_S", "type": "message", "role": "assistant", "model": "claude-test",
        "content": [], "stop_reason": None, "stop_sequence": None,
        "usage": {"input_tokens": 21, "cache_read_input_tokens": 400, "output_tokens": 1}}}),
    ev("content_block_start", {"type": "content_block_start", "index": 0,
                               "content_block": {"type": "thinking", "thinking": ""}}),
    ev("content_block_delta", {"type": "content_block_delta", "index": 0, "delta": {
        "type": "signature_delta", "signature": "c2lnbmF0dXJl"}}),
    ev("content_block_stop", {"type": "content_block_stop", "index": 0}),
    b"event: ping\r\ndata: {\"type\": \"ping\"}\r\n\r\n",
    ev("content_block_start", {"type": "content_block_start", "index": 1,
                               "content_block": {"type": "text", "text": ""}}),
    ev("content_block_delta", {"type": "content_block_delta", "index": 1,
                               "delta": {"type": "text_delta", "text": "Sunny, "}}),
    ev("message_delta", {"type": "message_delta", "delta": {"stop_reason": None},
                         "usage": {"output_tokens": 4}}),
    ev("content_block_delta", {"type": "content_block_delta", "index": 1,
                               "delta": {"type": "text_delta", "text": "22 °C."}}),
    ev("content_block_stop", {"type": "content_block_stop", "index": 1}),
    ev("message_delta", {"type": "message_delta", "delta": {"stop_reason": "end_turn"},
                         "usage": {"output_tokens": 9}}),
    ev("message_stop", {"type": "message_stop"}),
])
ANTHROPIC_ANSWER = json_bytes({
    "id": "msg_A", "type": "message", "role": "assistant", "model": "claude-test",
    "content": [{"type": "text", "text": "Sunny."}], "stop_reason": "end_turn",
    "stop_sequence": None, "usage": {"input_tokens": 30, "output_tokens": 4}})
PASSED_HEADERS = [("request-id", "req_011"), ("anthropic-ratelimit-requests-remaining", "49")]


@pytest.mark.parametrize("status, answer", [
    (200, ANTHROPIC_ANSWER),
    (529, b'{"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}}'),
])
def test_anthropic_row_is_passed_through(start_daemon, mock, status, answer):
    mock.route_chat("anthropic", Reply(status=status, body=answer, headers=PASSED_HEADERS,
                                       content_type="application/json; charset=utf-8"))
    d = start_daemon()
    body = messages_body("anthropic/claude-test", system=[{"type": "text", "text": "Be brief.",
                                                          "cache_control": {"type": "ephemeral"}}],
                         thinking={"type": "enabled", "budget_tokens": 1024}, tools=TOOLS)
    r = post(d.socket_path, body, url="/v1/messages?beta=true", headers={
        "anthropic-version": "2023-06-01", "anthropic-beta": "interleaved-thinking-2025-05-14",
        "x-api-key": "sk-ant-client"})
    assert (r.status, r.body) == (status, answer)
    assert r.header("Content-Type") == "application/json; charset=utf-8"
    assert [(k, r.header(k)) for k, _ in PASSED_HEADERS] == PASSED_HEADERS
    [req] = mock.wait_for_requests(1, "anthropic")
    assert req.path == "/v1/messages"  # the query is not the provider's
    assert req.json() == dict(body, model="claude-test")  # only the model rewritten
    assert list(req.json()) == list(body)  # in place
    assert req.header("anthropic-version") == "2023-06-01"
    assert req.header("anthropic-beta") == "interleaved-thinking-2025-05-14"
    assert req.header("x-api-key") == "sk-ant-client"
    assert req.header("Authorization") is None


def test_anthropic_stream_is_relayed_byte_for_byte(start_daemon, mock):
    mock.route_chat("anthropic", Reply(body=ANTHROPIC_STREAM, headers=PASSED_HEADERS,
                                       content_type="text/event-stream; charset=utf-8",
                                       drip=(97, 0.01)))
    d = start_daemon(flags=["-g"])
    head, body = post_raw(d.socket_path, messages_body("anthropic", stream=True))
    assert head.startswith(b"HTTP/1.1 200 OK\r\n"), head
    assert b"\r\nContent-Type: text/event-stream; charset=utf-8\r\n" in head
    assert b"\r\nrequest-id: req_011\r\n" in head
    assert body == ANTHROPIC_STREAM
    [req] = mock.wait_for_requests(1, "anthropic")
    assert req.json()["model"] == "claude-opus-4-5-20251101"  # the row's default
    assert req.json()["stream"] is True
    # Without a version from the client, the one the daemon always sends.
    assert req.header("anthropic-version") == "2023-06-01"
    assert req.header("anthropic-beta") is None
    client.wait_until(lambda: audit_records(d.stderr), message="the audit line")
    [rec] = audit_records(d.stderr)
    assert (rec["provider"], rec["model"], rec["door"]) == (
        "anthropic", "claude-opus-4-5-20251101", "http")
    assert rec["prompt"] == QUESTION["content"]
    assert rec["response"] == "Sunny, 22 °C."
    # Input from message_start (cache reads apart), output from the last message_delta.
    assert rec["usage"] == {"token_in": 21, "token_out": 9}
    assert rec["stream"] is True and rec["status_code"] == 200 and "cancelled" not in rec


def test_anthropic_stream_cut_short_gets_nothing_added(daemon, mock):
    cut = ANTHROPIC_STREAM.index(b"event: content_block_stop\ndata: {\"type\": "
                                 b"\"content_block_stop\", \"index\": 1}")
    mock.route_chat("anthropic", Reply(body=ANTHROPIC_STREAM, content_type="text/event-stream",
                                       stall_after=cut + 10))
    mock.release_stalls()  # the reply closes once its bytes are out: the transfer fails
    head, body = post_raw(daemon.socket_path, messages_body("anthropic", stream=True))
    assert head.startswith(b"HTTP/1.1 200 "), head
    assert body == ANTHROPIC_STREAM[:cut]  # whole events only, as they came


def test_count_tokens_is_the_anthropic_rows_only(daemon, mock):
    mock.route("anthropic", "/v1/messages/count_tokens", Reply(body=b'{"input_tokens":14}'))
    body = messages_body("anthropic/claude-test")
    r = post(daemon.socket_path, body, url="/v1/messages/count_tokens?beta=true",
             headers={"anthropic-beta": "token-counting-2024-11-01", "x-api-key": "sk-c"})
    assert (r.status, r.body) == (200, b'{"input_tokens":14}')
    [req] = mock.wait_for_requests(1, "anthropic")
    assert req.path == "/v1/messages/count_tokens"
    assert req.json() == dict(body, model="claude-test")
    assert req.header("anthropic-beta") == "token-counting-2024-11-01"

    r = post(daemon.socket_path, messages_body("groq/kimi"), url="/v1/messages/count_tokens")
    assert "anthropic" in anthropic_error(r, 404, "not_found_error")
    assert mock.requests_for("groq") == []


# -- OpenAI-compatible rows: translated ----------------------------------------------------

def completion(message, finish, usage=(40, 12)):
    return {"id": "chatcmpl-7", "object": "chat.completion", "model": "llama-test",
            "choices": [{"index": 0, "message": message, "finish_reason": finish}],
            "usage": {"prompt_tokens": usage[0], "completion_tokens": usage[1],
                      "total_tokens": sum(usage)}}


def chunk(delta, finish=None):
    return {"id": "chatcmpl-7", "object": "chat.completion.chunk", "model": "llama-test",
            "choices": [{"index": 0, "delta": delta, "finish_reason": finish}]}


def sse(*chunks, usage=(40, 12)):
    out = [f"data: {json.dumps(c)}\n\n" for c in chunks]
    out.append("data: " + json.dumps({"id": "chatcmpl-7", "choices": [], "usage": {
        "prompt_tokens": usage[0], "completion_tokens": usage[1]}}) + "\n\n")
    return ("".join(out) + "data: [DONE]\n\n").encode()


TOOL_CALL = {"id": "call_P", "type": "function",
             "function": {"name": "get_weather", "arguments": '{"city": "Paris"}'}}


def openai_reply(turn, stream):
    """The provider's answer: a tool call after some text (turn 1), then text (turn 2)."""
    if not stream:
        if turn == 1:
            return Reply(body=completion({"role": "assistant", "content": "Let me check.",
                                          "tool_calls": [TOOL_CALL]}, "tool_calls"))
        return Reply(body=completion({"role": "assistant", "content": "Sunny."}, "stop"))
    if turn == 1:
        args = TOOL_CALL["function"]["arguments"]
        pieces = [args[i:i + 4] for i in range(0, len(args), 4)]
        # The id and name come first; the arguments follow in pieces.
        return Reply(content_type="text/event-stream", body=sse(
            chunk({"role": "assistant", "content": ""}),
            chunk({"content": "Let me check."}),
            chunk({"tool_calls": [{"index": 0, "id": "call_P", "type": "function",
                                   "function": {"name": "get_weather", "arguments": ""}}]}),
            *[chunk({"tool_calls": [{"index": 0, "function": {"arguments": p}}]})
              for p in pieces],
            chunk({}, "tool_calls")))
    return Reply(content_type="text/event-stream",
                 body=sse(chunk({"role": "assistant", "content": ""}),
                          chunk({"content": "Sun"}), chunk({"content": "ny."}),
                          chunk({}, "stop")))


def streamed_message(path, body):
    """The Messages answer a client builds from the events of a stream, and the events."""
    head, raw = post_raw(path, dict(body, stream=True))
    assert head.startswith(b"HTTP/1.1 200 ") and b"text/event-stream" in head, head
    events = events_of(raw)
    kinds = [e["type"] for e in events]
    assert kinds[0] == "message_start" and kinds[-2:] == ["message_delta", "message_stop"]
    message = dict(events[0]["message"])
    assert message["content"] == [] and message["stop_reason"] is None
    blocks = []
    for e in events[1:-2]:
        if e["type"] == "content_block_start":
            assert e["index"] == len(blocks)
            blocks.append(dict(e["content_block"], partial=""))
        elif e["type"] == "content_block_delta":
            block, delta = blocks[e["index"]], e["delta"]
            if delta["type"] == "text_delta":
                block["text"] += delta["text"]
            else:
                assert delta["type"] == "input_json_delta"
                block["partial"] += delta["partial_json"]
    for block in blocks:
        partial = block.pop("partial")
        if block["type"] == "tool_use":
            assert block["input"] == {}
            block["input"] = json.loads(partial) if partial else {}
    message["content"] = blocks
    message["stop_reason"] = events[-2]["delta"]["stop_reason"]
    message["usage"] = events[-2]["usage"]
    return message, events


def answer_of(path, body, stream):
    if stream:
        return streamed_message(path, body)[0]
    r = post(path, body)
    assert (r.status, r.header("Content-Type")) == (200, "application/json"), r
    return r.json()


@pytest.mark.parametrize("stream", [False, True], ids=["whole", "streamed"])
def test_tool_round_trip_on_an_openai_row(daemon, mock, stream):
    mock.route_chat("openrouter", openai_reply(1, stream), openai_reply(2, stream))
    first = messages_body("openrouter/deepseek/deepseek-chat", tools=TOOLS,
                          tool_choice={"type": "auto"}, system="Be brief.",
                          metadata={"user_id": "u-1"})
    answer = answer_of(daemon.socket_path, first, stream)
    assert answer["type"] == "message" and answer["role"] == "assistant"
    assert answer["model"] == "llama-test" and answer["id"] == "chatcmpl-7"
    assert answer["content"] == [
        {"type": "text", "text": "Let me check."},
        {"type": "tool_use", "id": "call_P", "name": "get_weather", "input": {"city": "Paris"}}]
    assert answer["stop_reason"] == "tool_use"
    assert answer["usage"] == {"input_tokens": 40, "output_tokens": 12}

    second = dict(first, messages=[QUESTION, {"role": "assistant", "content": answer["content"]},
                                   {"role": "user", "content": [{
                                       "type": "tool_result", "tool_use_id": "call_P",
                                       "content": [{"type": "text", "text": "22 °C"}]}]}])
    answer = answer_of(daemon.socket_path, second, stream)
    assert answer["content"] == [{"type": "text", "text": "Sunny."}]
    assert answer["stop_reason"] == "end_turn"

    turn1, turn2 = [r.json() for r in mock.wait_for_requests(2, "openrouter")]
    expected = {"model": "deepseek/deepseek-chat",
                "messages": [{"role": "system", "content": "Be brief."},
                             {"role": "user", "content": QUESTION["content"]}],
                "max_tokens": 300, "user": "u-1", "tools": OPENAI_TOOLS, "tool_choice": "auto"}
    if stream:
        expected.update(stream=True, stream_options={"include_usage": True})
    assert turn1 == expected
    assert turn2 == dict(expected, messages=expected["messages"] + [
        {"role": "assistant", "content": "Let me check.", "tool_calls": [
            dict(TOOL_CALL, function={"name": "get_weather", "arguments": '{"city":"Paris"}'})]},
        {"role": "tool", "tool_call_id": "call_P", "content": "22 °C"}])


def test_streamed_tool_call_events_in_anthropics_order(daemon, mock):
    """The first chunk is a tool call: message_start still comes first, then the tool_use
    block with an empty input, its argument pieces, and the closing events."""
    mock.route_chat("ollama", Reply(content_type="text/event-stream", body=sse(
        chunk({"tool_calls": [{"index": 0, "id": "call_1", "type": "function",
                               "function": {"name": "get_weather", "arguments": ""}}]}),
        chunk({"tool_calls": [{"index": 0, "function": {"arguments": '{"city":'}}]}),
        chunk({"tool_calls": [{"index": 0, "function": {"arguments": '"Oslo"}'}}]}),
        chunk({}, "tool_calls"), usage=(8, 5))))
    _, events = streamed_message(daemon.socket_path, messages_body("ollama/qwen", tools=TOOLS))
    assert [(e["type"], e.get("index")) for e in events] == [
        ("message_start", None), ("content_block_start", 0), ("content_block_delta", 0),
        ("content_block_delta", 0), ("content_block_stop", 0), ("message_delta", None),
        ("message_stop", None)]
    assert events[1]["content_block"] == {"type": "tool_use", "id": "call_1",
                                          "name": "get_weather", "input": {}}
    assert [e["delta"]["partial_json"] for e in events[2:4]] == ['{"city":', '"Oslo"}']
    assert events[5]["delta"]["stop_reason"] == "tool_use"
    assert events[5]["usage"] == {"input_tokens": 8, "output_tokens": 5}


def test_stream_broken_off_ends_with_an_error_event(daemon, mock):
    stream = sse(chunk({"content": "Sun"}), chunk({"content": "ny."}), chunk({}, "stop"))
    mock.route_chat("groq", Reply(content_type="text/event-stream", body=stream,
                                  stall_after=stream.index(b"data: ", 10)))
    mock.release_stalls()  # the reply closes once its bytes are out: the transfer fails
    head, raw = post_raw(daemon.socket_path, messages_body("groq", stream=True))
    assert head.startswith(b"HTTP/1.1 200 "), head
    events = events_of(raw)
    assert [e["type"] for e in events] == ["message_start", "content_block_start",
                                           "content_block_delta", "error"]
    assert events[-1]["error"]["type"] == "api_error" and events[-1]["error"]["message"]


def test_openai_rows_audit_line_has_the_providers_counts(start_daemon, mock):
    mock.route_chat("mistral", Reply(content_type="text/event-stream", body=sse(
        chunk({"content": "Sun"}), chunk({"content": "ny."}), chunk({}, "stop"), usage=(17, 3))),
        Reply(body=completion({"role": "assistant", "content": "Rainy."}, "stop", (19, 2))))
    d = start_daemon(flags=["-g"])
    streamed_message(d.socket_path, messages_body("mistral/small"))
    answer_of(d.socket_path, messages_body("mistral/small"), False)
    client.wait_until(lambda: len(audit_records(d.stderr)) == 2, message="two audit lines")
    recs = audit_records(d.stderr)
    assert [(r["provider"], r["model"], r["door"], r["stream"] if "stream" in r else False,
             r["response"], r["usage"]) for r in recs] == [
        ("mistral", "small", "http", True, "Sunny.", {"token_in": 17, "token_out": 3}),
        ("mistral", "small", "http", False, "Rainy.", {"token_in": 19, "token_out": 2})]
    assert all(r["prompt"] == QUESTION["content"] for r in recs)
    assert all(r["route"] == "messages" for r in recs)


# -- errors ---------------------------------------------------------------------------------

def test_provider_error_is_translated_into_anthropics_shape(daemon, mock):
    mock.route_chat("openai", Reply(status=401, body={"error": {
        "message": "Incorrect API key provided", "type": "invalid_request_error",
        "code": "invalid_api_key"}}, headers=[("x-request-id", "req_9")]))
    r = post(daemon.socket_path, messages_body("openai/gpt-test"))
    assert anthropic_error(r, 401, "authentication_error") == "Incorrect API key provided"
    assert r.header("x-request-id") == "req_9"


@pytest.mark.parametrize("body, status, kind", [
    (b'{"model": "openai", "messages": [', 400, "invalid_request_error"),
    (json_bytes({"messages": [QUESTION]}), 400, "invalid_request_error"),
    (json_bytes(messages_body("nobody/model")), 404, "not_found_error"),
    (json_bytes(messages_body("zarnu")), 404, "not_found_error"),
    (json_bytes(messages_body("openai", messages=[{"role": "user", "content": [
        {"type": "image", "source": {"type": "file", "file_id": "f"}}]}])),
     400, "invalid_request_error"),
], ids=["bad JSON", "no model", "unknown provider", "own service", "untranslatable"])
def test_daemons_own_errors(daemon, mock, body, status, kind):
    r = post(daemon.socket_path, body)
    assert anthropic_error(r, status, kind)
    assert mock.requests == []


def test_unreachable_provider_is_a_502_in_anthropics_shape(daemon, mock):
    mock.stop_port(11434)
    try:
        r = post(daemon.socket_path, messages_body("ollama"))
    finally:
        mock.start_port(11434)
    assert anthropic_error(r, 502, "api_error")


def test_a_wrong_method_gets_405_in_anthropics_shape(daemon, mock):
    r = hc.request(daemon.socket_path, "GET", "/v1/messages")
    assert anthropic_error(r, 405, "invalid_request_error")
    assert r.header("Allow") == "POST"


# -- keys -----------------------------------------------------------------------------------

@pytest.mark.parametrize("row, client_header, stored, sent", [
    # A stored key replaces the client's placeholder, in the row's own header.
    ("anthropic", ("x-api-key", "placeholder"), "sk-ant-stored",
     [("x-api-key", "sk-ant-stored")]),
    ("anthropic", ("Authorization", "Bearer placeholder"), "sk-ant-stored",
     [("x-api-key", "sk-ant-stored")]),
    ("together", ("x-api-key", "placeholder"), "sk-tg-stored",
     [("authorization", "Bearer sk-tg-stored")]),
    # Without one, the client's key: to anthropic in the header it came in, to the others as
    # Bearer.
    ("anthropic", ("x-api-key", "sk-ant-client"), None, [("x-api-key", "sk-ant-client")]),
    ("anthropic", ("Authorization", "Bearer oauth-token"), None,
     [("authorization", "Bearer oauth-token")]),
    ("together", ("x-api-key", "sk-tg-client"), None, [("authorization", "Bearer sk-tg-client")]),
    ("together", None, None, []),
])
def test_key_rule(start_daemon, home, mock, row, client_header, stored, sent):
    if stored:
        put_key(home, row, stored)
    d = start_daemon(home=home)
    headers = dict([client_header]) if client_header else {}
    r = post(d.socket_path, messages_body(row), headers=headers)
    assert r.status == 200, r
    [req] = mock.wait_for_requests(1, row)
    keys = [(k.lower() if k.lower() == "authorization" else k, v) for k, v in req.headers
            if k.lower() in ("authorization", "x-api-key")]
    assert keys == sent


def test_readme_curl_example(daemon, mock):
    """The README's example, as written, on a local row."""
    mock.route_chat("ollama", Reply(content_type="text/event-stream", body=sse(
        chunk({"content": "Sockets"}), chunk({}, "stop"))))
    p = hc.curl(daemon.socket_path, "/v1/messages?beta=true", "-N",
                "-H", "Content-Type: application/json", "-H", "anthropic-version: 2023-06-01",
                "-d", json.dumps({"model": "ollama/qwen2.5-coder", "max_tokens": 300,
                                  "stream": True, "messages": [{
                                      "role": "user",
                                      "content": "Write a haiku about sockets."}]}))
    assert p.returncode == 0, p.stderr
    events = events_of(p.stdout)
    assert [e["type"] for e in events][-2:] == ["message_delta", "message_stop"]
    assert events[2]["delta"] == {"type": "text_delta", "text": "Sockets"}
    [req] = mock.wait_for_requests(1, "ollama")
    assert req.json()["model"] == "qwen2.5-coder" and req.json()["stream"] is True


def test_an_agent_over_the_tcp_listener(start_daemon, home, mock):
    """What Anthropic's coding agent sends with ANTHROPIC_BASE_URL pointing at a loopback port
    and a placeholder key, on a row whose key the daemon holds."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    put_key(home, "groq", "sk-groq-stored")
    d = start_daemon(home=home, flags=["-d", "--listen", f"127.0.0.1:{port}"])
    d.wait_for_stderr(f"Duvuzo listens on http://127.0.0.1:{port}".encode())
    mock.route_chat("groq", openai_reply(2, False))
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=20)
    try:
        conn.request("POST", "/v1/messages?beta=true",
                     body=json.dumps(messages_body("groq/moonshotai/kimi-k2-instruct")),
                     headers={"Content-Type": "application/json", "x-api-key": "placeholder",
                              "anthropic-version": "2023-06-01",
                              "anthropic-beta": "claude-code-20250219"})
        r = conn.getresponse()
        status, body = r.status, r.read()
    finally:
        conn.close()
    assert status == 200, body
    assert json.loads(body)["content"] == [{"type": "text", "text": "Sunny."}]
    [req] = mock.wait_for_requests(1, "groq")
    assert req.json()["model"] == "moonshotai/kimi-k2-instruct"
    assert req.header("Authorization") == "Bearer sk-groq-stored"
    assert req.header("x-api-key") is None and req.header("anthropic-beta") is None
