"""The API key ("token") of a request never appears in anything the daemon writes: standard
error and standard output in debug mode, log mode and both, the system log in daemon mode,
and the replies to its clients. Each run sends every request kind with a distinctive key, and
checks that the key did reach the provider in its header, so that the search is not vacuous.

Daemon mode runs in a mount namespace of its own whose /dev holds the usual devices and, as
/dev/log, a datagram socket of the test: what the daemon sends to the system log is caught
there."""

import json
import os
import re
import secrets
import signal
import socket
import subprocess
import threading
import time

import pytest

from harness import client, daemon as dmod
from harness import http as hc
from harness.mock import Reply

pytestmark = pytest.mark.transfer

# The key: a fixed prefix, then random hex that nothing else in the output can contain. Any
# eight consecutive characters of the random part give the key away, so that a mask showing
# the key's beginning or end is caught too.
RANDOM_PART = secrets.token_hex(16)
KEY = "sk-dz-" + RANDOM_PART
TELLTALES = [KEY.encode()] + [RANDOM_PART[i:i + 8].encode() for i in range(len(RANDOM_PART) - 7)]
LONG_KEY = KEY + "-" + "L" * 1500  # longer than an authentication header line may be

MESSAGES = [{"role": "user", "content": "what is the key?"}]


def telltale_in(data):
    """The first piece of the key found in `data` (bytes), or None."""
    for piece in TELLTALES:
        if piece in data:
            return piece
    return None


# Every request kind, with where the mock receives it (None: no transfer) and the header
# line that must carry the key there.
BEARER = ("Authorization", f"Bearer {KEY}")
CASES = [
    ("own-chat", {"token": KEY, "messages": MESSAGES}, ("zarnu", "/api/chat"), BEARER),
    ("own-command", {"token": KEY, "command": "status"}, ("zarnu", "/api/command"), BEARER),
    ("builtin-list", {"token": KEY, "list_models": True}, None, None),
    ("openai-chat", {"provider": "openai", "token": KEY, "messages": MESSAGES},
     ("openai", "/v1/chat/completions"), BEARER),
    ("anthropic-chat", {"provider": "anthropic", "token": KEY, "messages": MESSAGES},
     ("anthropic", "/v1/messages"), ("x-api-key", KEY)),
    ("ollama-chat", {"provider": "ollama", "token": KEY, "messages": MESSAGES},
     ("ollama", "/v1/chat/completions"), BEARER),
    ("openai-models", {"provider": "openai", "token": KEY, "list_models": True},
     ("openai", "/v1/models"), BEARER),
    ("anthropic-models-with-command",
     {"provider": "anthropic", "token": KEY, "list_models": True, "command": "x"},
     ("anthropic", "/v1/models"), ("x-api-key", KEY)),
    ("command-to-groq", {"provider": "groq", "token": KEY, "command": "status"},
     ("groq", "/openai/v1/chat/completions"), BEARER),
    ("failed-transfer", {"provider": "mlx", "token": KEY, "messages": MESSAGES},
     ("mlx", "/v1/chat/completions"), BEARER),
    ("provider-error", {"provider": "mistral", "token": KEY, "messages": MESSAGES},
     ("mistral", "/v1/chat/completions"), BEARER),
    ("duplicate-token", b'{"provider":"openai","token":"wrong","token":"' + KEY.encode() +
     b'","messages":[]}', ("openai", "/v1/chat/completions"), BEARER),
    ("long-token", {"provider": "together", "token": LONG_KEY, "messages": MESSAGES},
     ("together", "/v1/chat/completions"), ("Authorization", f"Bearer {LONG_KEY}"[:1023 - 15])),
    ("unknown-provider", {"provider": "nobody", "token": KEY, "messages": MESSAGES}, None,
     None),
    ("parse-error", b'{"token":"' + KEY.encode() + b'","messages":[', None, None),
]


def stored_cases():
    """The cases again with no "token": the daemon takes each key from its key store."""
    out = []
    for name, request, where, header in CASES:
        if not isinstance(request, dict) or name == "unknown-provider":
            continue
        out.append((name, {k: v for k, v in request.items() if k != "token"}, where, header))
    return out


def fill_store(home):
    """A key store in `home` with the key (the long one for "together") for every provider."""
    store = home / ".config" / "duvuzo" / "keys"
    store.mkdir(parents=True, mode=0o700)
    for p in ("zarnu", "openai", "anthropic", "ollama", "groq", "mlx", "mistral", "together"):
        f = store / p
        f.write_text((LONG_KEY if p == "together" else KEY) + "\n")
        os.chmod(f, 0o600)


KEY_SOURCES = {"request": CASES, "store": stored_cases()}


def program_mock(mock):
    # A transfer that fails, and a provider refusing the key (without repeating it).
    mock.route_chat("mlx", Reply(close=True))
    mock.route_chat("mistral", Reply(status=401, body={"error": {
        "message": "Incorrect API key provided", "type": "invalid_request_error"}}))


def send_every_kind(socket_path, mock, cases=CASES):
    """Sends every case; returns the raw replies. Checks that each key reached the mock in its
    header and that no reply carries the key."""
    replies = []
    for name, request, where, header in cases:
        before = len(mock.requests_for(*where)) if where else 0
        raw = client.exchange(socket_path, request, timeout=30).raw
        replies.append(raw)
        assert telltale_in(raw) is None, f"{name}: the reply shows the key: {raw[:300]!r}"
        if where is None:
            continue
        req = mock.wait_for_requests(before + 1, *where)[before]
        assert req.header_all(header[0]) == [header[1]], (name, req.headers)
    return replies


def check_output(name, data):
    found = telltale_in(data)
    if found is not None:
        at = data.index(found)
        pytest.fail(f"{name} shows the key ({found!r}) at byte {at}: "
                    f"{data[max(0, at - 300):at + 100]!r}")


# -- foreground modes -------------------------------------------------------------------------

@pytest.mark.parametrize("source", list(KEY_SOURCES))
@pytest.mark.parametrize("flags", [["-d"], ["-g"], ["-d", "-g"]], ids=["debug", "log", "both"])
def test_key_never_written_in_foreground_modes(start_daemon, make_home, mock, flags, source):
    cases = KEY_SOURCES[source]
    program_mock(mock)
    home = make_home()
    if source == "store":
        fill_store(home)
    d = start_daemon(flags=flags, home=home)
    send_every_kind(d.socket_path, mock, cases)
    d.stop()
    err = d.stderr
    # What was written is what could have shown the key: the request dumps, the outgoing
    # bodies and the audit lines.
    if "-d" in flags:
        parsed = [c for c in cases if c[0] != "parse-error"]
        assert err.count(b"[DEBUG INCOMING JSON") == len(parsed)
        assert err.count(b"[DEBUG OUTGOING REQUEST") == sum(1 for c in cases if c[2])
        assert b"[DEBUG OUTGOING REQUEST to https://api.anthropic.com/v1/models" in err
        if source == "store":  # the dump says that a stored key was used, by provider alone
            assert b"[DEBUG] Using the stored key of provider anthropic" in err
    if "-g" in flags:
        chats = [c for c in cases if c[2] and "command" not in c[0] and "models" not in c[0]]
        assert len(re.findall(rb'(?m)^\{ "timestamp": ', err)) == len(chats)
    check_output("standard error", err)
    check_output("standard output", d.stdout)
    assert d.stdout == b""


# -- daemon mode and the system log -----------------------------------------------------------

DEV_WITH_LOG = r"""set -e
stage=$1; log=$2; shift 2
mount -t tmpfs -o mode=0755 dzdev "$stage"
for n in null zero full random urandom; do
  touch "$stage/$n"
  mount --bind "/dev/$n" "$stage/$n"
done
touch "$stage/log"
mount --bind "$log" "$stage/log"
mount --move "$stage" /dev
exec "$@"
"""


class SyslogCatcher:
    """A datagram socket that takes what a process sends to the system log."""

    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(str(path))
        os.chmod(path, 0o666)
        self.sock.settimeout(0.1)
        self.messages = []
        self._lock = threading.Lock()
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True, name="syslog-catcher")
        self._thread.start()

    def _run(self):
        while not self._stop.is_set():
            try:
                data = self.sock.recv(65536)
            except socket.timeout:
                continue
            except OSError:
                return
            with self._lock:
                self.messages.append(data)

    @property
    def data(self):
        with self._lock:
            return b"\n".join(self.messages)

    def wait_for(self, text, timeout=20.0):
        client.wait_until(lambda: text in self.data, timeout,
                          message=f"{text!r} in the system log (got {self.data!r})")

    def close(self):
        self._stop.set()
        self._thread.join(5)
        self.sock.close()


def _wait_for_exit(pid, timeout=30.0):
    """Exit status of the detached daemon, which was re-parented to this process."""
    deadline = time.monotonic() + timeout
    while True:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return os.waitstatus_to_exitcode(status)
        if time.monotonic() > deadline:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            raise AssertionError(f"the daemon did not exit within {timeout} s")
        time.sleep(0.02)


@pytest.mark.parametrize("source", list(KEY_SOURCES))
def test_key_never_written_in_daemon_mode(duvuzo_bin, ca, mock, home, tmp_path, source):
    program_mock(mock)
    if source == "store":
        fill_store(home)
    os.chmod(tmp_path, 0o755)
    catcher = SyslogCatcher(tmp_path / "log.sock")
    stage = tmp_path / "dev"
    stage.mkdir()
    sanitizer_logs = tmp_path / "sanitizer"
    sanitizer_logs.mkdir()
    env = dmod.daemon_env(home, ca.ca_file)
    for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS"):
        if name in env:  # standard error is /dev/null once detached
            env[name] += f":log_path={sanitizer_logs}/{name.lower()}"
    pid = None
    try:
        started = subprocess.run(
            ["unshare", "--mount", "--propagation", "private", "sh", "-c", DEV_WITH_LOG, "sh",
             str(stage), str(tmp_path / "log.sock"), duvuzo_bin],
            env=env, stdin=subprocess.DEVNULL, capture_output=True, timeout=30)
        assert (started.returncode, started.stdout, started.stderr) == (0, b"", b"")
        sock = str(home / dmod.SOCKET_NAME)
        catcher.wait_for(f"Duvuzo ready on {sock}".encode())
        [pid] = dmod.find_daemon_pids(duvuzo_bin, home)
        send_every_kind(sock, mock, KEY_SOURCES[source])
        os.kill(pid, signal.SIGTERM)
        status, pid = _wait_for_exit(pid), None
        assert status == 0
        assert not os.path.lexists(sock)
        catcher.wait_for(b"duvuzo: shutting down...")
    finally:
        if pid is not None:
            os.kill(pid, signal.SIGKILL)
            _wait_for_exit(pid)
        dmod.reap_zombie_children("duvuzo")
        catcher.close()
    logged = catcher.data
    # The daemon's own ident and process number: the messages are the daemon's.
    assert re.search(rb"duvuzo\[\d+\]: Duvuzo ready on ", logged), logged
    check_output("the system log", logged)
    assert list(sanitizer_logs.iterdir()) == []


# -- what stays in memory after a reply -------------------------------------------------------

def key_copies(pid, key):
    """Copies of `key` in the daemon's memory (read as root), by mapping: "[heap]",
    "[stack]", "anonymous" or the mapped file's path."""
    found = {}
    with open(f"/proc/{pid}/maps") as maps, open(f"/proc/{pid}/mem", "rb", buffering=0) as mem:
        for line in maps:
            fields = line.split(maxsplit=5)
            start, end = (int(x, 16) for x in fields[0].split("-"))
            where = fields[5].strip() if len(fields) > 5 else "anonymous"
            if "r" not in fields[1] or where in ("[vvar]", "[vsyscall]", "[vvar_vclock]"):
                continue
            try:
                mem.seek(start)
                data = mem.read(end - start)
            except OSError:
                continue
            if data.count(key):
                found[where] = found.get(where, 0) + data.count(key)
    return found


MEMORY_KEY = "sk-mem-" + secrets.token_hex(20)


def test_no_key_copy_stays_in_memory_after_the_reply(start_daemon, mock, sanitized):
    """A key lives in the daemon only while its request runs: once the replies are out,
    no copy is left anywhere in its memory (heap, stack, libraries' data), through either
    door, in a bearer header or Anthropic's x-api-key, or in a command's whole-request body.
    The provider connections are kept open, with what their libraries hold."""
    if sanitized:
        pytest.skip("AddressSanitizer's allocator keeps freed blocks in quarantine, and its "
                    "shadow memory is too large to read")
    d = start_daemon(flags=("-g",))
    chat = {"token": MEMORY_KEY, "messages": MESSAGES}
    for provider in ("openai", "anthropic"):
        assert client.exchange(d.socket_path, {**chat, "provider": provider}, timeout=30).raw
        assert hc.chat(d.socket_path, {"model": f"{provider}/m", "messages": MESSAGES},
                       headers={"Authorization": f"Bearer {MEMORY_KEY}"}).status == 200
    assert client.exchange(d.socket_path, {"token": MEMORY_KEY, "command": "status"},
                           timeout=30).raw
    assert len(mock.requests) >= 5
    # More places that hold a key for a while: the HTTP door's plan of a head judged alone (a
    # client that waits for 100 Continue) and of a body that does not parse, and the libcurl
    # handle of the last transfer, whose request no later one overwrites here.
    bearer = b"Authorization: Bearer " + MEMORY_KEY.encode() + b"\r\n"
    body = json.dumps({"model": "openai/m", "messages": MESSAGES}).encode()
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(30)
        s.connect(d.socket_path)
        s.sendall(b"POST /v1/chat/completions HTTP/1.1\r\n" + bearer +
                  b"Expect: 100-continue\r\nContent-Length: %d\r\n\r\n" % len(body))
        assert s.recv(65536) == b"HTTP/1.1 100 Continue\r\n\r\n"
        s.sendall(body)
        assert hc.send_and_read(s, b"").startswith(b"HTTP/1.1 200 ")
    assert hc.raw_exchange(d.socket_path, b"POST /v1/chat/completions HTTP/1.1\r\n" + bearer +
                           b"Content-Length: 5\r\n\r\n{nope").startswith(b"HTTP/1.1 400 ")
    # A connection is closed, and what it held wiped, once the loop's batch that wrote its reply
    # is over: the answer to one more request, without a key, comes after that.
    assert client.exchange(d.socket_path, {"list_models": True}, timeout=30).raw
    assert key_copies(d.proc.pid, MEMORY_KEY.encode()) == {}
