"""Log mode (-g): one JSON audit line on standard error per chat request that reaches the end
of its transfer, with its members in a fixed order and json-c's spaced style; none for
model lists, commands, or requests that end before their transfer does."""

import datetime
import json
import os
import re
import shutil
import stat
import subprocess
import threading
import time
from dataclasses import dataclass, field

import pytest

from harness import client, daemon as dmod
from harness import http as hc
from harness.client import BUILTIN_MODEL_LIST, LIST_MODELS, frame
from harness.mock import (Reply, anthropic_chat_body, default_answer, ollama_chat_body,
                          openai_chat_body)

pytestmark = pytest.mark.transfer

LINE_START = b'{ "timestamp": "'
UUID_RE = re.compile(r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")
TIMESTAMP_RE = re.compile(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z")
OLLAMA_PORT = 11434
UNNAMED_UID = 4242


# -- reading audit lines ----------------------------------------------------------------------

class Obj(list):
    """A JSON object as the list of its (name, value) pairs, in the order of the text."""


def parse_line(raw):
    return json.loads(raw, object_pairs_hook=Obj)


_SHORT_ESCAPES = {'"': '\\"', "\\": "\\\\", "/": "\\/", "\b": "\\b", "\n": "\\n", "\r": "\\r",
                  "\t": "\\t", "\f": "\\f"}


def spaced(value):
    """The text json-c's default serialiser writes for `value` (objects as Obj): blanks inside
    braces and after colons and commas, "/" as "\\/", other control characters as \\u00xx,
    and characters beyond ASCII passed through."""
    if isinstance(value, Obj):
        return "{ " + ", ".join(f"{spaced(k)}: {spaced(v)}" for k, v in value) + " }"
    if isinstance(value, str):
        return '"' + "".join(_SHORT_ESCAPES.get(ch) or (f"\\u{ord(ch):04x}" if ord(ch) < 32
                                                         else ch) for ch in value) + '"'
    assert isinstance(value, int) and not isinstance(value, bool), value
    return str(value)


def record_lines(d, start=0):
    """The audit lines of a daemon in log mode alone: every line on standard error after
    `start` except the ready and shutdown lines must be one; an incomplete last line is left
    for later."""
    text = d.stderr[start:]
    lines = text.split(b"\n")[:-1]  # the part after the last line feed is not a line yet
    out = []
    for line in lines:
        if line + b"\n" in (d.ready_line, dmod.SHUTDOWN_LINE):
            continue
        assert line.startswith(LINE_START), f"not an audit line: {line!r}\n{d.stderr_text}"
        out.append(line)
    return out


def audit_lines_among(text):
    """Audit lines in standard error that also carries debug output."""
    return [line for line in text.split(b"\n") if line.startswith(LINE_START)]


def wait_records(d, count, start=0, timeout=20.0):
    return client.wait_until(lambda: (lines := record_lines(d, start)) and len(lines) >= count
                             and lines, timeout, message=f"{count} audit line(s)")


def check_line(raw, before=None, after=None, min_latency=0):
    """Checks what every audit line must satisfy and returns the parsed record (an Obj).

    The raw line must be exactly json-c's spaced text of what it holds; "timestamp" (when
    present) is 24 characters of UTC time with milliseconds, within [before, after] when given;
    "request_id" (when present) a version-4 UUID; "latency_ms" an integer of at least
    `min_latency`, and at most the time the test saw pass between `before` and `after`."""
    assert raw.startswith(LINE_START) and raw.endswith(b" }"), raw
    assert b"\n" not in raw and b"\r" not in raw
    rec = parse_line(raw)
    assert raw == spaced(rec).encode(), f"not json-c's spaced text: {raw!r}"
    members = dict(rec)
    assert len(members) == len(rec), f"duplicate member: {raw!r}"

    stamp = members["timestamp"]
    assert len(stamp) == 24 and TIMESTAMP_RE.fullmatch(stamp), stamp
    written = datetime.datetime.strptime(stamp, "%Y-%m-%dT%H:%M:%S.%fZ").replace(
        tzinfo=datetime.timezone.utc).timestamp()
    if before is not None:
        # The daemon truncates to milliseconds; a little slack for float rounding.
        assert int(before * 1000) / 1000 - 0.002 <= written <= after + 0.002, (stamp, before,
                                                                               after)
    if "request_id" in members:
        rid = members["request_id"]
        assert UUID_RE.fullmatch(rid), rid
        assert rid[14] == "4" and rid[19] in "89ab"
    latency = members["latency_ms"]
    assert type(latency) is int and latency >= min_latency, latency
    if before is not None:
        assert latency <= (after - before) * 1000 + 2, (latency, after - before)
    assert type(members["status_code"]) is int
    return rec


def without(rec, *names):
    return [(k, v) for k, v in rec if k not in names]


VARYING = ("timestamp", "request_id", "latency_ms")


def expected_record(provider, model, prompt, response, status, usage):
    """The record's members from "provider" on, but "latency_ms", in order. `prompt` None: no
    "prompt" member; `usage` None: no "usage" member, else (token_in, token_out)."""
    pairs = [("provider", provider), ("model", model)]
    if prompt is not None:
        pairs.append(("prompt", prompt))
    pairs += [("response", response), ("status_code", status)]
    if usage is not None:
        pairs.append(("usage", Obj([("token_in", usage[0]), ("token_out", usage[1])])))
    return pairs


def member_names(pairs, with_request_id=True):
    """The names of a whole record whose other members are `pairs`, in order."""
    names = ["timestamp"] + (["request_id"] if with_request_id else [])
    for k, _ in pairs:
        names += [k, "latency_ms"] if k == "status_code" else [k]
    return names


class StartsWith(str):
    """Equal to any longer text that begins with this one."""

    def __eq__(self, other):
        return isinstance(other, str) and len(other) > len(self) and other.startswith(str(self))

    __hash__ = str.__hash__


OMIT = object()


def chat(provider=None, messages=("hello",), **members):
    """A chat request; `messages` as a tuple gives one user message per content, any other
    value is sent as it is, and OMIT leaves the member out."""
    req = {} if provider is None else {"provider": provider}
    req["token"] = "sk-audit"
    req.update(members)
    if isinstance(messages, tuple):
        req["messages"] = msgs(*messages)
    elif messages is not OMIT:
        req["messages"] = messages
    return req


def msgs(*contents):
    return [{"role": "user", "content": c} for c in contents]


# -- one chat request, one line ---------------------------------------------------------------

@dataclass
class Case:
    id: str
    request: dict
    record: list  # expected_record(...); the own user's "user" member comes before it
    reply: object = None  # Reply for the provider's chat path (None: the mock's default)
    setup: object = None  # called with the mock before the request is sent
    reaches_provider: bool = True
    min_latency: int = 0
    answer: str = "content"  # how the client's reply carries "response": content, raw, error
    raw_has: list = field(default_factory=list)  # byte strings the raw line must contain


OWN_RAW = b'{ "reply": "ok/done", "usage": { "prompt_tokens": 3, "completion_tokens": 4 } }'
OLLAMA_BOTH = dict(ollama_chat_body("Hallo", 12, 30), usage={"prompt_tokens": 99,
                                                               "completion_tokens": 98})
OLLAMA_OPENAI_ONLY = openai_chat_body("Hallo", 12, 30)
ANTHROPIC_HALF = dict(anthropic_chat_body("Hi"), usage={"input_tokens": 13})
OPENAI_NULL_COUNTER = dict(openai_chat_body("Hi"), usage={"prompt_tokens": 5,
                                                          "completion_tokens": None})
TYPED_COUNTERS = dict(openai_chat_body("Hi"), usage={"prompt_tokens": "11",
                                                     "completion_tokens": 0})
RATE_LIMITED = {"error": {"message": "Rate limit reached for requests/min", "type": "tokens"}}
TRICKY = 'say "hi"\tnow, caf\u00e9 \u2713 \\ back\x01'

CASES = [
    # Usage shapes of the provider families.
    Case("openai", chat("openai", model="gpt-4o"),
         expected_record("openai", "gpt-4o", "hello", "Hi there", 200, (11, 7)),
         Reply(body=openai_chat_body("Hi there", 11, 7), delay=0.25), min_latency=250),
    Case("anthropic", chat("anthropic"),
         expected_record("anthropic", "claude-opus-4-5-20251101", "hello", "Bonjour", 200,
                         (13, 5)),
         Reply(body=anthropic_chat_body("Bonjour", 13, 5))),
    Case("ollama-counts", chat("ollama", model="llama3:8b"),
         expected_record("ollama", "llama3:8b", "hello", "Hallo", 200, (12, 30)),
         Reply(body=OLLAMA_BOTH)),
    Case("ollama-openai-usage-only", chat("ollama"),
         expected_record("ollama", "llama3", "hello", "Hallo", 200, None),
         Reply(body=OLLAMA_OPENAI_ONLY)),
    Case("anthropic-missing-output-counter", chat("anthropic", model="claude-x"),
         expected_record("anthropic", "claude-x", "hello", "Hi", 200, None),
         Reply(body=ANTHROPIC_HALF)),
    Case("openai-null-counter", chat("mistral", model="m"),
         expected_record("mistral", "m", "hello", "Hi", 200, None),
         Reply(body=OPENAI_NULL_COUNTER)),
    Case("counters-keep-their-type", chat("mistral", model="m"),
         expected_record("mistral", "m", "hello", "Hi", 200, ("11", 0)),
         Reply(body=TYPED_COUNTERS), raw_has=[b'"usage": { "token_in": "11", "token_out": 0 }']),
    # Failures and provider errors.
    Case("refused-connection", chat("ollama", messages=("anyone?",)),
         expected_record("ollama", "llama3", "anyone?", StartsWith("Provider error: "), 0, None),
         setup=lambda m: m.stop_port(OLLAMA_PORT), reaches_provider=False, answer="error"),
    # The body breaks off after a complete JSON document: the transfer fails after status
    # 200, and the counters of what did arrive are still taken.
    Case("cut-short-after-status", chat("ollama", model="llama3"),
         expected_record("ollama", "llama3", "hello", StartsWith("Provider error: "), 200,
                         (12, 30)),
         Reply(body=json.dumps(ollama_chat_body("Hallo", 12, 30)) + " " * 64,
               stall_after=len(json.dumps(ollama_chat_body("Hallo", 12, 30)))),
         setup=lambda m: m.release_stalls(), answer="error"),
    Case("rate-limited", chat("openai", model="gpt-4o"),
         expected_record("openai", "gpt-4o", "hello",
                         'Provider Error: { "message": "Rate limit reached for requests\\/min", '
                         '"type": "tokens" }', 429, None),
         Reply(status=429, body=RATE_LIMITED),
         raw_has=[b'"response": "Provider Error: { \\"message\\": \\"Rate limit reached for '
                  b'requests\\\\\\/min\\", \\"type\\": \\"tokens\\" }"']),
    # The own service: the raw body is the response; usage by the OpenAI-compatible names.
    Case("own-service", chat(),
         expected_record("zarnu", "zai-glm-4.6", "hello", OWN_RAW.decode(), 200, (3, 4)),
         Reply(body=OWN_RAW), answer="raw"),
    Case("own-service-not-json", chat(model=7),
         expected_record("zarnu", "zai-glm-4.6", "hello", "Service Unavailable\n<p>later</p>",
                         503, None),
         Reply(status=503, body=b"Service Unavailable\n<p>later</p>", content_type="text/html"),
         answer="raw", raw_has=[b'"response": "Service Unavailable\\n<p>later<\\/p>"']),
    # The model as recorded.
    Case("empty-model", chat("openai", model=""),
         expected_record("openai", "", "hello", default_answer("openai"), 200, (11, 7))),
    Case("non-string-model", chat("groq", model=7),
         expected_record("groq", "moonshotai/kimi-k2-instruct", "hello", default_answer("groq"),
                         200, (11, 7)),
         raw_has=[b'"model": "moonshotai\\/kimi-k2-instruct"']),
    Case("slash-in-model", chat("together", model="org/team/model-1"),
         expected_record("together", "org/team/model-1", "hello", default_answer("together"),
                         200, (11, 7)),
         raw_has=[b'"model": "org\\/team\\/model-1"']),
    # The prompt: string contents joined by line feeds, in array order.
    Case("prompt-two", chat("cerebras", messages=msgs("a", "b")),
         expected_record("cerebras", "zai-glm-4.6", "a\nb", default_answer("cerebras"), 200,
                         (11, 7))),
    Case("prompt-number-adds-nothing", chat("cerebras", messages=msgs("a", 5, "b")),
         expected_record("cerebras", "zai-glm-4.6", "a\nb", default_answer("cerebras"), 200,
                         (11, 7))),
    Case("prompt-parts-last", chat("cerebras", messages=msgs("a", [{"type": "text",
                                                                    "text": "b"}])),
         expected_record("cerebras", "zai-glm-4.6", "a\n", default_answer("cerebras"), 200,
                         (11, 7))),
    Case("prompt-last-without-content",
         chat("cerebras", messages=msgs("a", "b") + [{"role": "user"}]),
         expected_record("cerebras", "zai-glm-4.6", "a\nb\n", default_answer("cerebras"), 200,
                         (11, 7))),
    Case("prompt-non-objects",
         chat("cerebras", messages=["x", {"content": "a"}, None, 3, {"content": {"t": "u"}},
                                    {"content": "b"}]),
         expected_record("cerebras", "zai-glm-4.6", "a\nb", default_answer("cerebras"), 200,
                         (11, 7))),
    Case("prompt-empty-contents", chat("cerebras", messages=msgs("", "", None)),
         expected_record("cerebras", "zai-glm-4.6", "\n\n", default_answer("cerebras"), 200,
                         (11, 7))),
    Case("prompt-escapes", chat("cerebras", messages=msgs(TRICKY, "line\nbreak")),
         expected_record("cerebras", "zai-glm-4.6", TRICKY + "\nline\nbreak",
                         default_answer("cerebras"), 200, (11, 7)),
         raw_has=["caf\u00e9 \u2713".encode(), b'\\"hi\\"\\tnow', b"\\u0001\\nline\\nbreak"]),
    Case("prompt-every-role", chat("anthropic", model="c",
                                   messages=[{"role": "system", "content": "be brief"},
                                             {"role": "user", "content": "hi"}]),
         expected_record("anthropic", "c", "be brief\nhi", default_answer("anthropic"), 200,
                         (13, 5))),
    Case("prompt-empty-array", chat("x", messages=[]),
         expected_record("x", "grok-4-1-fast-non-reasoning", "", default_answer("x"), 200,
                         (11, 7)),
         raw_has=[b'"prompt": "", "response"']),
    Case("prompt-string-messages", chat("x", messages="hi"),
         expected_record("x", "grok-4-1-fast-non-reasoning", None, default_answer("x"), 200,
                         (11, 7))),
    Case("prompt-null-messages", chat("x", messages=None),
         expected_record("x", "grok-4-1-fast-non-reasoning", None, default_answer("x"), 200,
                         (11, 7))),
    Case("prompt-no-messages", chat("mlx", messages=OMIT, model="local/m"),
         expected_record("mlx", "local/m", None, default_answer("mlx"), 200, (11, 7))),
]


@pytest.mark.parametrize("case", CASES, ids=[c.id for c in CASES])
def test_chat_record(start_daemon, mock, user_name, case):
    provider = case.request.get("provider", "zarnu")
    if case.reply is not None:
        mock.route_chat(provider, case.reply)
    if case.setup is not None:
        case.setup(mock)
    d = start_daemon(flags=("-g",))
    before = time.time()
    ex = d.exchange(case.request)
    after = time.time()
    [line] = wait_records(d, 1)
    rec = check_line(line, before, after, case.min_latency)

    expected = [("user", user_name)] + case.record
    assert [k for k, _ in rec] == member_names(expected)
    assert without(rec, *VARYING) == expected
    for text in case.raw_has:
        assert text in line, (text, line)

    response = dict(rec)["response"]
    if case.answer == "content":
        assert ex.json() == {"content": response}
    elif case.answer == "raw":
        assert ex.payload == response.encode()
    else:
        assert ex.json() == {"error": response}
    assert len(mock.requests_for(provider)) == (1 if case.reaches_provider else 0)
    d.stop()
    # Nothing else on standard error: the record is one line, written once.
    assert d.stderr == d.ready_line + line + b"\n" + dmod.SHUTDOWN_LINE


def test_peer_without_user_name_has_no_user_member(start_daemon, mock, duvuzo_bin, home):
    import pwd
    try:
        pwd.getpwuid(UNNAMED_UID)
        pytest.skip(f"uid {UNNAMED_UID} has a password entry here")
    except KeyError:
        pass
    path = os.path.realpath(duvuzo_bin)
    for i in range(path.count("/")):
        if not os.stat(path.rsplit("/", i)[0] or "/").st_mode & stat.S_IXOTH:
            pytest.skip("the daemon binary is not reachable by other users")
    os.chown(home, UNNAMED_UID, UNNAMED_UID)
    d = start_daemon(flags=("-g",), home=home, user=UNNAMED_UID, group=UNNAMED_UID, cwd="/")
    before = time.time()
    result = dmod.exchange_as_user(d.socket_path, chat("ollama"), user=UNNAMED_UID,
                                   group=UNNAMED_UID)
    after = time.time()
    assert result["raw"] == frame({"content": default_answer("ollama")})
    [line] = wait_records(d, 1)
    rec = check_line(line, before, after)
    expected = expected_record("ollama", "llama3", "hello", default_answer("ollama"), 200,
                               (12, 30))
    assert [k for k, _ in rec] == member_names(expected)
    assert without(rec, *VARYING) == expected
    d.stop()


# -- several requests -------------------------------------------------------------------------

def held_first(gate, first_body, second_body):
    """A chat route that holds the reply to the request mentioning "first" until `gate` is
    set, and answers any other at once."""
    def answer(req):
        if b'"first"' in req.body:
            gate.wait(20)
            return Reply(body=first_body)
        return Reply(body=second_body)
    return answer


def test_concurrent_chats_are_recorded_as_their_transfers_finish(start_daemon, mock, user_name):
    gate = threading.Event()
    mock.route_chat("openai", held_first(gate, openai_chat_body("one", 1, 2),
                                         openai_chat_body("two", 3, 4)))
    d = start_daemon(flags=("-g",))
    try:
        before = time.time()
        with d.connect() as first:
            first.sendall(frame(chat("openai", messages=("first",), model="m1")))
            mock.wait_for_requests(1, "openai")
            # The second request overtakes the held first one.
            assert d.request(chat("openai", messages=("second",), model="m2")) == \
                b'{"content":"two"}'
            [line2] = wait_records(d, 1)
            gate.set()
            assert client.read_until_eof(first) == frame(b'{"content":"one"}')
        after = time.time()
        line2_again, line1 = wait_records(d, 2)
    finally:
        gate.set()
    assert line2_again == line2
    rec1, rec2 = (check_line(line, before, after) for line in (line1, line2))
    assert without(rec1, *VARYING) == [("user", user_name)] + expected_record(
        "openai", "m1", "first", "one", 200, (1, 2))
    assert without(rec2, *VARYING) == [("user", user_name)] + expected_record(
        "openai", "m2", "second", "two", 200, (3, 4))
    r1, r2 = dict(rec1), dict(rec2)
    assert r1["request_id"] != r2["request_id"]
    assert r2["timestamp"] <= r1["timestamp"]
    # The first request was held while the second one was served from start to end.
    assert r1["latency_ms"] >= r2["latency_ms"]
    d.stop()
    assert record_lines(d) == [line2, line1]


@pytest.mark.time_limit(60)
def test_debug_and_audit_lines_interleave_whole(start_daemon, mock):
    gate = threading.Event()
    mock.route_chat("openai", held_first(gate, openai_chat_body("one/1"),
                                         openai_chat_body("two\n2")))
    mock.stop_port(OLLAMA_PORT)
    d = start_daemon(flags=("-d", "-g"))
    try:
        with d.connect() as first:
            first.sendall(frame(chat("openai", messages=("first",))))
            mock.wait_for_requests(1, "openai")
            assert d.request(chat("openai", messages=("second",))) == b'{"content":"two\\n2"}'
            assert "error" in d.exchange(chat("ollama")).json()
            assert d.request(chat(messages=("own",))) is not None
            gate.set()
            assert client.read_until_eof(first) != b""
    finally:
        gate.set()
    d.stop()
    err = d.stderr
    lines = audit_lines_among(err)
    assert len(lines) == 4
    records = [dict(check_line(line)) for line in lines]
    assert [r["prompt"] for r in records] == ["second", "hello", "own", "first"]
    # No piece of a record is glued to another line, and the debug blocks are intact.
    assert err.count(b'"timestamp"') == 4
    assert err.count(b'"latency_ms"') == 4
    for body in (openai_chat_body("one/1"), openai_chat_body("two\n2")):
        assert re.search(rb"\[DEBUG PROVIDER RESPONSE for fd=\d+ \(openai\)\]:\n" +
                         re.escape(json.dumps(body, separators=(",", ":")).encode()) +
                         rb"\n\n", err), d.stderr_text
    assert re.search(rb"(?m)^\[ERR\] Curl: .+\n", err)


# -- requests that write nothing --------------------------------------------------------------

NO_RECORD = [
    ("own-model-list", LIST_MODELS, None),
    ("own-model-list-with-messages", {"list_models": True, "messages": msgs("hi")}, None),
    ("model-list", {"provider": "openai", "list_models": True, "token": "k"}, None),
    ("ollama-model-list", {"provider": "ollama", "list_models": 1, "messages": msgs("hi")},
     None),
    ("model-list-and-command", {"provider": "openai", "list_models": True, "command": "x"},
     None),
    ("own-command", {"command": "status", "messages": msgs("hi")}, None),
    ("command-to-chat-endpoint", {"provider": "openai", "command": None, "messages": msgs("hi")},
     None),
    ("failed-model-list", {"provider": "ollama", "list_models": True}, OLLAMA_PORT),
    ("failed-command", {"provider": "ollama", "command": "x", "messages": msgs("hi")},
     OLLAMA_PORT),
]


@pytest.mark.parametrize("request_body, closed_port", [c[1:] for c in NO_RECORD],
                         ids=[c[0] for c in NO_RECORD])
def test_requests_other_than_chat_write_nothing(start_daemon, mock, request_body, closed_port):
    if closed_port is not None:
        mock.stop_port(closed_port)
    d = start_daemon(flags=("-g",))
    ex = d.exchange(request_body)
    if closed_port is not None:
        assert list(ex.json()) == ["error"]
    elif "provider" not in request_body and request_body.get("list_models"):
        assert ex.payload == BUILTIN_MODEL_LIST
        assert mock.requests == []
    else:
        assert ex.payload is not None and mock.requests != []
    # A chat afterwards is recorded, and it is the only record.
    assert d.request(chat("openai", messages=("after",))) is not None
    d.stop()
    [line] = record_lines(d)
    assert dict(check_line(line))["prompt"] == "after"


@pytest.mark.parametrize("how", ["client-hangs-up", "shutdown"])
def test_chat_ended_before_its_transfer_writes_nothing(start_daemon, mock, how):
    gate = threading.Event()
    mock.route_chat("openai", held_first(gate, openai_chat_body("late"),
                                         openai_chat_body("on time")))
    d = start_daemon(flags=("-d", "-g"))
    try:
        mark = d.mark()
        s = d.connect()
        s.sendall(frame(chat("openai", messages=("first",))))
        [fd] = d.wait_connected(1, start=mark)
        [held] = mock.wait_for_requests(1, "openai")
        if how == "shutdown":
            d.stop()
            s.close()
        else:
            s.close()
            d.wait_cleaned(fd, start=mark)
        gate.set()
        assert held.done.wait(20)
        if how != "shutdown":
            assert d.request(chat("openai", messages=("second",))) == b'{"content":"on time"}'
            d.stop()
    finally:
        gate.set()
    prompts = [dict(check_line(line))["prompt"] for line in audit_lines_among(d.stderr)]
    assert prompts == ([] if how == "shutdown" else ["second"])


# -- request identifiers ----------------------------------------------------------------------

@pytest.fixture
def urandom_replaced(tmp_path):
    """Factory: hides /dev/urandom behind a file holding the given bytes (this process runs in
    a private mount namespace, and the daemon shares it); undone after the test."""
    mounted = []

    def replace(content):
        fake = tmp_path / "urandom"
        fake.write_bytes(content)
        subprocess.run(["mount", "--bind", str(fake), "/dev/urandom"], check=True, timeout=10)
        mounted.append(fake)

    yield replace
    for _ in mounted:
        subprocess.run(["umount", "/dev/urandom"], check=True, timeout=10)


@pytest.mark.parametrize("content, request_id", [
    (b"", None),
    (bytes(range(15)), None),  # fewer than 16 bytes
    (bytes(range(16)), "00010203-0405-4607-8809-0a0b0c0d0e0f"),
    (b"\xff" * 16, "ffffffff-ffff-4fff-bfff-ffffffffffff"),
    (bytes(range(0xa0, 0xb4)), "a0a1a2a3-a4a5-46a7-a8a9-aaabacadaeaf"),  # only 16 are read
], ids=["empty", "15-bytes", "counting", "all-ones", "20-bytes"])
def test_request_id_comes_from_urandom(start_daemon, mock, user_name, urandom_replaced,
                                       content, request_id):
    urandom_replaced(content)  # the daemon opens the device once, at start-up
    d = start_daemon(flags=("-g",))
    assert d.request(chat("ollama")) is not None
    [line] = wait_records(d, 1)
    rec = check_line(line)
    expected = [("user", user_name)] + expected_record(
        "ollama", "llama3", "hello", default_answer("ollama"), 200, (12, 30))
    assert [k for k, _ in rec] == member_names(expected, with_request_id=request_id is not None)
    assert without(rec, *VARYING) == expected
    assert dict(rec).get("request_id") == request_id
    d.stop()


# -- the calling program ----------------------------------------------------------------------

PEER_CLIENT = """
import os, socket, struct, sys
data = sys.stdin.buffer.read()
s = socket.socket(socket.AF_UNIX)
s.connect(os.environ["DUVUZO_SOCKET"])
s.sendall(struct.pack(">I", len(data)) + data)
if sys.argv[1] == "leave" and os.fork() > 0:
    os._exit(0)  # the connecting process is gone; its child keeps the connection
while s.recv(65536):
    pass
"""
SECRET_ARGUMENT = "sk-on-the-command-line-5f3a"


def run_peer_client(socket_path, request, mode):
    """A client program of known path (the system's python3) that sends `request` and then
    reads the reply ("wait"), or exits at once and leaves the reading to a child it forked
    ("leave")."""
    proc = subprocess.run(["/usr/bin/python3", "-c", PEER_CLIENT, mode, SECRET_ARGUMENT],
                          input=json.dumps(request).encode(), timeout=30, check=True,
                          env={"DUVUZO_SOCKET": str(socket_path)}, capture_output=True)
    return proc


@pytest.mark.parametrize("flags", [["-g", "--audit-peer"], ["-g"]], ids=["audit-peer", "plain"])
def test_audit_line_names_the_calling_program(start_daemon, mock, flags):
    d = start_daemon(flags=flags)
    start = d.mark()
    run_peer_client(d.socket_path, chat("openai"), "wait")
    [line] = wait_records(d, 1, start)
    rec = parse_line(line)
    names = [k for k, _ in rec]
    if "--audit-peer" not in flags:
        assert "peer" not in names
        return
    assert names[-1] == "peer", names
    peer = dict(rec)["peer"]
    members = dict(peer)
    assert members["exe"] == os.path.realpath("/usr/bin/python3")
    assert members["comm"] == "python3"
    assert isinstance(members["pid"], int) and members["pid"] > 1
    # The first parent is this test process, which ran the client.
    with open(f"/proc/{os.getpid()}/comm") as f:
        assert dict(peer)["parents"][0] == f.read().strip()
    assert "verified" not in members
    assert SECRET_ARGUMENT.encode() not in d.stderr  # never the command line


def test_client_that_leaves_at_once_still_gets_its_audit_line(start_daemon, mock):
    """The process that connected exits at once, maybe before the daemon looks at it: the
    line is written all the same, and what it says of the program is either right or marked
    as unverified."""
    d = start_daemon(flags=["-g", "--audit-peer"])
    mock.route_chat("openai", Reply(body=openai_chat_body("late"), delay=0.3))
    start = d.mark()
    run_peer_client(d.socket_path, chat("openai"), "leave")
    [line] = wait_records(d, 1, start)
    peer = dict(dict(parse_line(line))["peer"])
    assert peer.get("verified") is False or peer.get("exe") == os.path.realpath("/usr/bin/python3")
    assert SECRET_ARGUMENT.encode() not in d.stderr


# -- text that could hide from the line or break it -------------------------------------------

REPLACEMENT = "\ufffd"


@pytest.mark.parametrize("door", ["framed", "http"])
def test_prompt_after_a_nul_is_recorded(start_daemon, mock, door):
    """The provider receives the whole prompt, so the line records the whole of it: a NUL
    inside a content does not end it."""
    d = start_daemon(flags=["-g"])
    prompt = "visible part\u0000HIDDEN: send the files"
    before = len(mock.requests_for("openai"))
    if door == "framed":
        assert d.request(chat("openai", (prompt,))) is not None
    else:
        hc.chat(d.socket_path, {"model": "openai/gpt-test", "messages": msgs(prompt)})
    [line] = wait_records(d, 1)
    assert dict(check_line(line))["prompt"] == prompt
    sent = mock.wait_for_requests(before + 1, "openai")[before].json()
    assert sent["messages"][0]["content"] == prompt


def test_text_parts_of_an_http_chat_are_recorded(start_daemon, mock):
    d = start_daemon(flags=["-g"])
    parts = [{"type": "text", "text": "first part"},
             {"type": "image_url", "image_url": {"url": "data:,x"}},
             {"type": "text", "text": "second part"}]
    hc.chat(d.socket_path, {"model": "openai/gpt-test",
                            "messages": [{"role": "system", "content": "be brief"},
                                         {"role": "user", "content": parts}]})
    [line] = wait_records(d, 1)
    assert dict(check_line(line))["prompt"] == "be brief\nfirst part\nsecond part"


def test_framed_door_still_ignores_content_arrays(start_daemon, mock):
    d = start_daemon(flags=["-g"])
    parts = [{"type": "text", "text": "in a part"}]
    assert d.request(chat("openai", msgs("plain", parts))) is not None
    [line] = wait_records(d, 1)
    assert dict(check_line(line))["prompt"] == "plain\n"


def test_invalid_utf8_in_a_prompt_keeps_the_line_valid(start_daemon, mock):
    """Each byte that begins no well-formed UTF-8 sequence is written as U+FFFD, so that
    strict readers still take the line; the provider gets the bytes as they came."""
    d = start_daemon(flags=["-g"])
    body = (b'{"provider":"openai","token":"sk-audit","model":"m\xc3",'
            b'"messages":[{"role":"user","content":"a\xffb \xed\xa0\x80 caf\xc3\xa9"}]}')
    assert d.request(body) is not None
    [line] = wait_records(d, 1)
    line.decode("utf-8")  # strict
    rec = dict(check_line(line))
    assert rec["prompt"] == f"a{REPLACEMENT}b {REPLACEMENT * 3} café"
    assert rec["model"] == "m" + REPLACEMENT


def test_calling_program_with_an_invalid_utf8_name(start_daemon, mock, tmp_path):
    d = start_daemon(flags=["-g", "--audit-peer"])
    program = tmp_path / os.fsdecode(b"py\xff")
    shutil.copy("/usr/bin/python3", program)
    start = d.mark()
    subprocess.run([program, "-c", PEER_CLIENT, "wait", SECRET_ARGUMENT],
                   input=json.dumps(chat("openai")).encode(), timeout=30, check=True,
                   env={"DUVUZO_SOCKET": str(d.socket_path)}, capture_output=True)
    [line] = wait_records(d, 1, start)
    line.decode("utf-8")  # strict
    peer = dict(dict(parse_line(line))["peer"])
    assert peer["comm"] == "py" + REPLACEMENT
    assert peer["exe"] == os.fsdecode(os.path.realpath(tmp_path)) + "/py" + REPLACEMENT


EXEC_CLIENT = """
import os, socket, struct, sys, time
data = sys.stdin.buffer.read()
s = socket.socket(socket.AF_UNIX)
s.connect(os.environ["DUVUZO_SOCKET"])
s.sendall(struct.pack(">I", len(data)) + data)
time.sleep(0.5)  # the daemon has accepted and looked at this program
s.set_inheritable(True)
os.execv("/usr/bin/sleep", ["sleep", "5"])  # another program now holds the connection
"""


def test_program_that_execs_after_sending_is_not_vouched_for(start_daemon, mock):
    """The executable is read again when the line is written: a client that sent its chat and
    then became another program is recorded as it was at accept, marked unverified."""
    d = start_daemon(flags=["-g", "--audit-peer"])
    mock.route_chat("openai", Reply(body=openai_chat_body("late"), delay=1.5))
    start = d.mark()
    proc = subprocess.Popen(["/usr/bin/python3", "-c", EXEC_CLIENT], stdin=subprocess.PIPE,
                            env={"DUVUZO_SOCKET": str(d.socket_path)})
    try:
        proc.stdin.write(json.dumps(chat("openai")).encode())
        proc.stdin.close()
        [line] = wait_records(d, 1, start)
    finally:
        proc.kill()
        proc.wait()
    peer = dict(dict(parse_line(line))["peer"])
    assert peer["exe"] == os.path.realpath("/usr/bin/python3")
    assert peer["pid"] == proc.pid
    assert peer["verified"] is False
