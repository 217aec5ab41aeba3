"""docs/protocol.md: every example in it is run against the daemon, with the mock provider
answering as the example says, and must match to the byte: the reply (or its absence), the
body the daemon sent to the provider, and the raw frames on the wire."""

import json
import re
from dataclasses import dataclass, field
from typing import Optional

import pytest

from ask_support import source_dir
from harness import client, providers
from harness.mock import Reply

DOC = source_dir() / "docs" / "protocol.md"
FENCE = re.compile(r"^```(\w*)([^\n]*)\n(.*?)^```[ \t]*$", re.M | re.S)
STARTS = {"request", "request-frame"}
ENDS = {"reply", "reply-frame", "no-reply"}
MIDDLE = {"sent", "provider-answer"}


@dataclass
class Example:
    line: int
    request: bytes = b""
    raw_request: bool = False  # the request block is a hex dump of the whole frame
    sent: Optional[bytes] = None
    answer: Optional[Reply] = None
    end: str = ""
    reply: bytes = b""
    notes: list = field(default_factory=list)


def block_bytes(text):
    """A block's content: everything up to its last line end."""
    return text[:-1].encode() if text.endswith("\n") else text.encode()


def provider_answer(attrs, body):
    status, close = 200, False
    for a in attrs:
        if a == "close":
            close = True
        elif a.startswith("status="):
            status = int(a.split("=", 1)[1])
        else:
            raise AssertionError(f"unknown provider-answer attribute {a!r}")
    return Reply(status=status, body=body, close=close)


def parse_examples(text):
    examples = []
    current = None
    for m in FENCE.finditer(text):
        line = text.count("\n", 0, m.start()) + 1
        words = m.group(2).split()
        assert words, f"line {line}: a fenced block without a role is not checked"
        role, attrs, body = words[0], words[1:], m.group(3)
        if role in STARTS:
            assert current is None, f"line {line}: request before the previous one's reply"
            current = Example(line)
            current.raw_request = role == "request-frame"
            current.request = (bytes.fromhex(body) if current.raw_request
                               else block_bytes(body))
        elif role in MIDDLE:
            assert current is not None, f"line {line}: {role} without a request"
            if role == "sent":
                current.sent = block_bytes(body)
            else:
                current.answer = provider_answer(attrs, block_bytes(body))
        elif role in ENDS:
            assert current is not None, f"line {line}: {role} without a request"
            current.end = role
            current.reply = bytes.fromhex(body) if role == "reply-frame" else block_bytes(body)
            examples.append(current)
            current = None
        else:
            raise AssertionError(f"line {line}: unknown role {role!r}")
    assert current is None, "the last request has no reply"
    return examples


EXAMPLES = parse_examples(DOC.read_text())


def destination(request_payload):
    """(provider, path) that the daemon sends a request to, from the request's members."""
    try:
        req = json.loads(request_payload)
    except ValueError:
        return None
    if not isinstance(req, dict):
        return None
    name = req["provider"] if isinstance(req.get("provider"), str) else "zarnu"
    p = providers.provider(name) if name in providers.BY_NAME else None
    if p is None:
        return None
    if req.get("list_models"):
        return name, p.models_path
    if "command" in req and name == "zarnu":
        return name, providers.OWN_COMMAND_PATH
    return name, p.chat_path


def frame_of(example):
    if example.raw_request:
        return example.request
    return client.frame(example.request)


@pytest.mark.transfer
@pytest.mark.parametrize("example", EXAMPLES, ids=[f"line{e.line}" for e in EXAMPLES])
def test_example_holds(daemon, mock, example):
    payload = example.request[4:] if example.raw_request else example.request
    where = destination(payload)
    if example.answer is not None:
        assert where is not None, "a provider answer for a request that goes nowhere"
        mock.route(where[0], where[1], example.answer)
    with daemon.connect() as s:
        s.sendall(frame_of(example))
        raw = client.read_until_eof(s)
    if example.end == "reply-frame":
        assert raw == example.reply
    elif example.end == "no-reply":
        assert raw == b""
    else:
        assert client.Exchange(raw).payload == example.reply
    if example.answer is None:
        assert example.sent is None, "a sent body needs a provider answer in the example"
        assert mock.requests == [], "the example shows no provider, but the daemon used one"
        return
    reqs = mock.requests_for(where[0], where[1])
    assert reqs, f"nothing reached {where}"
    if example.sent is not None:
        assert reqs[0].body == example.sent


def test_examples_cover_every_reply_shape():
    def shape(e):
        if e.end != "reply":
            return e.end
        reply = e.reply.decode()
        if e.answer is not None and reply == e.answer.body_bytes().decode():
            return "passed-through"
        return re.match(r'\{ ?"?(\w*)', reply).group(1) or "empty-object"

    shapes = {shape(e) for e in EXAMPLES}
    assert shapes >= {"reply-frame", "no-reply", "content", "models", "error", "passed-through",
                      "empty-object"}, shapes
