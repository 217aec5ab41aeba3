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

