"""The providers' official client SDKs (OpenAI's and Anthropic's, from npm) as the daemon's
clients, set up as a user sets them up: a base URL on the loopback TCP listener or the UNIX
socket and a placeholder key. Each scenario is a small program (sdk/drive.mjs) that prints what
it saw; the tests check that and what the provider received. The SDKs parse answers and streams
strictly (tool-call indexes, event order, output items), so a shape they reject fails here.

Skipped when Node.js or the SDKs are missing (scripts/install-deps.sh installs both)."""

import base64
import json
import os
import re
import shutil
import struct
import subprocess
from pathlib import Path

import pytest

from harness.mock import Reply
from test_tcp_listener import free_port
from test_tools import TOOL_USES, anthropic_reply

SDK_DIR = Path(__file__).resolve().parent / "sdk"
WEATHER = {"type": "object", "properties": {"city": {"type": "string"}}, "required": ["city"]}
QUESTION = "Weather in Paris and Oslo?"
SAY_HI = [{"role": "user", "content": "Say hi."}]
CALLS = [("call_P", "get_weather", {"city": "Paris"}), ("call_O", "get_weather", {"city": "Oslo"})]
# What the program answers each call with (sdk/drive.mjs).
RESULTS = {"call_P": "Weather in Paris: fine", "call_O": "Weather in Oslo: fine",
           "toolu_P": "Weather in Paris: fine", "toolu_O": "Weather in Oslo: fine"}


def _why_not_runnable():
    """Why the SDK programs cannot run here, or None."""
    node = shutil.which("node")
    if node is None:
        return "Node.js is not installed (scripts/install-deps.sh installs it)"
    package = json.loads((SDK_DIR / "package.json").read_text())
    need = package["engines"]["node"].removeprefix(">=")
    out = subprocess.run([node, "--version"], capture_output=True, text=True, timeout=30)
    have = out.stdout.strip().removeprefix("v")

    def numbers(version):
        return tuple(int(n) for n in re.findall(r"\d+", version)[:3])

    if numbers(have) < numbers(need):
        return f"Node.js {have} is older than the SDKs need ({need})"
    for name in package["dependencies"]:
        if not (SDK_DIR / "node_modules" / name / "package.json").is_file():
            return (f"the SDKs are not installed: npm ci in tests/e2e/sdk "
                    f"(scripts/install-deps.sh runs it) has not installed {name}")
    return None


WHY_NOT = _why_not_runnable()
pytestmark = [pytest.mark.transfer, pytest.mark.skipif(WHY_NOT is not None, reason=str(WHY_NOT))]


def drive(scenario, **options):
    """What the SDK program `scenario` saw (sdk/drive.mjs), as a JSON value."""
    out = subprocess.run(["node", "drive.mjs", scenario, json.dumps(options)], cwd=SDK_DIR,
                         capture_output=True, timeout=60)
    assert out.returncode == 0, out.stderr.decode(errors="replace")
    seen = json.loads(out.stdout)
    assert "error" not in seen, seen
    return seen


@pytest.fixture
def sdk_daemon(start_daemon, home):
    """Factory: a daemon (-d) with a TCP listener (its port as `d.port`), holding `keys`
    ({row: key}) in its key store."""
    def start(keys=None):
        store = home / ".config" / "duvuzo" / "keys"
        store.mkdir(parents=True, mode=0o700, exist_ok=True)
        for row, key in (keys or {}).items():
            (store / row).write_text(key + "\n")
            os.chmod(store / row, 0o600)
        port = free_port()
        d = start_daemon(flags=["-d", "--listen", f"127.0.0.1:{port}"], home=home)
        d.port = port
        return d
    return start


def where(d, transport, path):
    """The SDK options that reach `path` of daemon `d` over `transport` ("tcp" or "unix")."""
    if transport == "tcp":
        return {"base_url": f"http://127.0.0.1:{d.port}{path}"}
    return {"base_url": f"http://localhost{path}", "socket": str(d.socket_path)}


# -- what the mock answers ------------------------------------------------------------------

def sse(events, named=False):
    """An event stream of JSON `events`; `named`: each with an `event: TYPE` line."""
    out = []
    for e in events:
        head = f"event: {e['type']}\n" if named else ""
        out.append(f"{head}data: {json.dumps(e)}\n\n")
    return "".join(out).encode()


def chat_answer(content, calls=(), stream=False):
    """An OpenAI chat answer with `content` and tool `calls` ((id, name, arguments)), whole or
    as chunks: the text in two pieces, each call's arguments in 7-byte pieces after its id."""
    finish = "tool_calls" if calls else "stop"
    usage = {"prompt_tokens": 21, "completion_tokens": 9, "total_tokens": 30}
    if not stream:
        message = {"role": "assistant", "content": content}
        if calls:
            message["tool_calls"] = [
                {"id": i, "type": "function", "function": {"name": n, "arguments": json.dumps(a)}}
                for i, n, a in calls]
        return Reply(body={"id": "chatcmpl-sdk", "object": "chat.completion", "created": 1,
                           "model": "gpt-x", "usage": usage, "choices": [
                               {"index": 0, "message": message, "finish_reason": finish}]})

    def chunk(delta, finish=None, choices=True):
        return {"id": "chatcmpl-sdk", "object": "chat.completion.chunk", "created": 1,
                "model": "gpt-x",
                "choices": [{"index": 0, "delta": delta, "finish_reason": finish}] if choices
                else []}

    events = [chunk({"role": "assistant", "content": ""})]
    if content:
        half = len(content) // 2
        events += [chunk({"content": content[:half]}), chunk({"content": content[half:]})]
    for index, (call_id, name, arguments) in enumerate(calls):
        events.append(chunk({"tool_calls": [{"index": index, "id": call_id, "type": "function",
                                             "function": {"name": name, "arguments": ""}}]}))
        text = json.dumps(arguments)
        events += [chunk({"tool_calls": [{"index": index,
                                          "function": {"arguments": text[k:k + 7]}}]})
                   for k in range(0, len(text), 7)]
    events.append(chunk({}, finish))
    events.append(dict(chunk({}, choices=False), usage=usage))
    return Reply(body=sse(events) + b"data: [DONE]\n\n", content_type="text/event-stream")


def responses_answer(words, stream=True):
    """A Responses answer: one message whose text comes as `words` when streamed."""
    text = "".join(words)
    part = {"type": "output_text", "text": text, "annotations": []}
    item = {"id": "msg_R", "type": "message", "status": "completed", "role": "assistant",
            "content": [part]}
    usage = {"input_tokens": 8, "input_tokens_details": {"cached_tokens": 0},
             "output_tokens": len(words), "output_tokens_details": {"reasoning_tokens": 0},
             "total_tokens": 8 + len(words)}

    def response(status, output, usage=None):
        return {"id": "resp_R", "object": "response", "created_at": 1, "status": status,
                "model": "gpt-x", "output": output, "usage": usage}

    at = {"item_id": "msg_R", "output_index": 0, "content_index": 0}
    events = [
        {"type": "response.created", "response": response("in_progress", [])},
        {"type": "response.in_progress", "response": response("in_progress", [])},
        {"type": "response.output_item.added", "output_index": 0,
         "item": dict(item, status="in_progress", content=[])},
        {"type": "response.content_part.added", **at, "part": dict(part, text="")}]
    events += [{"type": "response.output_text.delta", **at, "delta": w, "logprobs": []}
               for w in words]
    events += [
        {"type": "response.output_text.done", **at, "text": text, "logprobs": []},
        {"type": "response.content_part.done", **at, "part": part},
        {"type": "response.output_item.done", "output_index": 0, "item": item},
        {"type": "response.completed", "response": response("completed", [item], usage)}]
    if not stream:
        return Reply(body=events[-1]["response"])
    for number, event in enumerate(events):
        event["sequence_number"] = number
    return Reply(body=sse(events, named=True), content_type="text/event-stream")


EMBEDDINGS = [[0.25, -1.5, 3.0], [0.5, 0.0, -0.125]]


def embeddings_answer(req):
    """EMBEDDINGS as floats, or packed as the SDK asks by default (base64 of little-endian
    float32), which it decodes itself."""
    packed = req.json().get("encoding_format") == "base64"
    data = [{"object": "embedding", "index": i,
             "embedding": base64.b64encode(struct.pack(f"<{len(v)}f", *v)).decode()
             if packed else v} for i, v in enumerate(EMBEDDINGS)]
    return Reply(body={"object": "list", "data": data, "model": "emb-x",
                       "usage": {"prompt_tokens": 6, "total_tokens": 6}})


# -- the OpenAI SDK on the chat door ----------------------------------------------------------

@pytest.mark.parametrize("transport", ["tcp", "unix"])
@pytest.mark.parametrize("stream", [False, True], ids=["whole", "streamed"])
def test_openai_sdk_chat(sdk_daemon, mock, transport, stream):
    mock.route_chat("openai", chat_answer("Hi there, human!", stream=stream))
    d = sdk_daemon()
    seen = drive("openai-chat", **where(d, transport, "/v1"), key="sk-client",
                 model="openai/gpt-test", stream=stream)
    usage = {"prompt_tokens": 21, "completion_tokens": 9, "total_tokens": 30}
    if stream:
        assert seen == {"deltas": ["Hi there", ", human!"], "finish_reason": "stop",
                        "usage": usage}
    else:
        assert seen == {"content": "Hi there, human!", "finish_reason": "stop", "usage": usage}
    [req] = mock.wait_for_requests(1, "openai")
    expected = {"model": "gpt-test", "messages": SAY_HI}
    if stream:
        expected.update(stream=True, stream_options={"include_usage": True})
    assert req.json() == expected
    assert req.header("Authorization") == "Bearer sk-client"


def tool_turns(mock, row, stream):
    """Routes the two answers of a tool round trip on `row`: two tool calls, then text."""
    if row == "anthropic":
        mock.route_chat("anthropic", anthropic_reply(
            [{"type": "text", "text": "Let me check."}] + TOOL_USES, "tool_use", stream),
            anthropic_reply([{"type": "text", "text": "Fine in both."}], "end_turn", stream))
        return [(b["id"], b["name"], b["input"]) for b in TOOL_USES]
    mock.route_chat(row, chat_answer("Let me check.", CALLS, stream),
                    chat_answer("Fine in both.", stream=stream))
    return CALLS


@pytest.mark.parametrize("row", ["openai", "anthropic"], ids=["passed-through", "translated"])
@pytest.mark.parametrize("stream", [False, True], ids=["whole", "streamed"])
def test_openai_sdk_tool_round_trip(sdk_daemon, mock, row, stream):
    calls = tool_turns(mock, row, stream)
    d = sdk_daemon()
    seen = drive("openai-tools", **where(d, "tcp", "/v1"), key="sk-client",
                 model=f"{row}/m-test", stream=stream)
    first = seen["first"]
    assert first["finish_reason"] == "tool_calls"
    assert first["message"]["content"] == "Let me check."
    assert [(c["id"], c["type"], c["function"]["name"], json.loads(c["function"]["arguments"]))
            for c in first["message"]["tool_calls"]] == [(i, "function", n, a) for i, n, a in calls]
    assert seen["second"] == {"message": {"role": "assistant", "content": "Fine in both."},
                              "finish_reason": "stop"}

    turn1, turn2 = [r.json() for r in mock.wait_for_requests(2, row)]
    assert turn1["model"] == turn2["model"] == "m-test"
    if row == "anthropic":
        assert turn2["messages"][1:] == [
            {"role": "assistant",
             "content": [{"type": "text", "text": "Let me check."}] + TOOL_USES},
            {"role": "user", "content": [
                {"type": "tool_result", "tool_use_id": i, "content": RESULTS[i]}
                for i, _, _ in calls]}]
    else:  # as the SDK sent it
        assert turn2["messages"][1:] == [first["message"]] + [
            {"role": "tool", "tool_call_id": i, "content": RESULTS[i]} for i, _, _ in calls]


# -- keys -------------------------------------------------------------------------------------

def key_headers(req):
    """The key headers that the provider received, by lower-case name."""
    return {n.lower(): v for n, v in req.headers if n.lower() in ("authorization", "x-api-key")}


@pytest.mark.parametrize("scenario, path, model", [
    pytest.param("openai-chat", "/v1", "openai", id="chat"),
    pytest.param("anthropic-message", "", "openai", id="messages"),
    pytest.param("openai-chat", "/openai/v1", "gpt-own", id="own-api"),
])
def test_a_stored_key_replaces_the_sdk_placeholder(sdk_daemon, mock, scenario, path, model):
    """Users give the SDK a placeholder key; the key the daemon holds for the row is sent, and
    the placeholder in no header."""
    d = sdk_daemon(keys={"openai": "sk-stored"})
    drive(scenario, **where(d, "tcp", path), key="unused", model=model)
    [req] = mock.wait_for_requests(1, "openai")
    assert key_headers(req) == {"authorization": "Bearer sk-stored"}


# -- the Anthropic SDK on the Messages door ---------------------------------------------------

@pytest.mark.parametrize("stream", [False, True], ids=["whole", "streamed"])
def test_anthropic_sdk_on_an_openai_row(sdk_daemon, mock, stream):
    """Messages in and out, chat completions with the provider: text, tool_use blocks and
    tool results, whole and streamed, through the SDK's own stream helper."""
    mock.route_chat("openai", chat_answer("Let me check.", CALLS, stream),
                    chat_answer("Fine in both.", stream=stream))
    d = sdk_daemon()
    seen = drive("anthropic-tools", **where(d, "tcp", ""), key="sk-client",
                 model="openai/gpt-x", stream=stream)
    first, second = seen["first"]["message"], seen["second"]["message"]
    assert first["type"] == "message" and first["role"] == "assistant"
    assert first["content"] == [{"type": "text", "text": "Let me check."}] + [
        {"type": "tool_use", "id": i, "name": n, "input": a} for i, n, a in CALLS]
    assert first["stop_reason"] == "tool_use"
    assert first["usage"]["input_tokens"] == 21 and first["usage"]["output_tokens"] == 9
    assert second["content"] == [{"type": "text", "text": "Fine in both."}]
    assert second["stop_reason"] == "end_turn"
    if stream:
        assert seen["first"]["deltas"] == ["Let me", " check."]
        for turn in (seen["first"], seen["second"]):
            events = turn["events"]
            assert events[0] == "message_start" and events[-2:] == ["message_delta",
                                                                    "message_stop"]

    turn1, turn2 = mock.wait_for_requests(2, "openai")
    assert key_headers(turn1) == {"authorization": "Bearer sk-client"}
    turn1, turn2 = turn1.json(), turn2.json()
    assert turn1["model"] == "gpt-x"
    assert turn1["messages"] == [{"role": "system", "content": "Be brief."},
                                 {"role": "user", "content": QUESTION}]
    assert turn1["tools"] == [{"type": "function", "function": {
        "name": "get_weather", "description": "The weather in a city.", "parameters": WEATHER}}]
    assert 512 in (turn1.get("max_tokens"), turn1.get("max_completion_tokens"))
    if stream:
        assert turn1["stream"] is True
        assert turn1["stream_options"]["include_usage"] is True
    assistant, *results = turn2["messages"][2:]
    assert assistant["role"] == "assistant"
    assert [(c["id"], c["function"]["name"], json.loads(c["function"]["arguments"]))
            for c in assistant["tool_calls"]] == CALLS
    assert [(m["role"], m["tool_call_id"], m["content"]) for m in results] == [
        ("tool", i, RESULTS[i]) for i, _, _ in CALLS]


# -- each provider's own API ------------------------------------------------------------------

def test_openai_sdk_on_the_openai_rows_own_api(sdk_daemon, mock):
    """Base URL /openai/v1: the request and the answer pass untouched, "model" included."""
    body = {"id": "chatcmpl-own", "object": "chat.completion", "created": 1, "model": "gpt-own",
            "choices": [{"index": 0, "finish_reason": "stop",
                         "message": {"role": "assistant", "content": "From its own API"}}],
            "usage": {"prompt_tokens": 3, "completion_tokens": 4, "total_tokens": 7}}
    mock.route_chat("openai", Reply(body=body))
    d = sdk_daemon()
    seen = drive("openai-chat", **where(d, "tcp", "/openai/v1"), key="sk-client",
                 model="gpt-own")
    assert seen == {"content": "From its own API", "finish_reason": "stop",
                    "usage": body["usage"]}
    [req] = mock.wait_for_requests(1, "openai", "/v1/chat/completions")
    assert req.json() == {"model": "gpt-own", "messages": SAY_HI}
    assert req.header("Authorization") == "Bearer sk-client"


@pytest.mark.parametrize("transport", ["tcp", "unix"])
def test_openai_sdk_streams_a_response(sdk_daemon, mock, transport):
    words = ["Hel", "lo ", "from ", "Responses"]
    mock.route("openai", "/v1/responses", responses_answer(words))
    d = sdk_daemon()
    seen = drive("openai-responses", **where(d, transport, "/openai/v1"), key="sk-client",
                 model="gpt-x")
    assert seen["deltas"] == words
    assert (seen["id"], seen["status"], seen["text"]) == ("resp_R", "completed",
                                                          "Hello from Responses")
    assert seen["usage"]["output_tokens"] == len(words)
    [req] = mock.wait_for_requests(1, "openai", "/v1/responses")
    assert req.json() == {"model": "gpt-x", "input": "Say hi.", "stream": True}


def test_openai_sdk_embeddings(sdk_daemon, mock):
    mock.route("openai", "/v1/embeddings", embeddings_answer)
    d = sdk_daemon()
    seen = drive("openai-embeddings", **where(d, "tcp", "/openai/v1"), key="sk-client",
                 model="emb-x", input=["one", "two"])
    assert seen == {"vectors": EMBEDDINGS, "usage": {"prompt_tokens": 6, "total_tokens": 6}}
    [req] = mock.wait_for_requests(1, "openai", "/v1/embeddings")
    assert req.json()["input"] == ["one", "two"] and req.json()["model"] == "emb-x"


@pytest.mark.parametrize("stream", [False, True], ids=["whole", "streamed"])
@pytest.mark.parametrize("stored", [None, "sk-ant-stored"], ids=["client-key", "stored-key"])
def test_anthropic_sdk_passes_through_to_anthropic(sdk_daemon, mock, stream, stored):
    """Base URL /anthropic (the SDK appends /v1/messages): bodies both ways as they are, the
    SDK's anthropic-version on the way, and the stored key instead of the placeholder."""
    tool_turns(mock, "anthropic", stream)
    d = sdk_daemon(keys={"anthropic": stored} if stored else None)
    seen = drive("anthropic-tools", **where(d, "tcp", "/anthropic"), key="sk-ant-client",
                 model="claude-test", stream=stream)
    first = seen["first"]["message"]
    assert (first["id"], first["model"], first["stop_reason"]) == ("msg_T", "claude-test",
                                                                   "tool_use")
    assert first["content"] == [{"type": "text", "text": "Let me check."}] + TOOL_USES
    assert seen["second"]["message"]["content"] == [{"type": "text", "text": "Fine in both."}]
    if stream:
        assert seen["first"]["events"] == [
            "message_start", "content_block_start", "content_block_delta", "content_block_stop",
            *(["content_block_start"] + ["content_block_delta"] * 4 + ["content_block_stop"]) * 2,
            "message_delta", "message_stop"]

    turn1, turn2 = mock.wait_for_requests(2, "anthropic", "/v1/messages")
    for req in (turn1, turn2):
        # The SDK sends its key as a bearer token; without a stored key it goes on so.
        assert key_headers(req) == ({"x-api-key": stored} if stored else
                                    {"authorization": "Bearer sk-ant-client"})
        assert re.fullmatch(r"\d{4}-\d\d-\d\d", req.header("anthropic-version") or "")
    expected = {"model": "claude-test", "max_tokens": 512, "system": "Be brief.",
                "messages": [{"role": "user", "content": QUESTION}],
                "tools": [{"name": "get_weather", "description": "The weather in a city.",
                           "input_schema": WEATHER}]}
    if stream:
        expected["stream"] = True
    assert turn1.json() == expected
    assert turn2.json()["messages"][1:] == [
        {"role": "assistant", "content": [{"type": "text", "text": "Let me check."}] + TOOL_USES},
        {"role": "user", "content": [{"type": "tool_result", "tool_use_id": b["id"],
                                      "content": RESULTS[b["id"]]} for b in TOOL_USES]}]


# -- the README's JavaScript examples ---------------------------------------------------------

def readme_programs():
    """Every JavaScript block of the README, with its line number."""
    readme = (Path(__file__).resolve().parents[2] / "README.md").read_text()
    found = []
    for m in re.finditer(r"^```(?:js|javascript|mjs)\n(.*?)^```", readme, re.M | re.S):
        line = readme.count("\n", 0, m.start()) + 1
        found.append(pytest.param(line, m.group(1), id=f"README-line-{line}"))
    return found


@pytest.mark.parametrize("line, program", readme_programs())
def test_readme_javascript_examples_run_as_written(start_daemon, home, mock, tmp_path, line,
                                                   program):
    """Each example runs unchanged (HOME is the daemon's, the ports it names are listened
    on), prints an answer and reaches a provider. The mock answers every row's chat and
    models, and OpenAI's responses and embeddings."""
    mock.route("openai", "/v1/responses",
               lambda req: responses_answer(["Hello"], req.json().get("stream", False)))
    mock.route("openai", "/v1/embeddings", embeddings_answer)
    ports = sorted({int(p) for p in re.findall(r"127\.0\.0\.1:(\d+)", program)})
    start_daemon(flags=["-d", *[f for p in ports for f in ("--listen", f"127.0.0.1:{p}")]],
                 home=home)
    (tmp_path / "node_modules").symlink_to(SDK_DIR / "node_modules")
    (tmp_path / "example.mjs").write_text(program)
    out = subprocess.run(["node", "example.mjs"], cwd=tmp_path, capture_output=True, timeout=60,
                         env={**os.environ, "HOME": str(home)})
    assert out.returncode == 0, f"README line {line}: {out.stderr.decode(errors='replace')}"
    assert out.stdout.strip(), f"README line {line} printed nothing"
    assert mock.requests, f"README line {line} reached no provider"
