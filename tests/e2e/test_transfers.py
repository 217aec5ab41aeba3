"""Provider transfers, row by row: what the daemon sends to each of the thirteen providers
(method, path, headers, body bytes) for chat, model-list and command requests, and what the
client receives; the authentication headers; and one exchange with a real HTTP/2 server."""

import shutil
import socket
import subprocess
import threading

import pytest

from harness import client, providers
from harness.mock import Reply, anthropic_chat_body, json_bytes, ollama_chat_body, \
    openai_chat_body
from transfer_support import CONTENT_TYPE, auth_headers, daemon_headers, hosts_text, \
    replaced_file

pytestmark = pytest.mark.transfer

KEY = "sk-row/key-0123456789"
MESSAGES = [{"role": "system", "content": "be brief"},
            {"role": "user", "content": "path a/b?"},
            {"role": "assistant", "content": "ok"}]


def plain(value):
    """json-c's plain serialisation of `value` (ASCII only): compact, "/" written as "\\/"."""
    return json_bytes(value).replace(b"/", b"\\/")


def expected_chat_body(p, request):
    if p.family == "own":
        return plain({k: v for k, v in request.items() if k != "token"})
    rest = {k: v for k, v in request.items()
            if k not in ("token", "provider", "model", "messages")}
    if p.family == "anthropic":
        kept = [m for m in request["messages"] if m.get("role") not in (None, "system")]
        return plain({"model": p.default_model, "max_tokens": 4096, "messages": kept, **rest})
    return plain({"messages": request["messages"], "model": p.default_model, **rest})


def family_chat_body(p, text):
    if p.family == "anthropic":
        return anthropic_chat_body(text)
    if p.family == "ollama":
        return ollama_chat_body(text)
    return openai_chat_body(text)


def family_models_body(p, names):
    if p.family == "ollama":
        return {"models": [{"name": n, "size": 1} for n in names] + [{"size": 2}]}
    return {"object": "list", "data": [{"id": n} for n in names] + [{"id": 7}, None]}


def check_request(req, p, method, path, body):
    """Method, path, host, every header and the body bytes of one recorded request."""
    assert (req.method, req.path, req.host) == (method, path, p.host)
    assert req.header("Host") == p.host
    assert daemon_headers(req) == auth_headers(p.name, KEY) + [CONTENT_TYPE], req.headers
    offered = {e.strip() for e in req.header("Accept-Encoding").split(",")}
    assert {"gzip", "deflate", "br", "zstd"} <= offered, req.headers
    if not p.tls:  # HTTP/2 is asked for; over plain HTTP that is libcurl's upgrade offer
        assert req.header("Upgrade") == "h2c", req.headers
    assert req.body == body
    assert req.header_all("Content-Length") == ([] if method == "GET" else [str(len(body))])


@pytest.mark.parametrize("name", [p.name for p in providers.PROVIDERS])
def test_every_provider_row(daemon, mock, name):
    p = providers.provider(name)
    # Chat: the row's chat endpoint, its body format, its default model and its answer path.
    chat = {"provider": name, "token": KEY, "messages": MESSAGES, "temperature": 0,
            "stream": False}
    own_body = b'{ "answer" : "own/pass-through" ,"n":1.50 }\n'
    mock.route_chat(name, Reply(body=own_body) if p.family == "own"
                    else family_chat_body(p, f"answer/{name}"))
    reply = daemon.request(chat)
    [req] = mock.wait_for_requests(1, name, p.chat_path)
    check_request(req, p, "POST", p.chat_path, expected_chat_body(p, chat))
    if p.family == "own":
        assert reply == own_body
    else:
        assert reply == b'{"content":"answer\\/' + name.encode() + b'"}'

    # Model list: a GET without body of the models endpoint; the own service answers itself.
    listing = {"provider": name, "token": KEY, "list_models": True}
    if p.models_path is None:
        assert daemon.request(listing) == client.BUILTIN_MODEL_LIST
    else:
        mock.route_models(name, family_models_body(p, ["m-1", f"{name}/m-2"]))
        reply = daemon.request(listing)
        [req] = mock.wait_for_requests(1, name, p.models_path)
        check_request(req, p, "GET", p.models_path, b"")
        assert reply == b'{"models":["m-1","' + name.encode() + b'\\/m-2"]}'

    # Command: the whole request, key included, to "/api/command" of the own service or to
    # the row's chat endpoint; the answer comes back unchanged.
    command = {"provider": name, "token": KEY, "command": {"run": "a/b"}, "n": [1, 2]}
    path = providers.OWN_COMMAND_PATH if p.family == "own" else p.chat_path
    answer = b'{"result" : "done/' + name.encode() + b'"} '
    mock.route(name, path, Reply(body=answer))
    before = len(mock.requests_for(name, path))
    reply = daemon.request(command)
    req = mock.wait_for_requests(before + 1, name, path)[-1]
    check_request(req, p, "POST", path, plain(command))
    assert reply == answer
    assert len(mock.requests) == (3 if p.models_path else 2)


# -- the authentication headers ---------------------------------------------------------------

@pytest.mark.parametrize("name", ["openai", "anthropic", "ollama"])
@pytest.mark.parametrize("token", [None, "", 5, True, ["sk"], {"k": "sk"}],
                         ids=["absent", "empty", "number", "boolean", "array", "object"])
def test_without_a_usable_key_content_type_is_the_only_header(daemon, mock, name, token):
    p = providers.provider(name)
    for kind in ({"messages": []}, {"list_models": True}):
        request = {"provider": name, **kind}
        if token is not None:
            request["token"] = token
        assert daemon.request(request) is not None
    chat, listing = mock.wait_for_requests(2, name)
    assert (chat.path, listing.path) == (p.chat_path, p.models_path)
    for req in (chat, listing):
        assert daemon_headers(req) == [CONTENT_TYPE], req.headers


@pytest.mark.parametrize("name, key_length, header, value_length", [
    ("openai", 1001, "Authorization", 1023 - len("Authorization: ")),  # exactly fits
    ("openai", 1002, "Authorization", 1023 - len("Authorization: ")),  # one too many: cut
    ("openai", 5000, "Authorization", 1023 - len("Authorization: ")),
    ("anthropic", 1012, "x-api-key", 1023 - len("x-api-key: ")),       # exactly fits
    ("anthropic", 1013, "x-api-key", 1023 - len("x-api-key: ")),
])
def test_long_key_header_line_is_cut_at_1023_characters(daemon, mock, name, key_length,
                                                        header, value_length):
    key = "".join(chr(ord("a") + i % 26) for i in range(key_length))
    daemon.request({"provider": name, "token": key, "messages": []})
    [req] = mock.wait_for_requests(1, name)
    value = req.header(header)
    assert len(value) == value_length
    assert value == (f"Bearer {key}" if header == "Authorization" else key)[:value_length]
    if name == "anthropic":
        assert req.header("anthropic-version") == "2023-06-01"


def test_key_with_line_breaks_never_splits_the_header(daemon, mock):
    """A key holding a line break could add header lines of its own (on HTTP/1.1 rows) or
    break the request: it is not a usable key, and the request is refused without a reply.
    A key that only ends in a line end authenticates with the line end removed."""
    injected = "abc\r\nX-Injected: yes\r\nHost: evil.example"
    for name in ("ollama", "openai", "anthropic"):
        mark = daemon.mark()
        assert daemon.request({"provider": name, "token": injected, "messages": []}) is None
        daemon.wait_for_stderr(rb"control character: not a usable key", start=mark)
        assert daemon.request({"provider": name, "token": "sk-crlf\r\n", "messages": []})
        [req] = mock.wait_for_requests(1, name)
        mock.reset()
        header, value = ("x-api-key", "sk-crlf") if name == "anthropic" else (
            "Authorization", "Bearer sk-crlf")
        assert req.header(header) == value
        assert req.header("X-Injected") is None and len(req.header_all("Host")) == 1
    assert "X-Injected" not in daemon.stderr_text and "evil.example" not in daemon.stderr_text


# -- a real HTTP/2 server ---------------------------------------------------------------------

H2_ADDRESS = "127.0.0.2"
NGINX_CONF = """
master_process off;
daemon off;
pid {dir}/nginx.pid;
error_log {dir}/error.log;
events {{ worker_connections 64; }}
http {{
  client_body_temp_path {dir}/body;
  proxy_temp_path {dir}/proxy;
  fastcgi_temp_path {dir}/fastcgi;
  uwsgi_temp_path {dir}/uwsgi;
  scgi_temp_path {dir}/scgi;
  log_format proto '$server_protocol $request_method $request_uri $connection '
                   '"$http_authorization" "$http_content_type"';
  access_log {dir}/access.log proto;
  server {{
    listen {address}:443 ssl http2;
    server_name {host};
    ssl_certificate {cert};
    ssl_certificate_key {key};
    location = {chat_path} {{
      proxy_pass http://127.0.0.1:{mock_port};
    }}
    location = {models_path} {{
      default_type application/json;
      return 200 '{{"object":"list","data":[{{"id":"h2-model"}}]}}';
    }}
  }}
}}
"""


@pytest.fixture
def nginx_h2(ca, tmp_path):
    """nginx with TLS from the test CA and HTTP/2 on 127.0.0.2:443, serving the "together"
    row's host (mapped to that address in a hosts file of this test): a fixed model list,
    and chat requests passed on to the mock's plain port 11434. Yields the access log path."""
    nginx = shutil.which("nginx") or shutil.which("nginx", path="/usr/sbin:/sbin")
    if nginx is None:
        pytest.skip("nginx is not installed")
    p = providers.provider("together")
    cert, key = ca.hosts[p.host]
    conf = tmp_path / "nginx.conf"
    conf.write_text(NGINX_CONF.format(
        dir=tmp_path, address=H2_ADDRESS, host=p.host, cert=cert, key=key,
        chat_path=p.chat_path, models_path=p.models_path,
        mock_port=providers.provider("ollama").port))
    proc = subprocess.Popen([nginx, "-p", str(tmp_path), "-e", str(tmp_path / "error.log"),
                             "-c", str(conf)], stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        def listening():
            if proc.poll() is not None:
                raise AssertionError(f"nginx exited: {proc.stderr.read().decode()}")
            try:
                socket.create_connection((H2_ADDRESS, 443), timeout=1).close()
                return True
            except OSError:
                return False

        client.wait_until(listening, timeout=20, message="nginx listening")
        with replaced_file("/etc/hosts", hosts_text(moved={p.host: H2_ADDRESS})):
            yield tmp_path / "access.log"
    finally:
        proc.terminate()
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait(10)


def test_http2_server_carries_concurrent_requests_on_one_connection(start_daemon, mock,
                                                                    nginx_h2):
    d = start_daemon()
    # The first exchange opens the connection and learns that the server speaks HTTP/2.
    assert d.request({"provider": "together", "token": "h2-key", "list_models": True}) == \
        b'{"models":["h2-model"]}'
    # Three chats run at once: the mock answers none of them before all three have arrived.
    together = threading.Barrier(3, timeout=20)

    def answer(req):
        together.wait()
        return openai_chat_body("answer to " + req.json()["messages"][0]["content"])

    mock.route_chat("ollama", answer)
    clients = []
    for i in range(3):
        s = d.connect()
        s.sendall(client.frame({"provider": "together", "token": "h2-key",
                                "messages": [{"role": "user", "content": f"q{i}"}]}))
        clients.append(s)
    for i, s in enumerate(clients):
        with s:
            assert client.Exchange(client.read_until_eof(s, timeout=20)).payload == \
                json_bytes({"content": f"answer to q{i}"})
    bodies = sorted(r.body for r in mock.requests_for("ollama"))
    assert bodies == [b'{"messages":[{"role":"user","content":"q%d"}],'
                      b'"model":"meta-llama\\/Llama-3.3-70B-Instruct-Turbo"}' % i
                      for i in range(3)]
    # nginx writes a log line once its response has gone out.
    client.wait_until(lambda: len(nginx_h2.read_text().splitlines()) >= 4, timeout=10,
                      message="four access log lines")
    lines = [line.split(" ", 4) for line in nginx_h2.read_text().splitlines()]
    assert lines[0][:3] == ["HTTP/2.0", "GET", "/v1/models"]
    assert [line[:3] for line in lines[1:]] == [["HTTP/2.0", "POST", "/v1/chat/completions"]] * 3
    assert len({line[3] for line in lines}) == 1, f"more than one connection: {lines}"
    assert {line[4] for line in lines} == {'"Bearer h2-key" "application/json"'}
