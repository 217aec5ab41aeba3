"""The daemon as a service: started by systemd's socket activation, telling a Type=notify
service manager when it is ready, and the time limits of provider transfers."""

import os
import signal
import socket
import stat
import threading
import time

import pytest

from harness import client
from harness import http as hc
from harness.client import BUILTIN_MODEL_LIST, LIST_MODELS
from harness.mock import Reply, json_bytes, openai_chat_body
from reliability_support import failure_text

SOCKET_NAME = ".zarnu.sock"


def listening_socket(path, kind=socket.SOCK_STREAM, listen=True):
    """A socket bound at `path` (mode 0600), listening when `listen`: what a socket unit makes."""
    s = socket.socket(socket.AF_UNIX, kind)
    s.bind(str(path))
    os.chmod(path, 0o600)
    if listen:
        s.listen(16)
    return s


class NotifySocket:
    """A stand-in for the service manager's notification socket (sd_notify(3))."""

    def __init__(self, path):
        self.path = str(path)
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(self.path)
        self.sock.settimeout(30)

    def receive(self):
        return self.sock.recv(4096).decode()

    def close(self):
        self.sock.close()


# -- socket activation ------------------------------------------------------------------------

def test_activated_daemon_serves_the_socket_it_was_given(start_daemon, home, mock):
    path = home / SOCKET_NAME
    listener = listening_socket(path)
    inode = os.stat(path).st_ino
    try:
        d = start_daemon(flags=["-d"], home=home, listen_socket=listener)
        listener.close()  # the daemon holds its own copy
        assert d.request(LIST_MODELS) == BUILTIN_MODEL_LIST
        assert d.request({"provider": "openai", "messages": []}) == json_bytes(
            {"content": "Hello from openai"})
        st = os.stat(path)
        assert (st.st_ino, stat.S_IMODE(st.st_mode)) == (inode, 0o600), "the file was replaced"
        d.stop()  # exit status 0, shutdown line; the socket file stays for the socket unit
        assert os.stat(path).st_ino == inode
    finally:
        listener.close()


@pytest.mark.parametrize("kind, listen", [(socket.SOCK_STREAM, False), (socket.SOCK_DGRAM, False)],
                         ids=["not-listening", "datagram"])
def test_activation_with_a_wrong_descriptor_is_refused(start_daemon, home, mock, kind, listen):
    sock = listening_socket(home / SOCKET_NAME, kind, listen)
    try:
        d = start_daemon(flags=["-d"], home=home, listen_socket=sock, wait_ready=False)
        assert d.wait_exit() == 1
        d.checked = True
        assert (b"Error: descriptor 3 from systemd is not a listening UNIX stream socket"
                in d.stderr), d.stderr_text
    finally:
        sock.close()


@pytest.mark.parametrize("activated", [False, True], ids=["started", "activated"])
def test_service_manager_is_told_when_the_daemon_is_ready(start_daemon, make_home, mock,
                                                          tmp_path, activated):
    """Under a Type=notify unit (NOTIFY_SOCKET set) the daemon does not detach, even without
    -d or -g: it stays the process that systemd started and sends READY=1 once it serves."""
    home = make_home()
    notify = NotifySocket(tmp_path / "notify")
    listener = listening_socket(home / SOCKET_NAME) if activated else None
    try:
        d = start_daemon(flags=[], home=home, extra_env={"NOTIFY_SOCKET": notify.path},
                         wait_ready=False, listen_socket=listener)
        assert notify.receive() == "READY=1"
        assert d.running(), "the daemon detached or ended"
        assert client.request(d.socket_path, LIST_MODELS) == BUILTIN_MODEL_LIST
        d.send_signal(signal.SIGTERM)
        assert notify.receive() == "STOPPING=1"
        assert d.wait_exit() == 0
        d.checked = True
        assert os.path.lexists(d.socket_path) == activated
    finally:
        notify.close()
        if listener is not None:
            listener.close()


# -- time limits of provider transfers --------------------------------------------------------

CHAT = {"provider": "openai", "messages": [{"role": "user", "content": "hi"}]}
SLOW_BODY = openai_chat_body("a slow answer")

# (flags, what the provider does): each must end with the failure reply.
STALLS = {
    "idle-never-answers": (["--idle-timeout", "1"], Reply(hold=True)),
    "idle-headers-then-stall": (["--idle-timeout", "1"], Reply(body=SLOW_BODY, stall_after=0)),
    "idle-trickle": (["--idle-timeout", "1"], Reply(body=SLOW_BODY, drip=(1, 1.5))),
    "total-never-answers": (["--timeout", "1.5"], Reply(hold=True)),
    "total-trickle": (["--timeout", "1.5"], Reply(body=SLOW_BODY, drip=(4, 0.2))),
}


# An idle limit waits several seconds; through the HTTP door it is the same transfer limit as
# through the framed one (the total limit shows the 504), so those cases are slow only.
STALL_CASES = [pytest.param(name, door, id=f"{name}-{door}",
                            marks=[pytest.mark.slow] if name.startswith("idle") and door == "http"
                            else [])
               for name in STALLS for door in ("framed", "http")]


@pytest.mark.parametrize("name, door", STALL_CASES)
def test_time_limits_end_stalled_transfers(start_daemon, mock, name, door):
    """Through the framed door a time-out is a failed transfer (the failure reply); through
    the HTTP door it is 504."""
    flags, reply = STALLS[name]
    d = start_daemon(flags=["-d", *flags])
    mock.route_chat("openai", reply)
    started = time.monotonic()
    if door == "framed":
        text = failure_text(d.request(CHAT, timeout=30))
    else:
        r = hc.chat(d.socket_path, {"model": "openai", "messages": CHAT["messages"]})
        assert r.status == 504, r
        text = r.json()["error"]["message"]
    elapsed = time.monotonic() - started
    assert "timed out" in text or "too slow" in text, text
    assert elapsed < 10, f"{elapsed:.1f} s"
    mock.release_stalls()
    assert d.request(LIST_MODELS) == BUILTIN_MODEL_LIST  # and it goes on serving


def test_connect_timeout_ends_a_connection_that_is_never_accepted(start_daemon, mock):
    """A host whose listen queue is full drops the connection request: without a limit the
    transfer would wait for libcurl's default of five minutes."""
    mock.stop_port(8080)
    full = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    full.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    full.bind(("127.0.0.1", 8080))
    full.listen(0)
    fillers = []
    try:
        for _ in range(3):  # more than the queue takes: later handshakes go unanswered
            f = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            f.setblocking(False)
            f.connect_ex(("127.0.0.1", 8080))
            fillers.append(f)
        time.sleep(0.2)
        d = start_daemon(flags=["-d", "--connect-timeout", "1"])
        text = failure_text(d.request({"provider": "mlx", "messages": []}, timeout=30))
        assert "timed out" in text.lower() or "timeout" in text.lower(), text
    finally:
        for f in fillers:
            f.close()
        full.close()
        mock.start_port(8080)


def test_without_time_limits_a_silent_provider_holds_its_client(start_daemon, mock):
    d = start_daemon(flags=["-d"])
    mock.route_chat("openai", Reply(hold=True))
    with client.connect(d.socket_path, timeout=3) as s:
        s.sendall(client.frame(CHAT))
        with pytest.raises(TimeoutError):
            client.read_until_eof(s, timeout=3)
    mock.release_stalls()


@pytest.mark.parametrize("value", ["0", "-1", "abc", "1e9", ""])
def test_bad_time_limit_is_refused_at_start(start_daemon, value):
    d = start_daemon(flags=["-d", "--timeout", value], wait_ready=False)
    assert d.wait_exit() == 1
    d.checked = True
    assert b"Error: " in d.stderr and b"seconds" in d.stderr, d.stderr_text
