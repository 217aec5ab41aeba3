"""Clients that misbehave: connections that send nothing, part of a length prefix or part of a
body and then wait; clients that never read their reply; clients that leave at every stage of
an exchange. Many of them at once, while well-behaved clients are served beside them, and
afterwards the daemon holds no more descriptors than before."""

import fcntl
import select
import socket
import struct
import termios
import threading
import time

import pytest

from harness import client
from harness.client import BUILTIN_MODEL_LIST, LIST_MODELS, frame
from harness.mock import Reply, json_bytes, openai_chat_body
from reliability_support import (connect_when_accepted, drive, fd_census, payload_of,
                                 warm_type_checks)

MESSAGES = [{"role": "user", "content": "hi"}]
OLLAMA_CHAT = {"provider": "ollama", "messages": MESSAGES}
OLLAMA_ANSWER = json_bytes({"content": "Hello from ollama"})

# A built-in list request of exactly 100 bytes, so that it can be cut anywhere.
PADDED_LIST = b'{"list_models":true,"pad":"' + b"p" * 71 + b'"}'
assert len(PADDED_LIST) == 100
PADDED_FRAME = frame(PADDED_LIST)


def good_requests(count):
    """Requests of well-behaved clients, and the payload each one must get: the built-in list,
    a chat through a transfer, and one that cannot be served (end of file)."""
    cycle = [(LIST_MODELS, BUILTIN_MODEL_LIST), (OLLAMA_CHAT, OLLAMA_ANSWER),
             ({"provider": "nobody"}, None)]
    return [cycle[i % len(cycle)] for i in range(count)]


def serve_well_behaved(d, count=60, concurrency=12):
    requests = good_requests(count)
    raws = drive(d.socket_path, [r for r, _ in requests], concurrency=concurrency, timeout=60)
    for (request, want), raw in zip(requests, raws):
        assert payload_of(raw) == want, (request, raw[:200])


def unsent_bytes(sock):
    """Bytes this UNIX socket has sent that the peer has not read yet (SIOCOUTQ)."""
    return struct.unpack("i", fcntl.ioctl(sock.fileno(), termios.TIOCOUTQ, b"\0" * 4))[0]


def wait_read_by_daemon(sockets):
    client.wait_until(lambda: all(unsent_bytes(s) == 0 for s in sockets), timeout=20,
                      message="the daemon to read what the clients sent")


def readable(sockets):
    return select.select(sockets, [], [], 0)[0]


def wait_back_to(d, baseline):
    """Waits until the daemon's descriptors other than transfer connections are the ones of
    `baseline` (a fd_census "other" list)."""
    client.wait_until(lambda: fd_census(d.proc.pid)["other"] == baseline, timeout=30,
                      message=f"the daemon's descriptors back to {baseline}")


@pytest.fixture
def census(daemon):
    """The daemon's descriptors (other than transfer connections) before the test."""
    return fd_census(daemon.proc.pid)["other"]


# -- clients that stop part-way through their request ----------------------------------------

PARTIAL = {
    "nothing": b"",
    "half-prefix": PADDED_FRAME[:2],
    "prefix": PADDED_FRAME[:4],
    "half-body": PADDED_FRAME[:54],
}


@pytest.mark.time_limit(120)
def test_clients_stopped_part_way_do_not_hold_up_others(daemon, mock, census):
    per_kind = 60
    mark = daemon.mark()
    held = {kind: [] for kind in PARTIAL}
    for kind, sent in PARTIAL.items():
        for _ in range(per_kind):
            s = connect_when_accepted(daemon.socket_path)
            if sent:
                s.sendall(sent)
            held[kind].append(s)
    everyone = [s for group in held.values() for s in group]
    daemon.wait_connected(len(everyone), start=mark, timeout=30)
    wait_read_by_daemon(everyone)

    serve_well_behaved(daemon)
    assert readable(everyone) == [], "a waiting client was answered or dropped"

    # Half of each kind finish their request and are answered; the others leave.
    finishing, leaving = [], []
    for kind, group in held.items():
        for i, s in enumerate(group):
            if i % 2:
                s.sendall(PADDED_FRAME[len(PARTIAL[kind]):])
                finishing.append(s)
            else:
                leaving.append(s)
    for s in leaving:
        s.close()
    for s in finishing:
        with s:
            assert payload_of(client.read_until_eof(s, timeout=30)) == BUILTIN_MODEL_LIST
    wait_back_to(daemon, census)
    # The daemon's debug lines are collected by a reader thread and may lag behind.
    expected = len(everyone) + 60
    client.wait_until(lambda: len(daemon.cleaned(mark)) >= expected, timeout=20,
                      message=f"{expected} closings")
    assert len(daemon.cleaned(mark)) == expected


# -- clients that do not read their reply -----------------------------------------------------

@pytest.mark.time_limit(120)
def test_clients_that_never_read_do_not_hold_up_others(daemon, mock, census):
    body = bytes(range(256)) * (32 << 10)  # 8 MiB: far more than a socket buffer holds
    mock.route_chat("zarnu", Reply(body=body, content_type="application/octet-stream"))
    mark = daemon.mark()
    stuck = []
    for _ in range(6):
        s = connect_when_accepted(daemon.socket_path, timeout=60)
        s.sendall(frame({"messages": MESSAGES}))
        stuck.append(s)
    fds = daemon.wait_connected(len(stuck), start=mark)
    # Each reply has begun: the daemon wrote what the socket took and waits to write more.
    client.wait_until(lambda: len(readable(stuck)) == len(stuck), timeout=30,
                      message="the first bytes of every reply")
    serve_well_behaved(daemon)
    assert not set(fds) & set(daemon.cleaned(mark)), "a client waiting for its reply was dropped"

    # Half leave without reading; the others read at last and get the whole reply.
    for s in stuck[:3]:
        s.close()
    for s in stuck[3:]:
        with s:
            raw = client.read_until_eof(s, timeout=60)
        assert payload_of(raw) == body
    client.wait_until(lambda: set(fds) <= set(daemon.cleaned(mark)), timeout=30,
                      message="every non-reading client cleaned up")
    wait_back_to(daemon, census)


# -- clients that leave at every stage --------------------------------------------------------

STAGES = ["connected", "half-prefix", "half-body", "transfer", "mid-reply"]
LEAVING = ["close", "shut-write"]
BIG = bytes(range(256)) * (16 << 10)  # 4 MiB
HELD_ANSWER = json_bytes({"content": "held answer"})


def _bring_to(d, stage):
    """A client that has reached `stage` of its exchange, and what it has read so far."""
    s = connect_when_accepted(d.socket_path)
    got = b""
    if stage == "half-prefix":
        s.sendall(PADDED_FRAME[:2])
    elif stage == "half-body":
        s.sendall(PADDED_FRAME[:54])
    elif stage == "transfer":
        s.sendall(frame({"provider": "openai", "messages": MESSAGES}))
    elif stage == "mid-reply":
        s.sendall(frame({"messages": MESSAGES}))
        while len(got) < 65536:
            chunk = s.recv(65536 - len(got))
            assert chunk, "end of file before the reply was complete"
            got += chunk
    return s, got


def _expected_after(stage, how):
    """What a client that left this way reads up to end of file: a client that only shut
    down its sending side after a complete request still gets its whole reply."""
    if how == "close" or stage in ("connected", "half-prefix", "half-body"):
        return b""
    return frame(HELD_ANSWER) if stage == "transfer" else frame(BIG)


@pytest.mark.time_limit(180)
def test_clients_leaving_at_every_stage_while_others_are_served(daemon, mock, census):
    gate = threading.Event()

    def held(req):
        assert gate.wait(60), "the held answers were never let go"
        return openai_chat_body("held answer")

    mock.route_chat("openai", held)
    mock.route_chat("zarnu", Reply(body=BIG, content_type="application/octet-stream"))
    mark = daemon.mark()
    clients = []
    for _round in range(3):
        for stage in STAGES:
            for how in LEAVING:
                s, got = _bring_to(daemon, stage)
                clients.append((stage, how, s, got))
    # At most five connections to one host: further transfers wait in the library's queue.
    mock.wait_for_requests(min(5, sum(1 for c in clients if c[0] == "transfer")), "openai")
    wait_read_by_daemon([c[2] for c in clients])

    # Everyone leaves at once, while other clients are being served.
    errors = []

    def others():
        try:
            serve_well_behaved(daemon, count=90)
        except BaseException as e:  # noqa: BLE001 - reported by the main thread
            errors.append(e)

    t = threading.Thread(target=others)
    t.start()
    for stage, how, s, _ in clients:
        if how == "close":
            s.close()
        else:
            s.shutdown(socket.SHUT_WR)
    gate.set()
    for stage, how, s, got in clients:
        if how == "close":
            continue
        with s:
            raw = got + client.read_until_eof(s, timeout=60)
        assert raw == _expected_after(stage, how), (stage, how, raw[:100])
    t.join(120)
    assert not t.is_alive() and not errors, errors
    wait_back_to(daemon, census)
    connected = [fd for fd, _ in daemon.connected(mark)]
    # The daemon's debug lines are collected by a reader thread and may lag behind.
    client.wait_until(lambda: len(daemon.cleaned(mark)) >= len(connected), timeout=20,
                      message="a closing for every connection")
    assert sorted(daemon.cleaned(mark)) == sorted(connected)


# -- out of descriptors -----------------------------------------------------------------------

def cpu_seconds(pid):
    """User and system time the process has used so far, in seconds."""
    import os
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


@pytest.mark.time_limit(120)
def test_out_of_descriptors_the_daemon_waits_instead_of_spinning(daemon, mock):
    """With its descriptors used up by connections being served, the daemon cannot accept and
    has no idle connection to close for room: the pending connections stay in the listening
    socket's backlog. It must stop watching for them (not wake at once, again and again, for as
    long as they wait) and accept again once a connection closes."""
    import subprocess
    warm_type_checks(daemon)
    pid = daemon.proc.pid
    subprocess.run(["prlimit", f"--pid={pid}", "--nofile=32:32"], check=True)
    mock.route_chat("openai", Reply(hold=True))
    held = []
    try:
        for _ in range(40):  # each holds a descriptor of the daemon's once accepted
            s = client.connect(daemon.socket_path, timeout=30)
            s.sendall(frame({"provider": "openai", "messages": MESSAGES}))
            held.append(s)
            # Read before the next one comes, unless it waits in the backlog: no connection
            # is ever without its whole request, so none is closed to make room.
            client.wait_until(lambda: unsent_bytes(s) == 0 or
                              b"Out of file descriptors" in daemon.stderr,
                              message="the request read or accepting paused")
        daemon.wait_for_stderr(b"Out of file descriptors")
        assert b"Out of descriptors: closing" not in daemon.stderr
        before = cpu_seconds(pid)
        time.sleep(2)
        used = cpu_seconds(pid) - before
        print(f"CPU over 2 s with {len(held)} clients: {used:.2f} s")
        assert used < 0.2, f"the daemon used {used:.2f} s of CPU in 2 s while out of descriptors"
        # The provider lets go: as the served ones leave, those still in the backlog are taken
        # in turn, and every client gets its (failure) reply.
        mock.release_stalls()
        for s in held:
            assert payload_of(client.read_until_eof(s, timeout=30)) is not None
    finally:
        for s in held:
            s.close()
    assert daemon.request(LIST_MODELS) == BUILTIN_MODEL_LIST
    assert daemon.stderr.count(b"Out of file descriptors") <= len(held)
