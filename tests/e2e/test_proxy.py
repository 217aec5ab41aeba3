"""Proxy variables in the daemon's environment: the local model servers are always reached
directly (a proxy would get their requests, keys included, in clear), while the TLS rows keep
the proxy, which sees only a CONNECT, and a debug line names it."""

import json
import os
import re
import socket
import threading

import pytest

from harness.mock import default_answer

pytestmark = pytest.mark.transfer

MESSAGES = [{"role": "user", "content": "Say hi."}]


class TunnelProxy:
    """A proxy on 127.0.0.1 that records the head of every request. CONNECT gets a tunnel to
    the named host (every provider host is loopback here); anything else, a 502."""

    def __init__(self):
        self.heads = []
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(c,), daemon=True).start()

    def _serve(self, c):
        with c:
            head = b""
            while b"\r\n\r\n" not in head:
                d = c.recv(65536)
                if not d:
                    return
                head += d
            head, rest = head.split(b"\r\n\r\n", 1)
            self.heads.append(head)
            method, target = head.split(b" ")[:2]
            if method != b"CONNECT":
                c.sendall(b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n")
                return
            host, port = target.rsplit(b":", 1)
            with socket.create_connection((host.decode(), int(port))) as up:
                c.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
                up.sendall(rest)
                pump = threading.Thread(target=self._pipe, args=(up, c), daemon=True)
                pump.start()
                self._pipe(c, up)
                pump.join(10)

    @staticmethod
    def _pipe(src, dst):
        try:
            while True:
                d = src.recv(65536)
                if not d:
                    break
                dst.sendall(d)
            dst.shutdown(socket.SHUT_WR)
        except OSError:
            pass

    def close(self):
        self.sock.close()


@pytest.fixture
def proxy():
    p = TunnelProxy()
    yield p
    p.close()


def _store_key(home, row, key):
    store = home / ".config" / "duvuzo" / "keys"
    store.mkdir(parents=True, mode=0o700, exist_ok=True)
    (store / row).write_text(key + "\n")
    os.chmod(store / row, 0o600)


@pytest.mark.parametrize("variable", ["http_proxy", "ALL_PROXY"])
def test_local_row_never_goes_through_a_proxy(start_daemon, home, mock, proxy, variable):
    _store_key(home, "ollama", "sk-stored-ollama")
    d = start_daemon(home=home, extra_env={variable: f"http://127.0.0.1:{proxy.port}"})
    reply = json.loads(d.request({"provider": "ollama", "model": "m", "messages": MESSAGES}))
    assert reply == {"content": default_answer("ollama")}
    [req] = mock.requests_for("ollama")
    assert req.header("Authorization") == "Bearer sk-stored-ollama"
    assert proxy.heads == []
    assert b"went through proxy" not in d.stderr


def test_tls_row_keeps_the_proxy_and_names_it(start_daemon, mock, proxy):
    d = start_daemon(extra_env={"https_proxy": f"http://127.0.0.1:{proxy.port}"})
    payload = {"provider": "openai", "token": "sk-1", "model": "m", "messages": MESSAGES}
    assert json.loads(d.request(payload)) == {"content": default_answer("openai")}
    assert [h.split(b"\r\n")[0] for h in proxy.heads] == [b"CONNECT api.openai.com:443 HTTP/1.1"]
    d.wait_for_stderr(re.compile(
        rb"\[DEBUG\] Transfer for fd=\d+ went through proxy 127\.0\.0\.1:%d\n" % proxy.port))


def test_no_proxy_line_without_a_proxy(daemon, mock):
    payload = {"provider": "openai", "token": "sk-1", "model": "m", "messages": MESSAGES}
    assert json.loads(daemon.request(payload)) == {"content": default_answer("openai")}
    assert b"proxy" not in daemon.stderr
