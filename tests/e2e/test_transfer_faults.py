"""Provider transfers when things go wrong or get heavy: failed transfers, clients that leave,
replies out of order, error statuses, encoded and very large bodies, connection reuse, the
CA store, an idle daemon's CPU time, transfer sockets above the daemon's tables, and name
lookups that never end."""

import os
import pwd
import random
import select
import shutil
import signal
import socket
import stat
import tempfile
import threading
from pathlib import Path

import pytest

from harness import client, daemon as dmod, providers
from harness.client import BUILTIN_MODEL_LIST, LIST_MODELS, frame
from harness.mock import Reply, json_bytes, openai_chat_body
from transfer_support import curl_errors, failure_text, hosts_text, replaced_file

pytestmark = pytest.mark.transfer

CHAT = {"messages": [{"role": "user", "content": "hi"}]}


def chat_to(name, **extra):
    return {"provider": name, **CHAT, **extra}


def content_of(name):
    return json_bytes({"content": f"Hello from {name}"})


def assert_serving(d):
    """The built-in list and a chat to the local "ollama" row are both answered."""
    assert d.request(LIST_MODELS, timeout=10) == BUILTIN_MODEL_LIST
    assert d.request(chat_to("ollama"), timeout=10) == content_of("ollama")


# -- failed transfers -------------------------------------------------------------------------

KINDS = {"chat": CHAT, "command": {"command": "status"}, "models": {"list_models": True}}


@pytest.mark.parametrize("kind", KINDS)
def test_refused_local_connection_gets_the_failure_reply(daemon, mock, kind):
    mock.stop_port(8080)
    mark = daemon.mark()
    text = failure_text(daemon.request({"provider": "mlx", **KINDS[kind]}))
    assert curl_errors(daemon, mark) == [text]  # libcurl's own text, unchanged
    assert mock.requests == []
    assert_serving(daemon)


@pytest.mark.parametrize("name, reply", [
    ("openai", Reply(body=b'{"choices":' + b" " * 20000 + b"[]}", reset_after=100)),
    ("ollama", Reply(close=True)),
], ids=["reset-mid-body", "closed-without-answer"])
def test_provider_breaking_off_gets_the_failure_reply(daemon, mock, name, reply):
    mock.route_chat(name, reply)
    mark = daemon.mark()
    text = failure_text(daemon.request(chat_to(name)))
    assert curl_errors(daemon, mark) == [text]
    mock.reset()  # default answers again
    assert daemon.request(chat_to(name)) == content_of(name)


@pytest.mark.parametrize("name", ["openai", "ollama"])
def test_client_hang_up_cancels_its_transfer(daemon, mock, name):
    mock.route_chat(name, Reply(hold=True))
    mark = daemon.mark()
    s = daemon.connect()
    s.sendall(frame(chat_to(name)))
    [req] = mock.wait_for_requests(1, name)
    [fd] = daemon.wait_connected(1, start=mark)
    s.close()
    daemon.wait_cleaned(fd, start=mark)
    assert req.peer_closed.wait(10), "the provider connection stayed open"
    mock.reset()
    assert daemon.request(chat_to(name)) == content_of(name)


def test_transfers_finishing_out_of_order_reach_their_clients(daemon, mock):
    gate = threading.Event()

    def answer(req):
        text = req.json()["messages"][0]["content"]
        if text == "first":
            assert gate.wait(20), "the second reply never reached its client"
        return openai_chat_body(f"answer to {text}")

    mock.route_chat("openai", answer)
    first = daemon.connect()
    first.sendall(frame(chat_to("openai", messages=[{"role": "user", "content": "first"}])))
    mock.wait_for_requests(1, "openai")
    second = daemon.request(chat_to("openai", messages=[{"role": "user", "content": "second"}]))
    assert second == json_bytes({"content": "answer to second"})
    assert select.select([first], [], [], 0)[0] == [], "the first client got a reply too early"
    gate.set()
    raw = client.read_until_eof(first, timeout=20)
    first.close()
    assert client.Exchange(raw).payload == json_bytes({"content": "answer to first"})


def test_http_500_with_a_body_takes_the_success_path(start_daemon, mock):
    d = start_daemon(flags=["-d", "-g"])
    error = {"error": {"message": "boom", "code": 500}}
    mock.route_chat("openai", Reply(status=500, body=error))
    mock.route_chat("zarnu", Reply(status=500, body=b"<html>upstream/broken</html>"))
    assert d.request(chat_to("openai")) == json_bytes(
        {"content": 'Provider Error: { "message": "boom", "code": 500 }'}).replace(
        b"/", b"\\/")
    assert d.request(chat_to("zarnu")) == b"<html>upstream/broken</html>"
    d.stop()
    assert d.stderr.count(b'"status_code": 500,') == 2, d.stderr_text
    assert b"[ERR] Curl:" not in d.stderr


# -- bodies and connections -------------------------------------------------------------------

@pytest.mark.parametrize("encoding", ["gzip", "deflate", "br", "zstd"])
def test_encoded_body_reaches_the_client_decoded(daemon, mock, encoding):
    own = b'{"text":"' + b"compressible pass-through " * 4000 + b'"}'
    mock.route_chat("zarnu", Reply(body=own, encoding=encoding, chunked=True, drip=(4096, 0)))
    mock.route_chat("mistral", Reply(body=openai_chat_body("decoded " * 50),
                                     encoding=encoding))
    assert daemon.request(chat_to("zarnu")) == own
    assert daemon.request(chat_to("mistral")) == json_bytes({"content": "decoded " * 50})
    for req in mock.requests:
        assert encoding in req.header("Accept-Encoding")


def test_sequential_requests_to_one_host_share_one_connection(daemon, mock):
    sequence = [chat_to("openai"), {"provider": "openai", "list_models": True},
                chat_to("openai"), CHAT, {"command": "status"}, CHAT,
                chat_to("ollama"), {"provider": "ollama", "list_models": True}]
    for request in sequence:
        assert daemon.request(request) is not None
    by_host = {}
    for req in mock.requests:
        by_host.setdefault(req.host, set()).add(req.conn_id)
    assert sorted(by_host) == sorted(providers.host_key(n) for n in ("openai", "zarnu", "ollama"))
    assert all(len(ids) == 1 for ids in by_host.values()), by_host
    assert mock.connections_accepted == 3


def test_at_most_five_connections_per_host(daemon, mock):
    gate = threading.Event()

    def answer(req):
        assert gate.wait(20), "the held replies were never released"
        return openai_chat_body("answer to " + req.json()["messages"][0]["content"])

    mock.route_chat("openai", answer)
    mark = daemon.mark()
    clients = []
    for i in range(6):
        s = daemon.connect()
        s.sendall(frame(chat_to("openai", messages=[{"role": "user", "content": f"c{i}"}])))
        clients.append(s)
    # Five requests are held by the mock; the sixth transfer has been started and waits for
    # a connection to that host to become free.
    mock.wait_for_requests(5, "openai")
    client.wait_until(lambda: daemon.stderr[mark:].count(b"[DEBUG OUTGOING REQUEST") == 6,
                      message="six transfers started")
    gate.set()
    for i, s in enumerate(clients):
        with s:
            raw = client.read_until_eof(s, timeout=20)
        assert client.Exchange(raw).payload == json_bytes({"content": f"answer to c{i}"})
    assert len({r.conn_id for r in mock.requests}) == 5
    assert mock.connections_accepted == 5


@pytest.mark.slow
@pytest.mark.time_limit(150)
def test_50_mb_own_service_body_reaches_a_slow_reader_intact(start_daemon, mock):
    d = start_daemon(flags=["-g"])  # no debug dump of the body
    body = random.Random(4).randbytes(50 << 20)  # NUL bytes included
    mock.route_command(Reply(body=body, content_type="application/octet-stream"))
    with d.connect(timeout=120) as s:
        s.sendall(frame({"command": "export"}))
        raw = client.read_until_eof(s, timeout=120, pace=(1 << 18, 0.001))
    assert len(raw) == 4 + len(body)
    assert raw == frame(body)


# -- the CA store -----------------------------------------------------------------------------

def _other_user_can_run(path):
    parts = os.path.realpath(path).split("/")
    return all(os.stat("/".join(parts[:i]) or "/").st_mode & stat.S_IXOTH
               for i in range(1, len(parts) + 1))


@pytest.fixture
def ca_dir():
    """A directory that every user can search, for CA files of one test."""
    d = tempfile.mkdtemp(prefix="dzca", dir="/tmp")
    os.chmod(d, 0o755)
    yield Path(d)
    shutil.rmtree(d, ignore_errors=True)


def _ca_env(case, ca_file, where):
    """The CA variables of one case, and the variable whose file must be used."""
    empty = where / "empty.pem"
    empty.write_bytes(b"")
    unreadable = where / "unreadable.pem"
    shutil.copy(ca_file, unreadable)
    os.chmod(unreadable, 0)
    link = where / "link.pem"
    link.symlink_to(ca_file)
    bad = {"directory": where, "empty": empty, "missing": where / "none.pem",
           "unreadable": unreadable}
    if case in bad:
        return {"SSL_CERT_FILE": bad[case], "CURL_CA_BUNDLE": ca_file}, "CURL_CA_BUNDLE"
    if case == "symlink":
        return {"SSL_CERT_FILE": link}, "SSL_CERT_FILE"
    return ({"SSL_CERT_FILE": empty, "CURL_CA_BUNDLE": where, "REQUESTS_CA_BUNDLE": ca_file},
            "REQUESTS_CA_BUNDLE")


@pytest.mark.parametrize("case", ["directory", "empty", "missing", "unreadable", "symlink",
                                  "third-variable"])
def test_ca_bundle_from_the_first_usable_variable(start_daemon, mock, ca, make_home,
                                                  duvuzo_bin, ca_dir, case):
    env, chosen = _ca_env(case, ca.ca_file, ca_dir)
    home = make_home()
    if case == "unreadable":
        # access(R_OK) succeeds for root whatever the mode, so the daemon runs as "nobody".
        if not _other_user_can_run(duvuzo_bin):
            pytest.skip("the daemon binary is not reachable by other users")
        nobody = pwd.getpwnam("nobody")
        os.chown(home, nobody.pw_uid, nobody.pw_gid)
        d = start_daemon(home=home, env=dmod.daemon_env(home, None, env), user=nobody.pw_uid,
                         group=nobody.pw_gid, cwd="/")
        result = dmod.exchange_as_user(d.socket_path, chat_to("openai"), user="nobody")
        reply = client.Exchange(result["raw"]).payload
    else:
        d = start_daemon(home=home, env=dmod.daemon_env(home, None, env))
        reply = d.request(chat_to("openai"))
    assert reply == content_of("openai")
    d.stop()
    used = f"[DEBUG] Using CA bundle from {chosen}: {env[chosen]}\n".encode()
    assert used in d.stderr, d.stderr_text
    assert d.stderr.count(b"[DEBUG] Using CA bundle") == 1


def test_ca_store_is_looked_up_anew_for_every_transfer(start_daemon, mock, ca, tmp_path):
    later = tmp_path / "later.pem"
    d = start_daemon(extra_env={"SSL_CERT_FILE": later})
    # No usable variable: the system's bundle, which does not trust the test CA.
    mark = d.mark()
    text = failure_text(d.request(chat_to("openai")))
    assert curl_errors(d, mark) == [text]
    assert "certificate" in text.lower(), text
    client.wait_until(lambda: mock.tls_failures, timeout=10, message="a refused handshake")
    assert mock.requests == []
    shutil.copy(ca.ca_file, later)
    assert d.request(chat_to("openai")) == content_of("openai")
    d.wait_for_stderr(f"[DEBUG] Using CA bundle from SSL_CERT_FILE: {later}\n".encode(),
                      timeout=10, start=mark)


# -- an idle daemon ---------------------------------------------------------------------------

def _cpu_ticks(pid):
    fields = dmod.proc_stat(pid)
    return int(fields[11]) + int(fields[12])  # utime + stime


def test_idle_daemon_uses_no_cpu(daemon, mock):
    for request in (chat_to("openai"), {"provider": "anthropic", "list_models": True}, CHAT,
                    chat_to("ollama"), {"provider": "mlx", "list_models": True}, LIST_MODELS):
        assert daemon.request(request) is not None
    assert len(mock.requests) == 5
    before = _cpu_ticks(daemon.proc.pid)
    threading.Event().wait(2.0)  # the measuring window itself
    spent = _cpu_ticks(daemon.proc.pid) - before
    assert spent <= 5, f"{spent} clock ticks of CPU time in two idle seconds"


# -- a transfer socket above the daemon's tables ----------------------------------------------

def _low_fds(pid):
    return [int(n) for n in os.listdir(f"/proc/{pid}/fd") if int(n) < 1024]


def _connect_when_accepted(d):
    """A client connection; a full listen queue (EAGAIN) is waited out."""
    def attempt():
        try:
            return d.connect()
        except BlockingIOError:
            return None

    return client.wait_until(attempt, timeout=30, interval=0.005,
                             message="room in the listen queue")


@pytest.mark.time_limit(120)
def test_transfer_socket_above_1023_gets_the_failure_reply(many_files, daemon, mock):
    pid = daemon.proc.pid
    baseline = len(_low_fds(pid))
    held = []
    try:
        # Idle clients take every descriptor below 1024 in the daemon.
        for _ in range(1024 - baseline):
            held.append(_connect_when_accepted(daemon))
        client.wait_until(lambda: len(_low_fds(pid)) == 1024, timeout=60,
                          message="all low descriptors taken")
        # One leaves, so the next client gets a number the daemon serves.
        held.pop().close()
        client.wait_until(lambda: len(_low_fds(pid)) == 1023, timeout=20,
                          message="one low descriptor free")
        mark = daemon.mark()
        text = failure_text(daemon.request(chat_to("ollama"), timeout=20))
        assert curl_errors(daemon, mark) == [text]
        assert mock.requests == []
    finally:
        for s in held:
            s.close()
    client.wait_until(lambda: len(_low_fds(pid)) == baseline, timeout=30,
                      message="idle clients closed")
    assert daemon.request(chat_to("ollama")) == content_of("ollama")


# -- name lookups that never end --------------------------------------------------------------

class SilentResolver:
    """A name server on 127.0.0.1:53 (UDP and TCP) that reads queries and never answers."""

    def __init__(self, address="127.0.0.1"):
        self.udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.udp.bind((address, 53))
        self.tcp = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.tcp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.tcp.bind((address, 53))
        self.tcp.listen(16)
        self.names = []
        self._cond = threading.Condition()
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True, name="silent-resolver")
        self._thread.start()

    @staticmethod
    def _qname(packet):
        labels, i = [], 12
        while i < len(packet) and packet[i]:
            n = packet[i]
            labels.append(packet[i + 1:i + 1 + n].decode("ascii", "replace"))
            i += 1 + n
        return ".".join(labels)

    def _run(self):
        conns = []
        while not self._stop.is_set():
            ready, _, _ = select.select([self.udp, self.tcp] + conns, [], [], 0.05)
            for s in ready:
                if s is self.udp:
                    packet, _ = self.udp.recvfrom(4096)
                    self._record(self._qname(packet))
                elif s is self.tcp:
                    conns.append(self.tcp.accept()[0])
                else:
                    data = s.recv(4096)
                    if data:
                        self._record(self._qname(data[2:]))
                    else:
                        conns.remove(s)
                        s.close()
        for s in conns:
            s.close()

    def _record(self, name):
        with self._cond:
            self.names.append(name)
            self._cond.notify_all()

    def wait_for_queries(self, count, timeout=20.0):
        with self._cond:
            if not self._cond.wait_for(lambda: len(self.names) >= count, timeout):
                raise AssertionError(f"{count} name queries expected, got {self.names}")
            return list(self.names)

    def close(self):
        self._stop.set()
        self._thread.join(5)
        self.udp.close()
        self.tcp.close()


HUNG_HOST = providers.provider("x").host


@pytest.fixture
def hung_lookup():
    """The "x" row's host is missing from the hosts file and the only name server never
    answers: a lookup of that host hangs far longer than any test waits."""
    resolver = SilentResolver()
    try:
        with replaced_file("/etc/hosts", hosts_text(drop={HUNG_HOST})), \
                replaced_file("/etc/resolv.conf",
                              "nameserver 127.0.0.1\noptions timeout:30 attempts:2\n"):
            yield resolver
    finally:
        resolver.close()


def _start_hung_lookup(d, resolver):
    """A client whose chat request waits for the hanging lookup; returns (socket, fd)."""
    mark = d.mark()
    before = len(resolver.names)
    s = d.connect()
    s.sendall(frame(chat_to("x")))
    [fd] = d.wait_connected(1, start=mark)
    names = resolver.wait_for_queries(before + 1)
    assert HUNG_HOST in names[before:], names
    return s, fd


def test_hanging_name_lookup_holds_up_no_one_else(hung_lookup, daemon, mock):
    s, fd = _start_hung_lookup(daemon, hung_lookup)
    # Other clients are served at once while the lookup hangs...
    assert_serving(daemon)
    # ...and when the waiting client hangs up, its transfer is removed without waiting for
    # the lookup to end.
    mark = daemon.mark()
    s.close()
    daemon.wait_cleaned(fd, start=mark, timeout=5)
    assert_serving(daemon)
    assert mock.requests_for("x") == []


def test_shutdown_does_not_wait_for_a_hanging_name_lookup(hung_lookup, daemon):
    s, _ = _start_hung_lookup(daemon, hung_lookup)
    with s:
        daemon.send_signal(signal.SIGTERM)
        daemon.check_orderly_exit(daemon.wait_exit(timeout=10))
        assert client.read_until_eof(s, timeout=5) == b""  # closed without a reply
