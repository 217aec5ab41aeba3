"""Tool use through the chat door to the Anthropic row: a two-turn round trip (the provider
asks for two tool calls, the client sends their results, the provider answers with text),
streamed and not, with every request the provider receives checked member by member; and
tool-call arguments that are not JSON, refused before anything reaches the provider."""

import json
import socket

import pytest

from harness import http as hc
from harness.mock import Reply

pytestmark = pytest.mark.transfer

TOOLS = [{"type": "function", "function": {
    "name": "get_weather", "description": "The weather in a city.",
    "parameters": {"type": "object", "properties": {"city": {"type": "string"}},
                   "required": ["city"]}}}]
QUESTION = {"role": "user", "content": "Weather in Paris and Oslo?"}
ANTHROPIC_TOOLS = [{"name": "get_weather", "description": "The weather in a city.",
                    "input_schema": TOOLS[0]["function"]["parameters"]}]
TOOL_USES = [
    {"type": "tool_use", "id": "toolu_P", "name": "get_weather", "input": {"city": "Paris"}},
    {"type": "tool_use", "id": "toolu_O", "name": "get_weather", "input": {"city": "Oslo"}}]


def ev(kind, obj):
    return f"event: {kind}\ndata: {json.dumps(obj)}\n\n".encode()


def anthropic_stream(blocks, stop_reason):
    """An Anthropic event stream for content `blocks`, tool inputs cut into small pieces."""
    out = [ev("message_start", {"type": "message_start", "message": {
        "id": "msg_T", "type": "message", "role": "assistant", "model": "claude-test",
        "content": [], "stop_reason": None, "usage": {"input_tokens": 20, "output_tokens": 1}}})]
    for i, block in enumerate(blocks):
        start = dict(block, input={}) if block["type"] == "tool_use" else dict(block, text="")
        out.append(ev("content_block_start", {"type": "content_block_start", "index": i,
                                              "content_block": start}))
        if block["type"] == "text":
            delta = {"type": "text_delta", "text": block["text"]}
            out.append(ev("content_block_delta", {"type": "content_block_delta", "index": i,
                                                  "delta": delta}))
        else:
            args = json.dumps(block["input"])
            for k in range(0, len(args), 5):
                delta = {"type": "input_json_delta", "partial_json": args[k:k + 5]}
                out.append(ev("content_block_delta", {"type": "content_block_delta",
                                                      "index": i, "delta": delta}))
        out.append(ev("content_block_stop", {"type": "content_block_stop", "index": i}))
    out += [ev("message_delta", {"type": "message_delta", "delta": {"stop_reason": stop_reason},
                                 "usage": {"output_tokens": 9}}),
            ev("message_stop", {"type": "message_stop"})]
    return b"".join(out)


def anthropic_reply(blocks, stop_reason, stream):
    if stream:
        return Reply(body=anthropic_stream(blocks, stop_reason), content_type="text/event-stream")
    return Reply(body={"id": "msg_T", "type": "message", "role": "assistant",
                       "model": "claude-test", "content": blocks, "stop_reason": stop_reason,
                       "usage": {"input_tokens": 20, "output_tokens": 9}})


def streamed_chat(path, body):
    """The assistant message a client builds from the chunks of a streamed answer."""
    data = json.dumps(body).encode()
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(30)
        s.connect(str(path))
        s.sendall(b"POST /v1/chat/completions HTTP/1.1\r\nHost: localhost\r\n"
                  b"Content-Type: application/json\r\nContent-Length: %d\r\n\r\n" % len(data)
                  + data)
        raw = b"".join(iter(lambda: s.recv(65536), b""))
    head, _, events = raw.partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 200 "), head
    content, calls, finish, done = "", {}, None, False
    for block in events.split(b"\n\n"):
        if not block.strip():
            continue
        assert block.startswith(b"data: "), block
        if block == b"data: [DONE]":
            done = True
            continue
        choice = json.loads(block[6:])["choices"][0]
        delta = choice["delta"]
        content += delta.get("content") or ""
        for piece in delta.get("tool_calls", []):
            call = calls.setdefault(piece["index"], {"id": None, "type": "function",
                                                     "function": {"name": "", "arguments": ""}})
            call["id"] = piece.get("id", call["id"])
            function = piece.get("function", {})
            call["function"]["name"] += function.get("name", "")
            call["function"]["arguments"] += function.get("arguments", "")
        finish = choice["finish_reason"] or finish
    assert done
    message = {"role": "assistant", "content": content or None}
    if calls:
        assert sorted(calls) == list(range(len(calls)))
        message["tool_calls"] = [calls[i] for i in sorted(calls)]
    return message, finish


def answer_of(path, body, stream):
    if stream:
        return streamed_chat(path, dict(body, stream=True))
    r = hc.chat(path, body)
    assert r.status == 200, r
    choice = r.json()["choices"][0]
    return choice["message"], choice["finish_reason"]


@pytest.mark.parametrize("stream", [False, True], ids=["whole", "streamed"])
def test_tool_round_trip_through_the_chat_door(daemon, mock, stream):
    mock.route_chat("anthropic",
                    anthropic_reply([{"type": "text", "text": "Let me check."}] + TOOL_USES,
                                    "tool_use", stream),
                    anthropic_reply([{"type": "text", "text": "Sunny and snowy."}], "end_turn",
                                    stream))
    first = {"model": "anthropic/claude-test", "messages": [QUESTION], "tools": TOOLS,
             "tool_choice": "auto", "parallel_tool_calls": True}
    message, finish = answer_of(daemon.socket_path, first, stream)
    assert finish == "tool_calls"
    assert message["content"] == "Let me check."
    calls = message["tool_calls"]
    assert [(c["id"], c["type"], c["function"]["name"], json.loads(c["function"]["arguments"]))
            for c in calls] == [("toolu_P", "function", "get_weather", {"city": "Paris"}),
                                ("toolu_O", "function", "get_weather", {"city": "Oslo"})]

    second = dict(first, messages=[QUESTION, message,
                                   {"role": "tool", "tool_call_id": "toolu_P", "content": "Sunny"},
                                   {"role": "tool", "tool_call_id": "toolu_O", "content": "Snow"}])
    message, finish = answer_of(daemon.socket_path, second, stream)
    assert (message, finish) == ({"role": "assistant", "content": "Sunny and snowy."}, "stop")

    turn1, turn2 = [r.json() for r in mock.wait_for_requests(2, "anthropic")]
    expected = {"model": "claude-test", "max_tokens": 4096,
                "messages": [{"role": "user", "content": QUESTION["content"]}],
                "tools": ANTHROPIC_TOOLS, "tool_choice": {"type": "auto"}}
    if stream:
        expected["stream"] = True
    assert turn1 == expected
    assert turn2 == dict(expected, messages=[
        {"role": "user", "content": QUESTION["content"]},
        {"role": "assistant", "content": [{"type": "text", "text": "Let me check."}] + TOOL_USES},
        {"role": "user", "content": [
            {"type": "tool_result", "tool_use_id": "toolu_P", "content": "Sunny"},
            {"type": "tool_result", "tool_use_id": "toolu_O", "content": "Snow"}]}])


def test_tool_arguments_that_are_not_json_are_refused(daemon, mock):
    body = {"model": "anthropic/claude-test", "messages": [QUESTION, {
        "role": "assistant", "content": None, "tool_calls": [{
            "id": "call_1", "type": "function",
            "function": {"name": "get_weather", "arguments": "{'city': 'Paris'}"}}]}]}
    r = hc.chat(daemon.socket_path, body)
    assert r.status == 400
    error = r.json()["error"]
    assert error["type"] == "invalid_request_error"
    assert error["message"] == ('the arguments of the tool call "get_weather" are not a JSON '
                                'object')
    assert mock.requests_for("anthropic") == []
