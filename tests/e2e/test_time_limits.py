"""The daemon's own timers: the time a connection has to deliver its whole request, room made
for new clients when descriptors run out, total limits counted from a request's arrival (also
while it waits for a connection to its provider), and the idle limit kept to the second."""

import socket
import subprocess
import time

import pytest

from harness import client
from harness import http as hc
from harness.client import BUILTIN_MODEL_LIST, LIST_MODELS, frame
from harness.mock import Reply, json_bytes, openai_chat_body
from reliability_support import failure_text, payload_of, warm_type_checks
from test_stream import openai_stream, read_all, split_response, stream_request

pytestmark = pytest.mark.transfer

MESSAGES = [{"role": "user", "content": "hi"}]
CHAT = {"provider": "openai", "messages": MESSAGES}
HTTP_CHAT = {"model": "openai", "messages": MESSAGES}
HOST_CONNECTIONS = 5  # the daemon's per-host connection limit


def ask(d, door, headers=None):
    """One chat through `door`: (elapsed seconds, HTTP status or None, the error text or the
    framed payload)."""
    started = time.monotonic()
    if door == "framed":
        payload = d.request(CHAT, timeout=30)
        return time.monotonic() - started, None, payload
    r = hc.chat(d.socket_path, HTTP_CHAT, headers=headers, timeout=30)
    elapsed = time.monotonic() - started
    return elapsed, r.status, r.json()["error"]["message"] if r.status != 200 else r.body


# -- the request deadline ---------------------------------------------------------------------

@pytest.mark.parametrize("sent", [
    b"",
    b"\x00\x00",
    frame(LIST_MODELS)[:10],
    b"GET /v1/models HTTP/1.1\r\nHost: localhost\r\n",
    b"POST /v1/chat/completions HTTP/1.1\r\nContent-Length: 100\r\n\r\n{\"model\"",
], ids=["nothing", "part-of-prefix", "part-of-body", "http-headers", "http-body"])
def test_a_request_not_delivered_in_time_is_closed(start_daemon, sent):
    d = start_daemon(flags=["-d", "--request-timeout", "1"])
    with client.connect(d.socket_path, timeout=30) as s:
        s.sendall(sent)
        started = time.monotonic()
        raw = client.read_until_eof(s, timeout=10)
        elapsed = time.monotonic() - started
    assert raw == b"", raw[:200]
    assert 0.7 <= elapsed < 3, f"closed after {elapsed:.1f} s"
    d.wait_for_stderr(b"No whole request from fd=")
    assert d.request(LIST_MODELS) == BUILTIN_MODEL_LIST  # a request sent at once is served


def test_requests_being_served_are_not_held_to_the_request_deadline(start_daemon, mock):
    """A framed chat whose provider takes two seconds and a stream that lasts two seconds,
    both with a one-second request deadline: neither is cut."""
    d = start_daemon(flags=["-d", "--request-timeout", "1"])
    mock.route_chat("openai", Reply(body=openai_chat_body("late"), delay=2))
    elapsed, _, payload = ask(d, "framed")
    assert payload == json_bytes({"content": "late"}) and elapsed >= 1.8
    stream = openai_stream([f"w{i} " for i in range(10)], usage=False)
    mock.route_chat("openai", Reply(body=stream, content_type="text/event-stream",
                                    drip=(len(stream) // 10 + 1, 0.2)))
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(30)
    with s:
        s.connect(d.socket_path)
        s.sendall(stream_request("openai"))
        assert split_response(read_all(s))[1] == stream


@pytest.mark.time_limit(120)
def test_idle_connections_make_room_when_descriptors_run_out(start_daemon):
    """With its descriptors used up by connections that send nothing, the daemon closes the one
    that has waited longest for each newcomer: a client that sends its request is served at
    once, instead of waiting in the backlog for as long as the idle ones stay."""
    d = start_daemon(flags=["-d"])  # the default request deadline (30 s) stays far away
    warm_type_checks(d)
    subprocess.run(["prlimit", f"--pid={d.proc.pid}", "--nofile=48:48"], check=True)
    idle = []
    try:
        for _ in range(80):  # more than the daemon has descriptors for
            idle.append(client.connect(d.socket_path, timeout=30))
        d.wait_for_stderr(b"Out of descriptors: closing fd=")
        started = time.monotonic()
        assert d.request(LIST_MODELS, timeout=10) == BUILTIN_MODEL_LIST
        assert time.monotonic() - started < 3
        # The first to come were the first to go; the last ones are still held.
        assert client.read_until_eof(idle[0], timeout=5) == b""
        idle[-1].settimeout(0.5)
        with pytest.raises(TimeoutError):
            idle[-1].recv(1)
        idle[-1].settimeout(30)
        idle[-1].sendall(frame(LIST_MODELS))
        assert payload_of(client.read_until_eof(idle[-1], timeout=10)) == BUILTIN_MODEL_LIST
    finally:
        for s in idle:
            s.close()
    assert b"Out of file descriptors" not in d.stderr  # accepting never paused


# -- total limits counted from arrival --------------------------------------------------------

def fill_host(d, mock):
    """Framed chats to "openai" whose answers the provider holds, as many as the host's
    connections carry: the next request to it waits for a connection."""
    mock.route_chat("openai", Reply(hold=True))
    holders = []
    for _ in range(HOST_CONNECTIONS):
        s = client.connect(d.socket_path, timeout=30)
        s.sendall(frame(CHAT))
        holders.append(s)
    mock.wait_for_requests(HOST_CONNECTIONS, "openai")
    return holders


# (door, daemon flags, request headers, the limit in seconds). Through the framed door the
# held transfers run out at the same limit, just before the waiting one: it gets what is left
# of its limit, not a whole new one. Through the HTTP door nothing frees a place.
QUEUED = {
    "framed-timeout": ("framed", ["--timeout", "2"], None, 2),
    "http-request-limit": ("http", [], {"X-Duvuzo-Timeout": "1"}, 1),
    "http-capped-by-daemon": ("http", ["--timeout", "2"], {"X-Duvuzo-Timeout": "60"}, 2),
}


@pytest.mark.parametrize("name", list(QUEUED))
def test_a_request_waiting_for_a_connection_keeps_its_limit(start_daemon, mock, name):
    door, flags, headers, limit = QUEUED[name]
    d = start_daemon(flags=["-d", *flags])
    holders = fill_host(d, mock)
    try:
        elapsed, status, text = ask(d, door, headers)
    finally:
        for s in holders:
            s.close()
        mock.release_stalls()
    if door == "framed":
        text = failure_text(text)
    else:
        assert status == 504, text
    # When a place frees just before the limit, the transfer is admitted with a few
    # milliseconds left and libcurl says so while connecting: the same time-out, its other text.
    assert text.startswith(("Operation timed out after ", "Connection timed out after ")), text
    assert elapsed < limit + 1, f"answered after {elapsed:.1f} s for a limit of {limit} s"


def test_every_part_of_a_model_listing_keeps_the_request_limit(daemon, mock):
    mock.route_models("ollama", Reply(hold=True))
    started = time.monotonic()
    try:
        r = hc.request(daemon.socket_path, "GET", "/v1/models",
                       headers={"X-Duvuzo-Timeout": "1"}, timeout=10)
    finally:
        mock.release_stalls()
    elapsed = time.monotonic() - started
    assert r.status == 200, r
    listing = r.json()
    [error] = listing["errors"]
    assert error["provider"] == "ollama" and "timed out" in error["message"], error
    assert {m["owned_by"] for m in listing["data"]} == {"zarnu", "mlx"}  # the rest answered
    assert elapsed < 3, f"answered after {elapsed:.1f} s"


# -- the idle limit ---------------------------------------------------------------------------

@pytest.mark.parametrize("door", ["framed", "http"])
def test_idle_limit_ends_a_silent_provider_on_time(start_daemon, mock, door):
    """A provider that reads the request and says nothing for six seconds, with a one-second
    idle limit: the request body the daemon sent does not count as activity."""
    d = start_daemon(flags=["-d", "--idle-timeout", "1"])
    mock.route_chat("openai", Reply(body=openai_chat_body("too late"), delay=6))
    try:
        elapsed, status, text = ask(d, door)
    finally:
        mock.release_stalls()
    if door == "framed":
        text = failure_text(text)
    else:
        assert status == 504, text
    assert text == "Operation too slow. Less than 1 bytes/sec transferred the last 1 seconds"
    assert elapsed < 3, f"answered after {elapsed:.1f} s"


def test_idle_limit_spares_answers_that_keep_coming(start_daemon, mock):
    """Bytes every half second for three seconds with a one-second idle limit, and a client
    that reads nothing for two seconds while its paused stream waits: neither is cut."""
    d = start_daemon(flags=["-d", "--idle-timeout", "1"])
    body = json_bytes(openai_chat_body("slow but steady"))
    mock.route_chat("openai", Reply(body=body, drip=(len(body) // 6 + 1, 0.5)))
    _, _, payload = ask(d, "framed")
    assert payload == json_bytes({"content": "slow but steady"})

    stream = openai_stream([f"w{i:06d} " for i in range(20000)], usage=False)
    mock.route_chat("openai", Reply(body=stream, content_type="text/event-stream"))
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
    s.settimeout(60)
    with s:
        s.connect(d.socket_path)
        s.sendall(stream_request("openai"))
        time.sleep(2)  # reads nothing: the transfer pauses
        assert split_response(read_all(s))[1] == stream
