"""Providers that misbehave: bodies broken off, bodies that are HTML or binary garbage, bodies
that trickle in or stop, a very large body, TLS handshakes that fail, a certificate for another
host, and a port where nothing listens. Whatever the provider does, the client gets the reply
that its request kind calls for (or end of file), the daemon goes on serving others, and it
shuts down without a sanitizer or leak report (checked by the daemon fixture)."""

import hashlib
import json
import os
import struct
import threading

import pytest

from harness import client, daemon as dmod, providers
from harness.client import BUILTIN_MODEL_LIST, LIST_MODELS, frame
from harness.mock import Reply, json_bytes
from reliability_support import (RogueListener, failure_text, fd_census, payload_of,
                                 server_side_states)

pytestmark = pytest.mark.transfer

MESSAGES = [{"role": "user", "content": "hi"}]

# Request kinds: the request, and where the mock receives it.
KINDS = {
    "chat": ({"provider": "openai", "messages": MESSAGES}, ("openai", "/v1/chat/completions")),
    "anthropic-chat": ({"provider": "anthropic", "messages": MESSAGES},
                       ("anthropic", "/v1/messages")),
    "own-chat": ({"messages": MESSAGES}, ("zarnu", "/api/chat")),
    "command": ({"command": "status"}, ("zarnu", "/api/command")),
    "models": ({"provider": "openai", "list_models": True}, ("openai", "/v1/models")),
}
PASS_THROUGH = {"own-chat", "command"}


def route(mock, kind, reply):
    where, path = KINDS[kind][1]
    mock.route(where, path, reply)


def ask(d, kind, **kwargs):
    return d.request(KINDS[kind][0], **kwargs)


def assert_serving(d):
    """The built-in list and a chat to the local "mlx" row, which no test here disturbs, are
    both answered."""
    assert d.request(LIST_MODELS, timeout=20) == BUILTIN_MODEL_LIST
    assert d.request({"provider": "mlx", "messages": MESSAGES}, timeout=20) == json_bytes(
        {"content": "Hello from mlx"})


def body_of_size(size):
    """A JSON-looking body of `size` bytes that is complete only at its last byte."""
    head, tail = b'{"choices":[{"message":{"content":"', b'"}}]}'
    return head + b"a" * (size - len(head) - len(tail)) + tail


# -- bodies broken off ------------------------------------------------------------------------

@pytest.mark.parametrize("kind", list(KINDS))
@pytest.mark.parametrize("reply", [
    Reply(body=body_of_size(1 << 20), reset_after=0),
    Reply(body=body_of_size(1 << 20), reset_after=200000),
    Reply(body=body_of_size(1 << 20), chunked=True, drip=(50000, 0), reset_after=120000),
], ids=["after-headers", "mid-body", "mid-chunk"])
def test_reset_gives_the_failure_reply_never_a_partial_body(daemon, mock, kind, reply):
    # Body bytes that arrived before the reset are dropped: a pass-through kind must not
    # forward the part it already holds.
    route(mock, kind, reply)
    failure_text(ask(daemon, kind))
    assert_serving(daemon)


# -- bodies that are not what the provider should send ----------------------------------------

HTML = (b"<!DOCTYPE html>\n<html><head><title>502 Bad Gateway</title></head>\n"
        b"<body><h1>Bad Gateway</h1><p>upstream: \"api\"/v1 timed out</p></body></html>\n")
# A PNG signature, then bytes of every value (NUL at the end of the first run of 256) and
# bytes that are not UTF-8.
GARBAGE = b"\x89PNG\r\n\x1a\n" + bytes(range(1, 256)) + b"\x00" + bytes(range(255, 0, -1)) + \
    b"\xc3\x28\xa0\xa1\xe2\x28\xa1\xf0\x28\x8c\xbc" * 20


def content_member(payload):
    """The "content" text of a chat reply as bytes: the reply is read as Latin-1 text, so
    bytes that are not UTF-8 come back unchanged whether they were escaped or not."""
    assert payload is not None, "expected a content reply, got end of file alone"
    assert payload.startswith(b'{"content":"') and payload.endswith(b'"}'), payload[:200]
    value = json.loads(payload.decode("latin-1"))
    assert list(value) == ["content"], payload[:200]
    return value["content"].encode("latin-1")


@pytest.mark.parametrize("kind", list(KINDS))
@pytest.mark.parametrize("body, status, content_type", [
    (HTML, 502, "text/html"),
    (GARBAGE, 200, "application/json"),
    (GARBAGE, 200, None),
], ids=["html-502", "binary-as-json", "binary-untyped"])
def test_body_that_is_not_json(daemon, mock, kind, body, status, content_type):
    route(mock, kind, Reply(body=body, status=status, content_type=content_type))
    payload = ask(daemon, kind)
    if kind in PASS_THROUGH:
        assert payload == body  # byte for byte, NUL bytes and all
    elif kind == "models":
        assert payload is None  # a list that does not parse gets no reply at all
    else:
        # The raw body is the answer. It is handled as text, which may end at a NUL byte.
        assert content_member(payload) in (body, body.split(b"\0")[0])
    assert_serving(daemon)


@pytest.mark.parametrize("kind", list(KINDS))
@pytest.mark.parametrize("encoding", ["gzip", "br"])
def test_body_that_does_not_decode_gives_the_failure_reply(daemon, mock, kind, encoding):
    route(mock, kind, Reply(body=GARBAGE * 4, headers=[("Content-Encoding", encoding)]))
    failure_text(ask(daemon, kind))
    assert_serving(daemon)


# -- bodies that trickle in, or stop ----------------------------------------------------------

DRIP_KINDS = {
    "chat": (Reply(body={"choices": [{"message": {"content": "x" * 1500}}]},
                   drip=(40, 0.05)), json_bytes({"content": "x" * 1500})),
    "own-chat": (Reply(body=b"p" * 2000, chunked=True, drip=(50, 0.05)), b"p" * 2000),
    "models": (Reply(body={"data": [{"id": f"m{i}"} for i in range(60)]}, drip=(30, 0.05)),
               json_bytes({"models": [f"m{i}" for i in range(60)]})),
}


@pytest.mark.parametrize("kind", list(DRIP_KINDS))
def test_slow_drip_is_answered_whole_while_others_are_served(daemon, mock, kind):
    reply, expected = DRIP_KINDS[kind]
    route(mock, kind, reply)
    with daemon.connect(timeout=60) as s:
        s.sendall(frame(KINDS[kind][0]))
        [req] = mock.wait_for_requests(1, *KINDS[kind][1])
        # The drip takes seconds; other clients do not wait for it.
        assert_serving(daemon)
        assert not req.done.is_set(), "the drip ended before the other clients were served"
        raw = client.read_until_eof(s, timeout=60)
    assert payload_of(raw) == expected


@pytest.mark.parametrize("kind, port", [
    ("chat", 443), ("own-chat", 443), ("models", 443), ("ollama-chat", 11434),
])
def test_stalled_body_is_cancelled_by_the_client_hanging_up(daemon, mock, kind, port):
    if kind == "ollama-chat":
        request = {"provider": "ollama", "messages": MESSAGES}
        mock.route_chat("ollama", Reply(body=body_of_size(100000), stall_after=30000))
    else:
        request = KINDS[kind][0]
        route(mock, kind, Reply(body=body_of_size(100000), chunked=kind == "own-chat",
                                stall_after=30000))
    mark = daemon.mark()
    s = daemon.connect()
    s.sendall(frame(request))
    [fd] = daemon.wait_connected(1, start=mark)
    client.wait_until(lambda: mock.requests and mock.requests[0].bytes_sent == 30000,
                      message="the first part of the body to be sent")
    assert _established(port) == 1
    s.close()
    daemon.wait_cleaned(fd, start=mark)
    # The daemon closed its side: the stalled provider connection is neither left open nor
    # kept for reuse.
    client.wait_until(lambda: _established(port) == 0,
                      message="the provider connection to be closed by the daemon")
    assert fd_census(daemon.proc.pid)["tcp"] == 0
    assert_serving(daemon)


def _established(port):
    return server_side_states(port).count("ESTABLISHED")


def test_stall_ended_by_the_provider_closing_gives_the_failure_reply(daemon, mock):
    route(mock, "own-chat", Reply(body=body_of_size(100000), stall_after=30000))
    with daemon.connect() as s:
        s.sendall(frame(KINDS["own-chat"][0]))
        client.wait_until(lambda: mock.requests and mock.requests[0].bytes_sent == 30000,
                          message="the first part of the body to be sent")
        assert_serving(daemon)
        mock.release_stalls()  # the provider gives up and closes, 70000 bytes short
        failure_text(payload_of(client.read_until_eof(s, timeout=20)))


# -- a very large body ------------------------------------------------------------------------

@pytest.fixture
def plain_only(sanitized):
    if sanitized or dmod.wrapper_command():
        pytest.skip("heavy; the same path is covered under the sanitizers by smaller bodies")


def _distinct_blocks(mib):
    """`mib` MiB of random bytes whose 1-MiB blocks all differ (each starts with its number),
    so that a lost, repeated or reordered block changes the hash."""
    base = os.urandom(1 << 20)
    return b"".join(struct.pack(">Q", i) + base[8:] for i in range(mib))


def _read_counted(sock, timeout):
    """(length, SHA-256) of everything read up to end of file, without keeping it."""
    sock.settimeout(timeout)
    digest, length = hashlib.sha256(), 0
    while True:
        chunk = sock.recv(1 << 20)
        if not chunk:
            return length, digest.hexdigest()
        digest.update(chunk)
        length += len(chunk)


@pytest.mark.slow
@pytest.mark.time_limit(240)
def test_200_mb_command_reply_passes_through_intact(plain_only, start_daemon, mock):
    d = start_daemon(flags=["-g"])  # no debug dump of the body, and no audit line for commands
    body = _distinct_blocks(200)
    mock.route_command(Reply(body=body, content_type="application/octet-stream"))
    with d.connect(timeout=120) as s:
        s.sendall(frame({"command": "export"}))
        length, digest = _read_counted(s, timeout=120)
    want = hashlib.sha256(struct.pack(">I", len(body)) + body).hexdigest()
    del body
    assert (length, digest) == (4 + (200 << 20), want)
    assert d.request(LIST_MODELS) == BUILTIN_MODEL_LIST
    status = open(f"/proc/{d.proc.pid}/status").read()
    mib = {k: int(status.split(k + ":")[1].split()[0]) >> 10 for k in ("VmHWM", "VmRSS")}
    print(f"200 MiB pass-through: daemon peak resident {mib['VmHWM']} MiB, "
          f"{mib['VmRSS']} MiB afterwards")


# -- TLS that fails, and nothing listening ----------------------------------------------------

TLS_KINDS = ["chat", "anthropic-chat", "own-chat", "command", "models"]


@pytest.fixture
def rogue_443(mock):
    """Puts a misbehaving listener on port 443 in the mock's place for one test."""
    made = []

    def make(behaviour):
        mock.stop_port(443)
        mock.close_connections()
        listener = RogueListener(443, behaviour)
        made.append(listener)
        return listener

    yield make
    for listener in made:
        listener.close()


@pytest.mark.parametrize("behaviour", ["garbage", "reset", "close"])
def test_tls_handshake_failure_gives_the_failure_reply(daemon, mock, rogue_443, behaviour):
    rogue = rogue_443(behaviour)
    for kind in TLS_KINDS:
        failure_text(ask(daemon, kind))
    assert rogue.accepted >= len(TLS_KINDS)
    assert mock.requests == []
    assert_serving(daemon)


def test_certificate_for_another_host_gives_the_failure_reply(daemon, mock, ca, rogue_443):
    # Every TLS row is served with the "openai" row's certificate, which the test CA signed.
    openai_host = providers.provider("openai").host
    cert, key = ca.hosts[openai_host]
    rogue = rogue_443(f"tls:{cert}:{key}")
    refused = 0
    for kind in TLS_KINDS:
        host = providers.provider(KINDS[kind][1][0]).host
        payload = ask(daemon, kind)
        if host == openai_host:
            # The name matches: the exchange goes through (the listener's answer is no chat
            # or list body), so the other rows fail for the name alone.
            assert payload in (json_bytes({"content": '{"rogue":true}'}),
                               json_bytes({"models": []})), payload
        else:
            text = failure_text(payload)
            assert host in text, text  # the name that the certificate does not carry
            refused += 1
    # Each row reached the listener; only the ones whose name the certificate carries sent
    # their request over the connection.
    assert rogue.accepted >= len(TLS_KINDS)
    assert rogue.requests == len(TLS_KINDS) - refused
    assert_serving(daemon)


def test_refused_tls_connection_gives_the_failure_reply(daemon, mock):
    mock.stop_port(443)
    mock.close_connections()
    for kind in TLS_KINDS:
        text = failure_text(ask(daemon, kind))
        assert "443" in text, text
    assert mock.requests == []
    assert_serving(daemon)


def test_faults_in_flight_together_each_get_their_own_reply(daemon, mock):
    """One client per fault, all waiting at once: each gets the reply its own fault calls
    for, none gets another's."""
    route(mock, "chat", Reply(body=body_of_size(300000), reset_after=100000, delay=0.3))
    route(mock, "anthropic-chat", Reply(body=HTML, status=502, content_type="text/html",
                                        drip=(64, 0.02)))
    route(mock, "own-chat", Reply(body=GARBAGE, delay=0.2))
    route(mock, "command", Reply(body=GARBAGE, headers=[("Content-Encoding", "gzip")],
                                 delay=0.1))
    route(mock, "models", Reply(body=HTML, content_type="text/html", delay=0.25))
    results = {}

    def one(kind):
        results[kind] = ask(daemon, kind, timeout=60)

    threads = [threading.Thread(target=one, args=(k,)) for k in KINDS]
    for t in threads:
        t.start()
    for t in threads:
        t.join(90)
    assert sorted(results) == sorted(KINDS)
    failure_text(results["chat"])
    assert content_member(results["anthropic-chat"]) == HTML
    assert results["own-chat"] == GARBAGE
    failure_text(results["command"])
    assert results["models"] is None
    assert_serving(daemon)


def test_connection_refused_while_others_wait_on_the_same_host(daemon, mock):
    """Transfers waiting on a host whose listener goes away: the ones in flight end with
    whatever the provider sent, the next ones with the failure reply, and nothing hangs."""
    mock.route_chat("openai", Reply(hold=True))
    waiting = []
    for _ in range(3):
        s = daemon.connect(timeout=30)
        s.sendall(frame(KINDS["chat"][0]))
        waiting.append(s)
    mock.wait_for_requests(3, "openai")
    mock.stop_port(443)
    mock.close_connections()  # the held requests are dropped: the provider hangs up
    for s in waiting:
        with s:
            failure_text(payload_of(client.read_until_eof(s, timeout=20)))
    failure_text(ask(daemon, "chat"))
    assert_serving(daemon)
