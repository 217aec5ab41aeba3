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

