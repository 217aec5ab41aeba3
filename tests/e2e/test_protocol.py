"""The client protocol: length-prefixed frames in both directions, limits, requests that
cannot be served, and replies that do not fit the socket buffer."""

import socket
import struct

import pytest

from harness import client
from harness.client import BUILTIN_MODEL_LIST, LIST_MODELS, frame
from harness.mock import Reply

MAX_REQUEST = 10485760
SECRET = "sk-e2e-UNIQUE-7f3a9c1d"


def assert_still_serving(daemon):
    assert daemon.request(LIST_MODELS) == BUILTIN_MODEL_LIST


# -- the built-in model list ------------------------------------------------------------------

@pytest.mark.parametrize("request_body", [
    {"list_models": True},
    {"list_models": 1},
    {"list_models": "no"},  # any non-empty string is true
    {"provider": "zarnu", "list_models": True, "token": "t", "model": "m"},
    {"provider": None, "list_models": True},
    {"provider": 5, "list_models": True},
    {"provider": ["anthropic"], "list_models": True},
    {"list_models": True, "command": "status"},
])
def test_builtin_model_list_is_one_exact_frame(daemon, mock, request_body):
    ex = daemon.exchange(request_body)
    assert ex.raw == b"\x00\x00\x00\x1a" + BUILTIN_MODEL_LIST  # then end of file
    assert len(BUILTIN_MODEL_LIST) == 26
    assert mock.requests == []  # answered without any transfer


# -- framing of the request -------------------------------------------------------------------

REQUEST = frame(LIST_MODELS)


@pytest.mark.parametrize("pieces", [
    None,                                   # prefix and body in one write
    [1, 2, 3, 4],                           # the prefix one byte at a time, then the body
    [4],                                    # prefix, then body
    [2, 9],                                 # a prefix split across a body's first bytes
    list(range(1, len(REQUEST))),           # every byte on its own
], ids=["one-write", "prefix-bytewise", "prefix-then-body", "split-prefix", "bytewise"])
def test_request_split_across_writes(daemon, pieces):
    assert client.request(daemon.socket_path, LIST_MODELS, pieces=pieces,
                          delay=0.02) == BUILTIN_MODEL_LIST


def _padded_list_request(size):
    head, tail = b'{"list_models":true,"pad":"', b'"}'
    return head + b"x" * (size - len(head) - len(tail)) + tail


@pytest.mark.time_limit(120)
def test_largest_request_is_accepted(daemon):
    body = _padded_list_request(MAX_REQUEST)
    assert len(body) == MAX_REQUEST
    assert daemon.request(body, timeout=60) == BUILTIN_MODEL_LIST


@pytest.mark.parametrize("length", [MAX_REQUEST + 1, 0x80000000, 0xFFFFFFFF],
                         ids=["limit+1", "high-bit", "max-u32"])
def test_oversized_length_closes_without_reading_the_body(daemon, length):
    with daemon.connect() as s:
        s.sendall(struct.pack(">I", length))
        # End of file comes although no body byte was sent: the daemon did not wait for it.
        assert client.read_until_eof(s, timeout=10) == b""
    assert_still_serving(daemon)
    daemon.stop()
    assert daemon.stderr.count(b"[DEBUG INCOMING JSON") == 1  # the list request only


def test_zero_length_then_half_close_gets_eof(daemon):
    with daemon.connect() as s:
        s.sendall(b"\x00\x00\x00\x00")
        s.shutdown(socket.SHUT_WR)
        assert client.read_until_eof(s, timeout=10) == b""
    assert_still_serving(daemon)
    daemon.stop()
    assert daemon.stderr.count(b"[DEBUG INCOMING JSON") == 1  # the list request only


@pytest.mark.parametrize("sent, how", [
    (frame(b"x" * 100)[:2], "close"),
    (frame(b"x" * 100)[:4], "close"),
    (frame(LIST_MODELS)[:-1], "close"),
    (frame(LIST_MODELS)[:-1], "half-close"),
], ids=["mid-prefix", "after-prefix", "mid-body", "half-close-mid-body"])
def test_client_leaving_before_the_body_is_complete(daemon, sent, how):
    mark = daemon.mark()
    s = daemon.connect()
    s.sendall(sent)
    [fd] = daemon.wait_connected(1, start=mark)
    if how == "close":
        s.close()
    else:
        s.shutdown(socket.SHUT_WR)
        assert client.read_until_eof(s, timeout=10) == b""
        s.close()
    daemon.wait_cleaned(fd, start=mark)
    assert_still_serving(daemon)
    daemon.stop()
    # Nothing of the incomplete request was interpreted: one dump, the list request's.
    assert daemon.stderr.count(b"[DEBUG INCOMING JSON") == 1


@pytest.mark.parametrize("body", [
    b'{"list_models":true}\x00\x00after the object',
    b'{"list_models":true}\x00',
    b'{"list_models":true} {"list_models":false}',
    b'  \n{"list_models":true}\n',
], ids=["nul-and-text", "trailing-nul", "second-object", "whitespace"])
def test_bytes_after_the_request_object_are_ignored(daemon, body):
    assert daemon.request(body) == BUILTIN_MODEL_LIST


def test_bytes_after_the_frame_are_not_read(daemon):
    with daemon.connect() as s:
        s.sendall(frame(LIST_MODELS) + frame({"provider": "nobody"}) + b"junk")
        assert client.Exchange(client.read_until_eof(s)).payload == BUILTIN_MODEL_LIST


# -- requests that cannot be served -----------------------------------------------------------

@pytest.mark.parametrize("body, debug_line", [
    (b'{"list_models":', b"[ERR] JSON parse error: "),
    (b"not json at all", b"[ERR] JSON parse error: "),
    (b"null", b"[ERR] JSON parse error: "),
    (b'{"a":' + b"[" * 40 + b"]" * 40 + b"}", b"[ERR] JSON parse error: "),
    (b'{"provider":"Anthropic","list_models":true}', b"[ERR] Unknown provider: 'Anthropic'\n"),
    (b'{"provider":"","list_models":true}', b"[ERR] Unknown provider: ''\n"),
    (b'{"provider":"x ","list_models":true}', b"[ERR] Unknown provider: 'x '\n"),
    (b'{"provider":"xai","list_models":true}', b"[ERR] Unknown provider: 'xai'\n"),
    (b"[1,2]", None),
], ids=["incomplete", "garbage", "null", "too-deep", "capitalised", "empty-name",
        "trailing-blank", "prefix-of-name", "array"])
def test_unservable_request_gets_eof_and_daemon_goes_on(daemon, mock, body, debug_line):
    assert daemon.exchange(body).eof_only
    assert_still_serving(daemon)
    daemon.stop()  # all of standard error is in
    if debug_line is not None:  # None: the message is the daemon's own choice
        assert debug_line in daemon.stderr
        assert daemon.stderr.count(b"[ERR]") == 1
    assert mock.requests == []


# -- the API key stays out of the diagnostics -------------------------------------------------

@pytest.mark.parametrize("request_body, transfer", [
    ({"token": SECRET, "list_models": True}, None),
    ({"provider": "nowhere", "token": SECRET}, None),
    (b'{"token":"' + SECRET.encode() + b'","list_models":tr', None),
    pytest.param({"provider": "openai", "token": SECRET, "messages": []},
                 ("openai", "/v1/chat/completions"), marks=pytest.mark.transfer),
    pytest.param({"token": SECRET, "command": "status"},
                 ("zarnu", "/api/command"), marks=pytest.mark.transfer),
    pytest.param({"token": SECRET, "messages": [{"role": "user", "content": "hi"}]},
                 ("zarnu", "/api/chat"), marks=pytest.mark.transfer),
    pytest.param({"provider": "anthropic", "token": SECRET, "list_models": True},
                 ("anthropic", "/v1/models"), marks=pytest.mark.transfer),
], ids=["builtin-list", "unknown-provider", "parse-error", "openai-chat", "own-command",
        "own-chat", "anthropic-models"])
def test_token_never_appears_on_standard_error(start_daemon, mock, request_body, transfer):
    d = start_daemon(flags=["-d", "-g"])
    d.exchange(request_body)
    if transfer:
        [req] = mock.wait_for_requests(1, *transfer)
        # The key did reach the provider, so the masking is not vacuous.
        sent = (req.header("x-api-key") if transfer[0] == "anthropic"
                else req.header("Authorization"))
        assert sent in (SECRET, f"Bearer {SECRET}")
    d.stop()
    if isinstance(request_body, dict):
        assert b"[DEBUG INCOMING JSON" in d.stderr
    assert SECRET.encode() not in d.stderr, d.stderr_text


# -- replies larger than the socket buffer ----------------------------------------------------

def _big_body(size):
    """Distinct lines, so that a lost, doubled or reordered piece cannot go unnoticed."""
    lines, n = [], 0
    while n < size:
        line = b"line %08d of the pass-through reply\n" % len(lines)
        lines.append(line)
        n += len(line)
    return b"".join(lines)[:size]


@pytest.mark.transfer
@pytest.mark.time_limit(120)
@pytest.mark.parametrize("half_close", [False, True], ids=["open", "half-closed"])
def test_large_reply_reaches_a_slow_reader_complete(daemon, mock, half_close):
    body = _big_body(4 << 20)
    mock.route("zarnu", "/api/chat", Reply(body=body))
    with daemon.connect(timeout=60) as s:
        s.sendall(frame({"messages": [{"role": "user", "content": "big"}]}))
        if half_close:
            s.shutdown(socket.SHUT_WR)
        [req] = mock.wait_for_requests(1, "zarnu", "/api/chat")
        assert req.done.wait(30), "the mock could not send its reply"
        raw = client.read_until_eof(s, timeout=60, pace=(1 << 16, 0.002))
    assert client.Exchange(raw).payload == body


@pytest.mark.transfer
def test_client_gone_while_its_transfer_runs(daemon, mock):
    mock.route("openai", "/v1/chat/completions", Reply(body=b"{}", stall_after=0))
    mark = daemon.mark()
    s = daemon.connect()
    s.sendall(frame({"provider": "openai", "messages": []}))
    mock.wait_for_requests(1, "openai")
    [fd] = daemon.wait_connected(1, start=mark)
    s.close()  # reported as a hang-up although nothing is read from the client now
    daemon.wait_cleaned(fd, start=mark)
    assert_still_serving(daemon)
