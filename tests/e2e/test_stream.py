"""Streamed answers through the HTTP door: events reach the client as the provider writes
them (passed through for OpenAI-compatible rows, translated for Anthropic), a slow reader
pauses the transfer instead of growing the daemon's memory, errors before and during a
stream, a hang-up that cancels it, and the audit line of a stream."""

import json
import random
import socket
import time

import pytest

from harness import client
from harness import http as hc
from harness.mock import Reply
from ask_support import ask_bin, run_with_terminal_output  # noqa: F401 (fixture)
from reliability_support import fd_census, rss_kib

pytestmark = pytest.mark.transfer

EVENT_SIZE = 160  # every event of the mock's OpenAI stream is padded to this many bytes


def openai_event(obj):
    """One event of exactly EVENT_SIZE bytes (the JSON padded with blanks)."""
    text = json.dumps(obj, separators=(",", ":"))
    data = "data: " + text
    assert len(data) + 2 <= EVENT_SIZE, len(data)
    return (data + " " * (EVENT_SIZE - len(data) - 2) + "\n\n").encode()


def openai_stream(words, usage=True):
    events = [openai_event({"id": "c1", "object": "chat.completion.chunk", "created": 1,
                            "model": "m", "choices": [{"index": 0, "delta": {"content": w},
                                                       "finish_reason": None}]})
              for w in words]
    if usage:
        events.append(openai_event({"id": "c1", "object": "chat.completion.chunk", "created": 1,
                                    "model": "m", "choices": [],
                                    "usage": {"prompt_tokens": 5, "completion_tokens": 3,
                                              "total_tokens": 8}}))
    events.append(b"data: [DONE]\n\n")
    return b"".join(events)


def anthropic_stream(texts, error=None):
    def ev(kind, obj):
        return f"event: {kind}\ndata: {json.dumps(obj)}\n\n".encode()
    out = [ev("message_start", {"type": "message_start", "message": {
        "id": "msg_7", "type": "message", "role": "assistant", "model": "claude-test",
        "content": [], "usage": {"input_tokens": 11, "output_tokens": 1}}}),
        ev("content_block_start", {"type": "content_block_start", "index": 0,
                                   "content_block": {"type": "text", "text": ""}}),
        ev("ping", {"type": "ping"})]
    for t in texts:
        out.append(ev("content_block_delta", {"type": "content_block_delta", "index": 0,
                                              "delta": {"type": "text_delta", "text": t}}))
    if error:
        out.append(ev("error", {"type": "error", "error": {"type": "overloaded_error",
                                                          "message": error}}))
        return b"".join(out)
    out += [ev("content_block_stop", {"type": "content_block_stop", "index": 0}),
            ev("message_delta", {"type": "message_delta", "delta": {"stop_reason": "end_turn"},
                                 "usage": {"output_tokens": 4}}),
            ev("message_stop", {"type": "message_stop"})]
    return b"".join(out)


def stream_request(model, **members):
    body = json.dumps({"model": model, "stream": True,
                       "messages": [{"role": "user", "content": "count"}], **members}).encode()
    return (b"POST /v1/chat/completions HTTP/1.1\r\nHost: localhost\r\n"
            b"Content-Type: application/json\r\nContent-Length: %d\r\n\r\n" % len(body) + body)


def open_stream(d, model, **members):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(30)
    s.connect(d.socket_path)
    s.sendall(stream_request(model, **members))
    return s


def read_all(s):
    chunks = []
    while True:
        data = s.recv(65536)
        if not data:
            return b"".join(chunks)
        chunks.append(data)


def split_response(raw):
    head, _, body = raw.partition(b"\r\n\r\n")
    return head, body


def chunks_of(body):
    """The JSON events of an OpenAI stream, and whether it ended with [DONE]."""
    events, done = [], False
    for block in body.split(b"\n\n"):
        if not block.strip():
            continue
        assert block.startswith(b"data: "), block
        data = block[len(b"data: "):]
        if data == b"[DONE]":
            done = True
        else:
            events.append(json.loads(data))
    return events, done


def test_openai_stream_passes_through_as_it_comes(start_daemon, mock):
    stream = openai_stream(["one ", "two ", "three ", "four"])
    mock.route_chat("openai", Reply(body=stream, content_type="text/event-stream",
                                    drip=(EVENT_SIZE, 0.4)))
    d = start_daemon(flags=["-g"])
    started = time.monotonic()
    s = open_stream(d, "openai/gpt-test", stream_options={"include_usage": True})
    first = b""
    while b"\n\n" not in first.partition(b"\r\n\r\n")[2]:
        first += s.recv(65536)
    first_at = time.monotonic() - started
    rest = read_all(s)
    total = time.monotonic() - started
    s.close()
    head, body = split_response(first + rest)
    assert head.startswith(b"HTTP/1.1 200 ") and b"Content-Type: text/event-stream" in head
    assert body == stream  # no re-encoding
    assert first_at < 0.4 < total, (first_at, total)  # the first event before the last
    [req] = mock.wait_for_requests(1, "openai")
    assert req.json()["stream"] is True
    assert req.json()["stream_options"] == {"include_usage": True}  # passed on untouched
    client.wait_until(lambda: b'"stream": true' in d.stderr, message="the audit line")
    rec = json.loads([l for l in d.stderr.split(b"\n") if l.startswith(b'{ "timestamp"')][0])
    assert rec["response"] == "one two three four"
    assert rec["usage"] == {"token_in": 5, "token_out": 3}
    assert rec["door"] == "http" and rec["stream"] is True
    assert 0 <= rec["first_byte_ms"] < 400
    print(f"first event through the daemon after {first_at * 1000:.1f} ms, last at "
          f"{total * 1000:.0f} ms")


@pytest.mark.parametrize("include_usage", [False, True])
def test_anthropic_stream_is_translated(daemon, mock, include_usage):
    mock.route_chat("anthropic", Reply(body=anthropic_stream(["Bon", "jour", " !"]),
                                       content_type="text/event-stream"))
    members = {"stream_options": {"include_usage": True}} if include_usage else {}
    s = open_stream(daemon, "anthropic", **members)
    head, body = split_response(read_all(s))
    s.close()
    assert head.startswith(b"HTTP/1.1 200 ")
    events, done = chunks_of(body)
    assert done
    assert all(e["object"] == "chat.completion.chunk" and e["id"] == "msg_7" for e in events)
    text = "".join(e["choices"][0]["delta"].get("content", "") for e in events if e["choices"])
    assert text == "Bonjour !"
    finish = [e["choices"][0]["finish_reason"] for e in events if e["choices"]]
    assert finish[-1] == "stop"
    if include_usage:
        assert events[-1]["choices"] == [] and events[-1]["usage"] == {
            "prompt_tokens": 11, "completion_tokens": 4, "total_tokens": 15}
    [req] = mock.wait_for_requests(1, "anthropic")
    assert req.json()["stream"] is True


def test_error_before_the_stream_is_the_ordinary_error(daemon, mock):
    mock.route_chat("openai", Reply(status=429, body=b'{"error":{"message":"slow down"}}'))
    s = open_stream(daemon, "openai")
    head, body = split_response(read_all(s))
    assert head.startswith(b"HTTP/1.1 429 ") and body == b'{"error":{"message":"slow down"}}'
    mock.stop_port(8080)
    try:
        head, body = split_response(read_all(open_stream(daemon, "mlx")))
    finally:
        mock.start_port(8080)
    assert head.startswith(b"HTTP/1.1 502 ") and json.loads(body)["error"]["message"]


@pytest.mark.parametrize("row", ["anthropic", "openai"])
def test_error_in_the_middle_of_a_stream(daemon, mock, row):
    if row == "anthropic":
        reply = Reply(body=anthropic_stream(["half"], error="Overloaded"),
                      content_type="text/event-stream")
    else:  # the provider's connection closes after two events, the answer cut short
        reply = Reply(body=openai_stream(["a", "b", "c"]), content_type="text/event-stream",
                      stall_after=2 * EVENT_SIZE)
    mock.route_chat(row, reply)
    s = open_stream(daemon, row)
    got = b""
    if row == "openai":
        while (got.partition(b"\r\n\r\n")[2]).count(b"\n\n") < 2:
            got += s.recv(65536)
        mock.release_stalls()
    head, body = split_response(got + read_all(s))
    assert head.startswith(b"HTTP/1.1 200 ")
    events, done = chunks_of(body)
    assert done, body[-300:]
    assert "error" in events[-1] and events[-1]["error"]["message"], events[-1]
    if row == "anthropic":
        assert events[-1]["error"]["message"] == "Overloaded"


def received(body):
    """What a client reading `body` as an event stream gets: the texts, the error messages and
    the number of [DONE] events. Every event must parse (nothing half-written or glued)."""
    assert body.endswith(b"\n\n"), body[-200:]
    texts, errors, done = [], [], 0
    for block in body.split(b"\n\n")[:-1]:
        assert block.startswith(b"data: "), block
        data = block[len(b"data: "):]
        if data == b"[DONE]":
            done += 1
            continue
        event = json.loads(data)  # a glued or half event fails here, as it does in the SDKs
        if "error" in event:
            errors.append(event["error"]["message"])
        elif event["choices"]:
            texts.append(event["choices"][0]["delta"]["content"])
    return texts, errors, done


_ABC = openai_stream(["a", "b", "c"])
_PAD = b"unsent"  # announced by Content-Length, never sent: the transfer fails after the rest
_OVERLOADED = anthropic_stream(["half"], error="Overloaded")


@pytest.mark.parametrize("row,reply,texts,error", [
    # Over TLS, with Content-Length: the connection closes early, the transfer fails (with
    # libcurl's text, whatever it is: "" matches any).
    ("openai", Reply(body=_ABC, stall_after=EVENT_SIZE + 40), ["a"], ""),
    ("openai", Reply(body=_ABC, stall_after=2 * EVENT_SIZE - 1), ["a"], ""),
    ("openai", Reply(body=_ABC + _PAD, stall_after=len(_ABC)), ["a", "b", "c"], None),
    ("anthropic", Reply(body=_OVERLOADED + _PAD, stall_after=len(_OVERLOADED)), ["", "half"],
     "Overloaded"),
    # Plain HTTP, the body ending at close: the transfer ends as if complete.
    ("mlx", Reply(body=_ABC[:EVENT_SIZE + 40], no_length=True), ["a"], "in the middle of an event"),
    ("mlx", Reply(body=_ABC[:2 * EVENT_SIZE - 1], no_length=True), ["a"],
     "in the middle of an event"),
    ("mlx", Reply(body=_ABC[:2 * EVENT_SIZE], no_length=True), ["a", "b"], "without [DONE]"),
    ("mlx", Reply(body=_ABC, no_length=True), ["a", "b", "c"], None),
], ids=["tls cut in an event", "tls cut before a blank line", "tls cut after [DONE]",
        "anthropic error event then a cut", "plain cut in an event",
        "plain cut before a blank line", "plain end without [DONE]", "plain whole stream"])
def test_a_cut_stream_ends_with_whole_events_and_one_error(daemon, mock, row, reply, texts,
                                                           error):
    reply.content_type = "text/event-stream"
    mock.route_chat(row, reply)
    mock.release_stalls()  # a stalled reply closes as soon as its bytes are out
    s = open_stream(daemon, row)
    head, body = split_response(read_all(s))
    s.close()
    assert head.startswith(b"HTTP/1.1 200 ")
    got_texts, got_errors, done = received(body)
    assert got_texts == texts
    assert done == 1, body[-300:]
    if error is None:
        assert got_errors == []
    else:
        assert len(got_errors) == 1 and error in got_errors[0], got_errors


def test_slow_reader_pauses_the_transfer(start_daemon, mock, sanitized):
    """A client that reads nothing for a while must not make the daemon hold the whole
    answer: beyond 256 KiB unsent the transfer pauses; the stream completes intact."""
    words = [f"w{i:06d} " for i in range(40000)]  # 6.4 MB of events
    stream = openai_stream(words, usage=False)
    mock.route_chat("openai", Reply(body=stream, content_type="text/event-stream"))
    d = start_daemon(flags=["-d"])
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
    s.settimeout(60)
    s.connect(d.socket_path)
    before = rss_kib(d.proc.pid)
    s.sendall(stream_request("openai"))
    time.sleep(2)  # reads nothing
    held = rss_kib(d.proc.pid) - before
    body = split_response(read_all(s))[1]
    s.close()
    assert body == stream
    print(f"daemon memory while the client read nothing: +{held} KiB for a "
          f"{len(stream) >> 10} KiB stream")
    if not sanitized:  # the sanitizers keep freed memory in quarantine on purpose
        assert held < 4096, f"the daemon held {held} KiB while the client read nothing"


def vm_kib(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise AssertionError(f"no {field} for pid {pid}")


def test_steady_slow_reader_keeps_memory_near_the_backlog(start_daemon, mock, sanitized):
    """A client that keeps reading, but a little slower than the provider writes, never lets
    the output empty: the daemon must still drop what was sent instead of keeping the stream."""
    words = [f"w{i:06d} " for i in range(70000)]  # 11.2 MB of events
    stream = openai_stream(words, usage=False)
    d = start_daemon()
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
    s.settimeout(60)
    s.connect(d.socket_path)
    # A first small stream sets up what any transfer needs (TLS, the CA file, the handles).
    mock.route_chat("openai", Reply(body=openai_stream(["warm"]), content_type="text/event-stream"),
                    Reply(body=stream, content_type="text/event-stream"))
    warm = open_stream(d, "openai")
    assert b"warm" in read_all(warm)
    warm.close()
    before = vm_kib(d.proc.pid, "VmHWM")
    s.sendall(stream_request("openai"))
    chunks = []
    while True:
        data = s.recv(16384)
        if not data:
            break
        chunks.append(data)
        time.sleep(0.004)
    s.close()
    grown = vm_kib(d.proc.pid, "VmHWM") - before
    assert split_response(b"".join(chunks))[1] == stream
    print(f"daemon peak memory grew by {grown} KiB for a {len(stream) >> 10} KiB stream read "
          f"16 KiB every 4 ms")
    if not sanitized:  # the sanitizers keep freed memory in quarantine on purpose
        assert grown < 2048, f"the daemon's peak grew by {grown} KiB for a steady slow reader"


def test_hang_up_mid_stream_cancels_and_is_recorded(start_daemon, mock):
    stream = openai_stream(["one ", "two ", "three"])
    mock.route_chat("openai", Reply(body=stream, content_type="text/event-stream",
                                    stall_after=2 * EVENT_SIZE))
    d = start_daemon(flags=["-g"])
    s = open_stream(d, "openai")
    got = b""
    while (got.partition(b"\r\n\r\n")[2]).count(b"\n\n") < 2:  # two events
        got += s.recv(65536)
    [req] = mock.wait_for_requests(1, "openai")
    assert fd_census(d.proc.pid)["tcp"] == 1
    s.close()
    # The transfer is cancelled at once: its provider connection is closed, not kept.
    client.wait_until(lambda: fd_census(d.proc.pid)["tcp"] == 0, timeout=10,
                      message="the provider connection closed")
    client.wait_until(lambda: b'"cancelled": true' in d.stderr, message="the cancelled line")
    rec = json.loads([l for l in d.stderr.split(b"\n") if l.startswith(b'{ "timestamp"')][0])
    assert rec["cancelled"] is True and rec["response"] == "one two "
    mock.release_stalls()


def audit_records(stderr):
    return [json.loads(l) for l in stderr.split(b"\n") if l.startswith(b'{ "timestamp"')]


def read_events(s, count):
    """Reads from `s` until `count` events of the body have come."""
    got = b""
    while got.partition(b"\r\n\r\n")[2].count(b"\n\n") < count:
        data = s.recv(65536)
        assert data, got
        got += data
    return got


def test_client_that_stops_reading_is_recorded_as_cancelled(start_daemon, mock):
    """A client that shuts its reading side shows up as a failed write, not as a hang-up; the
    stream still ended because the client left."""
    mock.route_chat("openai", Reply(body=openai_stream(["one ", "two ", "three ", "four"]),
                                    content_type="text/event-stream", drip=(EVENT_SIZE, 0.2)))
    d = start_daemon(flags=["-g"])
    s = open_stream(d, "openai")
    read_events(s, 1)
    s.shutdown(socket.SHUT_RD)
    client.wait_until(lambda: b'"stream": true' in d.stderr, message="the audit line")
    s.close()
    [rec] = audit_records(d.stderr)
    assert rec.get("cancelled") is True, rec
    assert rec["response"] in ("one ", "one two "), rec


def test_client_leaving_before_the_last_bytes_is_recorded_as_cancelled(start_daemon, mock):
    """The provider's stream is over, but its end still waits in the daemon for a client that
    does not read; the client leaves: it never got the whole answer."""
    words = [f"w{i:05d} " for i in range(2500)]  # 400 kB: more than the socket holds
    mock.route_chat("openai", Reply(body=openai_stream(words), content_type="text/event-stream"))
    d = start_daemon(flags=["-g", "-d"])
    s = open_stream(d, "openai")
    read_events(s, 1)
    client.wait_until(lambda: b"[DEBUG PROVIDER RESPONSE" in d.stderr,
                      message="the end of the provider's stream")
    s.close()
    client.wait_until(lambda: audit_records(d.stderr), message="the audit line")
    [rec] = audit_records(d.stderr)
    assert rec.get("cancelled") is True, {k: v for k, v in rec.items() if k != "response"}


def test_clients_leaving_mid_stream_are_all_recorded_as_cancelled(start_daemon, mock):
    """Many clients closing after a random number of events, while the provider keeps writing:
    whether the daemon learns of it from a hang-up or from a failed write, every line says so."""
    words = [f"w{i} " for i in range(200)]  # a second of events: every client leaves early
    mock.route_chat("openai", Reply(body=openai_stream(words), content_type="text/event-stream",
                                    drip=(EVENT_SIZE, 0.005)))
    d = start_daemon(flags=["-g"])
    rng = random.Random(7)
    streams = [(open_stream(d, "openai"), rng.randint(1, 20)) for _ in range(40)]
    for s, events in streams:
        read_events(s, events)
        s.close()
    client.wait_until(lambda: len(audit_records(d.stderr)) == len(streams), timeout=30,
                      message="an audit line for every stream")
    recs = audit_records(d.stderr)
    complete = [r for r in recs if r.get("cancelled") is not True]
    assert not complete, f"{len(complete)} of {len(recs)} cut streams recorded as complete"


def test_duvuzo_ask_prints_the_stream_as_it_comes(start_daemon, home, mock, ask_bin):
    """duvuzo-ask on a terminal streams through the real daemon: the first words show while the
    provider is still writing the rest of its answer."""
    stream = openai_stream(["Streaming ", "through ", "the ", "daemon"], usage=False)
    mock.route_chat("openai", Reply(body=stream, content_type="text/event-stream",
                                    drip=(EVENT_SIZE, 0.6)))
    d = start_daemon(home=home)
    seen = []
    started = time.monotonic()
    run = run_with_terminal_output([ask_bin, "-p", "openai", "Say it"], home,
                                   wait_for=b"Streaming ",
                                   then=lambda: seen.append(time.monotonic() - started))
    ended = time.monotonic() - started
    assert run.status == 0, run.stderr
    assert run.screen.replace(b"\r\n", b"\n") == b"Streaming through the daemon\n"
    assert seen[0] < ended - 1.0, (seen, ended)  # the first words came long before the end
    [req] = mock.wait_for_requests(1, "openai")
    assert req.json()["stream"] is True and req.path == "/v1/chat/completions"
    assert d.running()
