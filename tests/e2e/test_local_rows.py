"""The two local model servers ("ollama" on localhost:11434, "mlx" on localhost:8080) as
another user of the machine sees them: a process of any user can listen on their port while
the real server is down. Such a server gets nothing, not even the request line. And the answers
of every provider have a size limit."""

import json
import os
import re
import subprocess
import sys
import time

import pytest

from harness import http as hc
from harness.mock import Reply, json_bytes

pytestmark = pytest.mark.transfer

MLX_PORT = 8080
MESSAGES = [{"role": "user", "content": "Say hi."}]
MLX_CHAT = {"provider": "mlx", "model": "m", "messages": MESSAGES}

# A plain-HTTP server on 127.0.0.1:PORT, run as whichever user the test picks. It keeps every
# byte it receives and prints them (hex) with its uid when its standard input ends or says
# "stop". Modes: "answer" (a small JSON answer), "late" (accepts nothing until told "accept",
# then as "answer"), "big" (an endless 512 MiB answer), "gzip" (300 MiB that arrive gzip'd).
_SERVER = r"""
import json, os, select, socket, sys, zlib
port, mode = int(sys.argv[1]), sys.argv[2]
gz = b""
if mode == "gzip":
    z = zlib.compressobj(9, zlib.DEFLATED, 31)
    block = b'{"pad":"' + b"a" * ((1 << 20) - 8)
    gz = b"".join(z.compress(block) for _ in range(300)) + z.flush()
ls = socket.socket()
ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
ls.bind(("127.0.0.1", port))
ls.listen(16)
print("ready", flush=True)
accepting = mode != "late"
got, conns, bufs = b"", [], {}

def answer(c, req):
    head = req.split(b"\r\n", 1)[0]
    if mode == "big":
        c.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                  b"Content-Length: 536870912\r\n\r\n")
        chunk = b"a" * (1 << 20)
        for _ in range(512):
            c.sendall(chunk)
        return
    if mode == "gzip":
        c.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Encoding: gzip"
                  b"\r\nContent-Length: %d\r\n\r\n" % len(gz) + gz)
        return
    uid = os.geteuid()
    if head.startswith(b"GET"):
        body = {"data": [{"id": f"model-of-{uid}"}]}
    else:
        body = {"choices": [{"message": {"role": "assistant", "content": f"served by {uid}"}}]}
    data = json.dumps(body).encode()
    c.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n"
              b"Content-Length: %d\r\n\r\n" % len(data) + data)

def complete(buf):
    end = buf.find(b"\r\n\r\n")
    if end < 0:
        return False
    length = 0
    for line in buf[:end].split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    return len(buf) >= end + 4 + length

while True:
    r, _, _ = select.select([sys.stdin] + ([ls] if accepting else []) + conns, [], [], 0.2)
    for s in r:
        if s is sys.stdin:
            line = sys.stdin.readline().strip()
            if line == "accept":
                accepting = True
                continue
            print(json.dumps({"uid": os.geteuid(), "got": got.hex()}), flush=True)
            sys.exit(0)
        if s is ls:
            c, _ = ls.accept()
            conns.append(c)
            bufs[c] = b""
            continue
        try:
            d = s.recv(65536)
        except OSError:
            d = b""
        got += d
        bufs[s] += d
        done = not d
        if d and complete(bufs[s]):
            try:
                answer(s, bufs[s])
            except OSError:
                pass
            done = True
        if done:
            conns.remove(s)
            s.close()
"""


class LocalServer:
    """A _SERVER process as `uid` (None: the test's own user, root)."""

    def __init__(self, port, mode="answer", uid=None):
        self.proc = subprocess.Popen(
            [sys.executable, "-I", "-c", _SERVER, str(port), mode],
            user=uid, group=uid, extra_groups=[] if uid is not None else None, cwd="/",
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, env={"PATH": "/usr/bin:/bin"})
        line = self.proc.stdout.readline()
        assert line == b"ready\n", line

    def send(self, line):
        self.proc.stdin.write(line.encode() + b"\n")
        self.proc.stdin.flush()

    def stop(self):
        """(uid, every byte the server received)."""
        self.send("stop")
        out = json.loads(self.proc.stdout.readline())
        self.proc.wait(10)
        return out["uid"], bytes.fromhex(out["got"])

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(10)


@pytest.fixture
def mlx_port_free(mock):
    """Port 8080 without the mock's mlx server; servers started by the test are stopped."""
    servers = []
    mock.stop_port(MLX_PORT)

    def start(mode="answer", uid=None):
        s = LocalServer(MLX_PORT, mode, uid)
        servers.append(s)
        return s

    yield start
    for s in servers:
        s.kill()
    mock.start_port(MLX_PORT)


@pytest.fixture
def mlx_key_home(home):
    store = home / ".config" / "duvuzo" / "keys"
    store.mkdir(parents=True, mode=0o700)
    (store / "mlx").write_text("sk-stored-mlx\n")
    os.chmod(store / "mlx", 0o600)
    return home


def reply_of(d, payload, **kwargs):
    return json.loads(d.request(payload, **kwargs))


def refusal(uid):
    return f"localhost:{MLX_PORT} is served by uid {uid}, not by you"


# -- who serves the port ----------------------------------------------------------------------

@pytest.mark.parametrize("uid, trusted", [
    (65534, False),  # nobody
    (1000, False),   # another user (UID_MIN is 1000)
    (1, True),       # a system account
    (61184, True),   # a systemd dynamic user
    (None, True),    # the daemon's own user
])
def test_local_row_is_sent_only_to_a_trusted_owner(start_daemon, mlx_key_home, mlx_port_free,
                                                   uid, trusted):
    server = mlx_port_free("answer", uid)
    d = start_daemon(home=mlx_key_home)
    reply = reply_of(d, MLX_CHAT)
    owner, got = server.stop()
    if trusted:
        assert reply == {"content": f"served by {owner}"}
        assert b"Bearer sk-stored-mlx" in got
    else:
        assert reply == {"error": "Provider error: " + refusal(owner)}
        assert got == b""  # not even the request line, let alone the key or the prompt


def test_unaccepted_connection_is_refused_before_anything_is_sent(start_daemon, mlx_key_home,
                                                                   mlx_port_free):
    # The server has not accepted the connection when the daemon checks it: the listener's
    # owner counts.
    server = mlx_port_free("late", 65534)
    d = start_daemon(home=mlx_key_home)
    assert reply_of(d, MLX_CHAT) == {"error": "Provider error: " + refusal(65534)}
    server.send("accept")
    time.sleep(0.5)
    assert server.stop() == (65534, b"")


def test_http_door_refuses_an_untrusted_local_server(start_daemon, mlx_key_home, mlx_port_free):
    server = mlx_port_free("answer", 65534)
    d = start_daemon(home=mlx_key_home)
    r = hc.chat(d.socket_path, {"model": "mlx/m", "messages": MESSAGES})
    assert r.status == 502, r
    assert r.json()["error"]["message"] == refusal(65534)
    # The listing of every row leaves mlx out with the same reason.
    r = hc.request(d.socket_path, "GET", "/v1/models")
    assert r.status == 200, r
    assert "mlx" not in {m["owned_by"] for m in r.json()["data"]}
    assert [e["provider"] for e in r.json()["errors"]] == ["mlx"]
    assert server.stop() == (65534, b"")


# -- answer size ------------------------------------------------------------------------------

def _peak_mib(pid):
    status = open(f"/proc/{pid}/status").read()
    return int(re.search(r"VmHWM:\s+(\d+) kB", status).group(1)) >> 10


@pytest.mark.time_limit(180)
@pytest.mark.parametrize("mode, payload, limit", [
    ("big", MLX_CHAT, "64 MiB"),  # 512 MiB as they come
    ("gzip", MLX_CHAT, "64 MiB"),  # 300 MiB from a 300 KB body
    ("gzip", {"provider": "mlx", "list_models": True}, "16 MiB"),
])
def test_answer_over_its_limit_fails_in_bounded_memory(start_daemon, mlx_port_free, sanitized,
                                                      mode, payload, limit):
    mlx_port_free(mode)
    d = start_daemon(flags=["-g"])  # no debug dump of the answer
    assert reply_of(d, payload, timeout=120) == {
        "error": f"Provider error: the answer exceeds {limit}"}
    # The limit plus the daemon itself; the sanitizers keep freed blocks for a while.
    bound = 300 if sanitized else 150
    peak = _peak_mib(d.proc.pid)
    print(f"{mode} answer over {limit}: daemon peak resident {peak} MiB")
    assert peak < bound
    assert reply_of(d, {"list_models": True})["models"]  # still serving


def test_refused_stream_body_has_a_limit(daemon, mock):
    mock.route_chat("openai", Reply(status=500, body=b'{"e":"' + b"x" * (2 << 20) + b'"}'))
    r = hc.chat(daemon.socket_path, {"model": "openai/gpt-test", "messages": MESSAGES,
                                     "stream": True})
    assert r.status == 502, r
    assert r.json()["error"]["message"] == "the answer exceeds 1 MiB"


@pytest.mark.time_limit(180)
def test_stream_text_held_for_the_audit_line_has_a_limit(start_daemon, mock):
    # 65 MiB of answer text in events of 512 KiB: passed on as it comes, but the text the
    # daemon keeps of it for the audit line stops at 64 MiB, and the stream ends with an error
    # event.
    daemon = start_daemon(flags=["-g"])
    piece = "a" * (512 << 10)
    event = b"data: " + json_bytes({"choices": [{"index": 0, "delta": {"content": piece}}]})
    body = (event + b"\n\n") * 130 + b"data: [DONE]\n\n"
    mock.route_chat("openai", Reply(body=body, content_type="text/event-stream"))
    r = hc.chat(daemon.socket_path, {"model": "openai/gpt-test", "messages": MESSAGES,
                                     "stream": True}, timeout=120)
    assert r.status == 200, r
    assert len(r.body) > 64 << 20
    tail = r.body[-1024:]
    assert b'data: {"error":{"message":"the answer exceeds 64 MiB"' in tail, tail
    assert tail.endswith(b"data: [DONE]\n\n")
