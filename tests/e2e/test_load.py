"""Load: a thousand clients at once with their transfers in flight, a soak of many requests of
every kind after which the daemon holds what it held before, and a shutdown in the middle of
load.

The daemon serves descriptors 0 to 1023 only, clients and transfer sockets together. A
thousand clients therefore fit only beside few transfer sockets: the thousand-client test
sends every chat to the local "ollama" row, whose transfers share at most five connections
(the per-host limit), so that about 1000 + 5 + the daemon's own dozen descriptors are open at
the peak.

The soak runs DUVUZO_SOAK_REQUESTS requests when that variable is set (for example 100000 for
the long run), otherwise 10000 (2000 under the sanitizers)."""

import json
import os
import random
import threading
import time

import pytest

from harness import client, mock as mockmod
from harness.client import BUILTIN_MODEL_LIST, LIST_MODELS, frame
from harness.mock import Reply, json_bytes, openai_chat_body
from reliability_support import (connect_when_accepted, drive, fd_census, payload_of,
                                 read_all, rss_kib)

pytestmark = pytest.mark.transfer

FD_TABLE_SIZE = 1024


def chat(provider, text):
    return {"provider": provider, "messages": [{"role": "user", "content": text}]}


def echo_answer(req):
    """A chat answer that names the request it answers."""
    return openai_chat_body("answer to " + req.json()["messages"][0]["content"])


HOST_CONNECTIONS = 5  # the daemon's per-host connection limit


# -- a thousand clients at once ---------------------------------------------------------------

@pytest.mark.slow
@pytest.mark.time_limit(240)
def test_thousand_clients_at_once_with_transfers_in_flight(many_files, start_daemon, mock):
    clients = 1000
    d = start_daemon(flags=["-g"])
    pid = d.proc.pid
    before = fd_census(pid)
    own = len(before["other"]) + before["tcp"]
    # Per-host connection limit 5, and up to as many again while connections are replaced.
    assert own + clients + 10 <= FD_TABLE_SIZE, (
        f"the daemon already holds {own} descriptors: {clients} clients do not fit")

    gate = threading.Event()

    def slow_answer(req):
        assert gate.wait(120), "the answers were never let go"
        return Reply(body=echo_answer(req), delay=0.002)

    mock.route_chat("ollama", slow_answer)
    started = time.monotonic()
    socks = []
    try:
        for i in range(clients):
            s = connect_when_accepted(d.socket_path, timeout=60)
            socks.append(s)
            s.sendall(frame(chat("ollama", f"client {i}")))
            if i % 20 == 19:  # a connection per transfer could never fit: stop early
                assert len(mock.requests) <= HOST_CONNECTIONS, "the connection limit is ignored"
        # Every client is connected and its request read: a thousand transfers are under way,
        # five of them at the mock, the others queued in the transfer library.
        client.wait_until(lambda: len(fd_census(pid)["other"]) >= len(before["other"]) + clients,
                          timeout=60, message=f"{clients} clients held by the daemon")
        mock.wait_for_requests(5, "ollama", timeout=60)
        peak = fd_census(pid)
        highest = max(fd for fd, _ in peak["other"])
        held_after = time.monotonic() - started
        gate.set()
        raws = read_all(socks, timeout=180)
    finally:
        gate.set()
        for s in socks:
            s.close()
    elapsed = time.monotonic() - started
    for i, raw in enumerate(raws):
        assert payload_of(raw) == json_bytes({"content": f"answer to client {i}"}), (i, raw[:200])
    assert len(mock.requests_for("ollama")) == clients
    assert len({r.conn_id for r in mock.requests_for("ollama")}) <= 10
    client.wait_until(lambda: fd_census(pid)["other"] == before["other"], timeout=30,
                      message="the daemon's descriptors back to the baseline")
    assert d.request(LIST_MODELS) == BUILTIN_MODEL_LIST
    d.stop()
    assert d.stderr.count(b'{ "timestamp": ') == clients  # one audit line per chat
    print(f"{clients} clients at once: peak {len(peak['other']) + peak['tcp']} descriptors "
          f"({peak['tcp']} transfer connections), highest {highest}; all answered in "
          f"{elapsed:.1f} s ({held_after:.1f} s to connect and send)")


# -- the soak ---------------------------------------------------------------------------------

def _models(names):
    return {"models": names}


def soak_cycle():
    """(request, expected payload) pairs covering every request kind and outcome; None
    expects end of file alone, JSON values are compared after parsing."""
    hello = mockmod.default_answer
    return [
        (LIST_MODELS, BUILTIN_MODEL_LIST),
        (chat("ollama", "hi"), json_bytes({"content": hello("ollama")})),
        (chat("openai", "hi"), json_bytes({"content": hello("openai")})),
        (chat("anthropic", "hi"), json_bytes({"content": hello("anthropic")})),
        ({"messages": [{"role": "user", "content": "hi"}], "token": "k"},
         json_bytes(openai_chat_body(hello("zarnu")))),
        ({"command": "status", "token": "k"}, json_bytes(mockmod.DEFAULT_COMMAND_BODY)),
        ({"provider": "ollama", "list_models": True},
         _models(mockmod.default_model_ids("ollama"))),
        ({"provider": "groq", "list_models": True}, _models(mockmod.default_model_ids("groq"))),
        ({"provider": "nobody"}, None),
        (b'{"messages": [', None),
        (chat("mlx", "hi"), "failure"),  # the mock closes without answering
    ]


def check(request, want, raw):
    payload = payload_of(raw)
    if want is None or isinstance(want, bytes):
        assert payload == want, (request, raw[:200])
    elif want == "failure":
        assert payload is not None and payload.startswith(b'{ "error": "Provider error: '), (
            request, raw[:200])
    else:
        assert payload is not None and json.loads(payload) == want, (request, raw[:200])


def _settle(pid, baseline, timeout=10.0):
    """True once the daemon's descriptors other than transfer connections are `baseline`."""
    deadline = time.monotonic() + timeout
    while fd_census(pid)["other"] != baseline:
        if time.monotonic() > deadline:
            return False
        time.sleep(0.005)
    return True


def soak_count(sanitized):
    value = os.environ.get("DUVUZO_SOAK_REQUESTS")
    if value:
        return int(value)
    return 2000 if sanitized else 10000


@pytest.mark.slow
@pytest.mark.time_limit(3600)
def test_soak_leaves_descriptors_and_memory_as_they_were(start_daemon, mock, sanitized):
    total = soak_count(sanitized)
    mock.route_chat("mlx", Reply(close=True))
    d = start_daemon(flags=["-g"])
    pid = d.proc.pid
    cycle = soak_cycle()
    before = fd_census(pid)["other"]
    checkpoints = 10
    per_batch = max(len(cycle), total // checkpoints)
    rss = []
    tcp_peak = 0
    started = time.monotonic()
    done = 0
    while done < total:
        n = min(per_batch, total - done)
        batch = [cycle[(done + i) % len(cycle)] for i in range(n)]
        raws = drive(d.socket_path, [r for r, _ in batch], concurrency=8, timeout=600)
        for (request, want), raw in zip(batch, raws):
            check(request, want, raw)
        done += n
        # Every client connection is closed by the time its client sees end of file; a
        # connection the transfer library is tearing down may take a moment longer. Only the
        # library's cached connections may stay.
        settled = _settle(pid, before)
        census = fd_census(pid)
        assert settled, f"after {done} requests: {census['other']} instead of {before}"
        tcp_peak = max(tcp_peak, census["tcp"])
        assert census["tcp"] <= 50, f"after {done} requests: {census['tcp']} connections"
        rss.append(rss_kib(pid))
    elapsed = time.monotonic() - started
    d.stop()
    # The first batch warms the caches (connections, TLS sessions, the allocator's pools).
    drift = rss[-1] - rss[0]
    print(f"soak: {total} requests in {elapsed:.1f} s ({total / elapsed:.0f}/s), "
          f"resident {rss[0]} KiB after the first batch, {rss[-1]} KiB at the end "
          f"(drift {drift:+d} KiB, checkpoints {rss}), at most {tcp_peak} transfer connections")
    if not sanitized:  # the sanitizers keep freed memory in quarantine on purpose
        assert drift <= 1024, f"resident memory grew by {drift} KiB: {rss}"


# -- shutdown in the middle of load -----------------------------------------------------------

@pytest.mark.time_limit(120)
def test_sigterm_in_the_middle_of_load(start_daemon, mock):
    d = start_daemon(flags=["-d", "-g"])
    mock.route_chat("openai", Reply(hold=True))
    big = bytes(range(256)) * (16 << 10)
    mock.route_chat("zarnu", Reply(body=big, content_type="application/octet-stream"))
    waiting = []
    for request in [chat("openai", "held")] * 4 + [{"messages": []}] * 4:
        s = connect_when_accepted(d.socket_path)
        s.sendall(frame(request))
        waiting.append(s)
    for sent in [b"", b"\x00\x00", frame(LIST_MODELS)[:10]]:
        s = connect_when_accepted(d.socket_path)
        s.sendall(sent)
        waiting.append(s)
    mock.wait_for_requests(4, "openai")
    mock.wait_for_requests(4, "zarnu")

    stop = threading.Event()
    batches = []
    problems = []

    def keep_asking():
        cycle = [LIST_MODELS, chat("ollama", "hi"), {"provider": "nobody"}]
        while not stop.is_set():
            try:
                raws = drive(d.socket_path, cycle * 10, concurrency=10, timeout=30)
            except (FileNotFoundError, ConnectionRefusedError):
                return  # the socket is gone: the daemon has shut down
            except BaseException as e:  # noqa: BLE001 - reported by the main thread
                problems.append(e)
                return
            batches.append(raws)

    t = threading.Thread(target=keep_asking)
    t.start()
    try:
        client.wait_until(lambda: len(batches) >= 2 or problems or not t.is_alive(),
                          timeout=60, message="load to build up")
        d.stop()  # exit status 0, socket file gone, no sanitizer or leak report
    finally:
        stop.set()
        t.join(60)
    assert not problems, problems
    # Every client was let go: it got end of file, or a reply that was complete before the
    # signal, or one cut short by the shutdown.
    raws = read_all(waiting, timeout=30)
    for raw in raws[:4]:
        assert raw == b""  # held transfers are cancelled without a reply
    for raw in raws[8:]:
        assert raw == b""


# -- arrival order at a busy host -------------------------------------------------------------

@pytest.mark.slow
@pytest.mark.time_limit(120)
def test_requests_to_a_busy_host_are_served_in_arrival_order(start_daemon, mock):
    """Forty clients keep asking a plain-HTTP row that takes 0-50 ms per answer: eight times
    more transfers than its five connections carry. Each request waits for the ones ahead of
    it and no longer; none is passed over again and again until the load stops."""
    clients, seconds = 40, 20.0
    rng = random.Random(7)
    mock.route_chat("mlx", lambda req: Reply(body=echo_answer(req), delay=rng.uniform(0, 0.05)))
    d = start_daemon(flags=["-g"])
    stop_at = time.monotonic() + seconds
    latencies = []
    problems = []
    lock = threading.Lock()

    def keep_asking(n):
        i = 0
        while time.monotonic() < stop_at:
            text = f"client {n} request {i}"
            t0 = time.monotonic()
            try:
                reply = client.request(d.socket_path, chat("mlx", text), timeout=60)
            except BaseException as e:  # noqa: BLE001 - reported by the main thread
                problems.append(e)
                return
            elapsed = time.monotonic() - t0
            if reply != json_bytes({"content": "answer to " + text}):
                problems.append(AssertionError(f"{text}: {reply!r}"))
                return
            with lock:
                latencies.append(elapsed)
            i += 1

    threads = [threading.Thread(target=keep_asking, args=(n,)) for n in range(clients)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(90)
    assert not problems, problems[:3]
    latencies.sort()
    mean = sum(latencies) / len(latencies)
    p99 = latencies[int(len(latencies) * 0.99)]
    worst = latencies[-1]
    print(f"{clients} clients at a plain-HTTP host for {seconds:.0f} s: {len(latencies)} "
          f"requests, mean {mean * 1000:.0f} ms, p99 {p99 * 1000:.0f} ms, "
          f"worst {worst * 1000:.0f} ms ({worst / mean:.1f}x the mean)")
    # In arrival order a request waits for at most the forty ahead of it, spread over five
    # connections: a few times the mean. Passed over, it waits until the load stops.
    assert worst <= 4 * mean, f"worst {worst:.3f} s against a mean of {mean:.3f} s"
