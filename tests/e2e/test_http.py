"""The OpenAI-compatible HTTP door on the daemon's socket, driven by real clients: Python's
http.client over the UNIX socket and curl --unix-socket. Pass-through for OpenAI-compatible
rows, translation for the Anthropic family, the own service, model lists, every status the
daemon makes itself, the key sources, and a hang-up that cancels the transfer."""

import json
import os
import socket
import time

import pytest

from harness import client
from harness import http as hc
from harness.mock import Reply, anthropic_chat_body, json_bytes, openai_chat_body

pytestmark = pytest.mark.transfer

MESSAGES = [{"role": "user", "content": "Say hi."}]


def chat_body(model, **members):
    return {"model": model, "messages": MESSAGES, **members}


def error_of(r):
    """The error object of a daemon-made or translated error response."""
    assert r.header("Content-Type") == "application/json", r.headers
    body = r.json()
    assert list(body) == ["error"], body
    assert set(body["error"]) >= {"message", "type", "code"}, body
    return body["error"]


# -- chat -------------------------------------------------------------------------------------

@pytest.mark.parametrize("status, body, content_type", [
    (200, json_bytes(openai_chat_body("Hi there!")), "application/json"),
    (429, b'{"error":{"message":"Rate limit reached","type":"requests","code":"rate_limit"}}',
     "application/json; charset=utf-8"),
    (200, b"not json at all \xff", "text/plain"),  # whatever the provider says
])
def test_openai_compatible_row_is_passed_through(daemon, mock, status, body, content_type):
    mock.route_chat("openai", Reply(status=status, body=body, content_type=content_type))
    r = hc.chat(daemon.socket_path, chat_body("openai/gpt-test", temperature=0.3),
                headers={"Authorization": "Bearer sk-client"})
    assert (r.status, r.body, r.header("Content-Type")) == (status, body, content_type)
    assert r.header("Connection") == "close"
    [req] = mock.wait_for_requests(1, "openai")
    # Only "model" is rewritten; every other member goes as the client sent it.
    assert req.json() == {"model": "gpt-test", "messages": MESSAGES, "temperature": 0.3}
    assert req.header("Authorization") == "Bearer sk-client"


@pytest.mark.parametrize("model, row, sent_model", [
    ("openrouter/deepseek/deepseek-r1-0528:free", "openrouter", "deepseek/deepseek-r1-0528:free"),
    ("groq", "groq", "moonshotai/kimi-k2-instruct"),  # the row's default model
    ("ollama/llama3.2", "ollama", "llama3.2"),
])
def test_model_names_pick_row_and_model(daemon, mock, model, row, sent_model):
    r = hc.chat(daemon.socket_path, chat_body(model))
    assert r.status == 200, r
    [req] = mock.wait_for_requests(1, row)
    assert req.json()["model"] == sent_model


def test_anthropic_is_translated_both_ways(daemon, mock):
    mock.route_chat("anthropic", Reply(body={
        "id": "msg_01", "type": "message", "role": "assistant", "model": "claude-test",
        "content": [{"type": "text", "text": "Bonjour"}, {"type": "text", "text": " !"}],
        "stop_reason": "max_tokens", "usage": {"input_tokens": 9, "output_tokens": 4}}))
    body = {"model": "anthropic/claude-test", "max_completion_tokens": 50, "messages": [
        {"role": "system", "content": "Answer in French."},
        {"role": "user", "content": [{"type": "text", "text": "Say hi."}]}]}
    r = hc.chat(daemon.socket_path, body, headers={"Authorization": "Bearer sk-ant"})
    assert r.status == 200, r
    [req] = mock.wait_for_requests(1, "anthropic")
    sent = req.json()
    assert sent["model"] == "claude-test" and sent["max_tokens"] == 50
    assert sent["system"] == "Answer in French."  # not dropped
    assert sent["messages"] == [{"role": "user", "content": [{"type": "text", "text": "Say hi."}]}]
    assert req.header("x-api-key") == "sk-ant" and req.header("Authorization") is None
    answer = r.json()
    assert answer["object"] == "chat.completion" and answer["id"] == "msg_01"
    assert answer["choices"][0]["message"] == {"role": "assistant", "content": "Bonjour !"}
    assert answer["choices"][0]["finish_reason"] == "length"
    assert answer["usage"] == {"prompt_tokens": 9, "completion_tokens": 4, "total_tokens": 13}


def test_anthropic_error_keeps_status_and_message(daemon, mock):
    mock.route_chat("anthropic", Reply(status=401, body={
        "type": "error", "error": {"type": "authentication_error", "message": "invalid x-api-key"}}))
    r = hc.chat(daemon.socket_path, chat_body("anthropic"))
    assert r.status == 401
    assert error_of(r)["message"] == "invalid x-api-key"


def test_own_service_answer_comes_back_unchanged(daemon, mock):
    answer = b'{"whatever":"the own service says","n":[1,2]}'
    mock.route_chat("zarnu", Reply(body=answer))
    r = hc.chat(daemon.socket_path, chat_body("zarnu"))
    assert (r.status, r.body) == (200, answer)
    [req] = mock.wait_for_requests(1, "zarnu")
    assert req.json()["model"] == "zai-glm-4.6"


def test_curl_reaches_the_door(daemon, mock):
    data = json.dumps(chat_body("openai/gpt-test"))
    p = hc.curl(daemon.socket_path, "/v1/chat/completions", "-H",
                "Content-Type: application/json", "-d", data, "-w", "\n%{http_code}")
    body, code = p.stdout.rsplit(b"\n", 1)
    assert (p.returncode, code) == (0, b"200"), p.stderr
    assert json.loads(body)["choices"][0]["message"]["content"] == "Hello from openai"


def test_large_body_with_expect_continue(daemon, mock, tmp_path):
    """curl asks "Expect: 100-continue" before a large body; the door answers it."""
    big = tmp_path / "big.json"
    big.write_text(json.dumps(chat_body("openai/gpt-test", padding="p" * (2 << 20))))
    p = hc.curl(daemon.socket_path, "/v1/chat/completions", "-H",
                "Content-Type: application/json", "--data-binary", f"@{big}", "-w",
                "\n%{http_code} %{time_total}")
    code, seconds = p.stdout.rsplit(b"\n", 1)[1].split()
    assert code == b"200", p.stdout[-300:]
    assert float(seconds) < 0.9, "the body waited for curl's one-second Expect time-out"


# -- model lists ------------------------------------------------------------------------------

def test_models_of_one_row(daemon, mock):
    r = hc.request(daemon.socket_path, "GET", "/v1/models?provider=groq",
                   headers={"Authorization": "Bearer sk-groq"})
    assert r.status == 200, r
    listing = r.json()
    assert listing["object"] == "list"
    ids = [m["id"] for m in listing["data"]]
    assert ids and all(i.startswith("groq/") for i in ids)
    assert all(m["object"] == "model" and m["owned_by"] == "groq" for m in listing["data"])
    [req] = mock.wait_for_requests(1, "groq")
    assert req.header("Authorization") == "Bearer sk-groq"


def test_models_of_every_row_without_a_bearer_key(start_daemon, home, mock):
    store = home / ".config" / "duvuzo" / "keys"
    store.mkdir(parents=True, mode=0o700)
    (store / "mistral").write_text("sk-stored\n")
    os.chmod(store / "mistral", 0o600)
    mock.stop_port(8080)  # mlx is down
    try:
        d = start_daemon(home=home)
        r = hc.request(d.socket_path, "GET", "/v1/models",
                       headers={"Authorization": "Bearer sk-never-sent"})
    finally:
        mock.start_port(8080)
    assert r.status == 200, r
    listing = r.json()
    owners = {m["owned_by"] for m in listing["data"]}
    assert owners == {"zarnu", "ollama", "mistral"}
    assert "zarnu/zai-glm-4.6" in [m["id"] for m in listing["data"]]
    assert [e["provider"] for e in listing["errors"]] == ["mlx"]
    assert {r.provider for r in mock.requests} == {"ollama", "mistral"}
    for req in mock.requests:  # the client's key goes to no row it did not name
        assert req.header("Authorization") != "Bearer sk-never-sent"
    assert [r.header("Authorization") for r in mock.requests_for("mistral")] == [
        "Bearer sk-stored"]


# -- keys -------------------------------------------------------------------------------------

def test_key_sources_store_then_bearer_then_none(start_daemon, home, mock):
    """A key the daemon holds wins over the client's, which is often a tool's placeholder;
    without one the client's Bearer key goes on; else none."""
    store = home / ".config" / "duvuzo" / "keys"
    store.mkdir(parents=True, mode=0o700)
    (store / "openai").write_text("sk-stored\n")
    os.chmod(store / "openai", 0o600)
    d = start_daemon(home=home)
    hc.chat(d.socket_path, chat_body("openai"), headers={"Authorization": "Bearer unused"})
    hc.chat(d.socket_path, chat_body("openai"))
    hc.chat(d.socket_path, chat_body("x"), headers={"Authorization": "Bearer sk-bearer"})
    hc.chat(d.socket_path, chat_body("x"))
    sent = [r.header("Authorization") for r in mock.wait_for_requests(2, "openai")]
    assert sent == ["Bearer sk-stored", "Bearer sk-stored"]
    sent = [r.header("Authorization") for r in mock.wait_for_requests(2, "x")]
    assert sent == ["Bearer sk-bearer", None]


def test_bearer_with_a_line_break_is_refused(daemon, mock):
    raw = hc.raw_exchange(daemon.socket_path, post(json.dumps(chat_body("openai")).encode(),
                                                   b"Authorization: Bearer sk-a\x01b\r\n"))
    assert raw.startswith(b"HTTP/1.1 400 "), raw
    assert b"sk-a" not in raw and len(mock.requests) == 0


# -- statuses the daemon makes ----------------------------------------------------------------

def big_headers():
    return b"".join(b"X-Filler-%d: %s\r\n" % (i, b"h" * 1000) for i in range(70))


def post(body, headers=b""):
    """A chat request as raw bytes, with its Content-Length."""
    return (b"POST /v1/chat/completions HTTP/1.1\r\nHost: localhost\r\n" + headers +
            b"Content-Length: %d\r\n\r\n" % len(body) + body)


@pytest.mark.parametrize("data, status", [
    (post(b'{"model"'), 400),
    (post(b"[]"), 400),
    (post(b'{"model":"openai","messages":7}'), 400),
    (post(b'{"model":"openai"}'), 400),
    (post(b'{"messages":[],"model":[1]}'), 400),
    (post(b'{"model":"nobody/x","messages":[]}'), 404),
    (b"GET /v1/nothing HTTP/1.1\r\n\r\n", 404),
    (b"GET /v1/models?provider=nobody HTTP/1.1\r\n\r\n", 404),
    (b"GET /v1/chat/completions HTTP/1.1\r\n\r\n", 405),
    (b"DELETE /v1/models HTTP/1.1\r\n\r\n", 405),
    (b"POST /v1/chat/completions HTTP/1.1\r\nContent-Length: 10485761\r\n\r\n{", 413),
    (b"POST /v1/chat/completions HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n" +
     b"".join(b"100000\r\n" + b"c" * 0x100000 + b"\r\n" for _ in range(11)), 413),
    (b"GET /v1/models HTTP/1.1\r\n" + big_headers() + b"\r\n", 431),
    (b"GET \x00\x01 nonsense\r\n\r\n", 400),
    (post(b"{}", b"X-Duvuzo-Timeout: soon\r\n"), 400),
], ids=["bad-json", "not-object", "messages-not-array", "no-messages", "model-not-string",
        "unknown-provider", "unknown-path", "unknown-models-provider", "get-chat",
        "delete-models", "too-long", "too-long-chunked", "headers-too-large", "not-http",
        "bad-timeout"])
def test_daemon_made_errors(daemon, mock, data, status):
    raw = hc.raw_exchange(daemon.socket_path, data)
    head, _, body = raw.partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 %d " % status), raw[:300]
    assert b"\r\nConnection: close" in head
    err = json.loads(body)["error"]
    assert err["message"] and err["type"]
    if status == 405:
        assert b"\r\nAllow: " in head
    assert len(mock.requests) == 0
    assert daemon.request(client.LIST_MODELS) == client.BUILTIN_MODEL_LIST  # still serving


def test_unreachable_provider_is_502(daemon, mock):
    mock.stop_port(8080)
    try:
        r = hc.chat(daemon.socket_path, chat_body("mlx"))
    finally:
        mock.start_port(8080)
    assert r.status == 502
    err = error_of(r)
    assert err["code"] == "provider_unreachable" and "8080" in err["message"]


def test_request_time_limit_is_504(daemon, mock):
    mock.route_chat("openai", Reply(hold=True))
    started = time.monotonic()
    r = hc.chat(daemon.socket_path, chat_body("openai"), headers={"X-Duvuzo-Timeout": "0.5"})
    assert r.status == 504 and error_of(r)["code"] == "provider_timeout"
    assert time.monotonic() - started < 10
    mock.release_stalls()


def test_hang_up_cancels_the_transfer(daemon, mock):
    mock.route_chat("openai", Reply(hold=True))
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.connect(daemon.socket_path)
    body = json.dumps(chat_body("openai")).encode()
    s.sendall(b"POST /v1/chat/completions HTTP/1.1\r\nContent-Length: %d\r\n\r\n%s" % (
        len(body), body))
    [req] = mock.wait_for_requests(1, "openai")
    s.close()
    assert req.peer_closed.wait(10), "the provider connection stayed open"


# -- audit and debug --------------------------------------------------------------------------

def test_audit_line_of_an_http_chat(start_daemon, mock):
    d = start_daemon(flags=["-g"])
    hc.chat(d.socket_path, chat_body("openai/gpt-test"), headers={"Authorization": "Bearer sk-x"})
    client.wait_until(lambda: b'"door": "http"' in d.stderr, message="the audit line")
    [line] = [l for l in d.stderr.split(b"\n") if l.startswith(b'{ "timestamp"')]
    rec = json.loads(line, object_pairs_hook=list)
    names = [k for k, _ in rec]
    assert names[-1] == "door" and dict(rec)["door"] == "http"
    assert dict(rec)["model"] == "gpt-test" and dict(rec)["provider"] == "openai"
    assert dict(rec)["response"] == "Hello from openai"
    assert b"sk-x" not in d.stderr


CREDENTIAL_HEADERS = {
    "Authorization": "Bearer sk-secret-9",
    "x-api-key": "sk-secret-anthropic-1",
    "api-key": "sk-secret-azure-2",
    "Proxy-Authorization": "Basic c2VjcmV0LXByb3h5LTM=",
    "Cookie": "session=secret-cookie-4",
    "X-Goog-Api-Key": "secret-goog-5",
    "X-Auth-Token": "secret-token-6",
}


def test_debug_dump_masks_every_credential_header(daemon, mock):
    hc.chat(daemon.socket_path, chat_body("openai"),
            headers={**CREDENTIAL_HEADERS, "X-Trace": "trace-7"})
    daemon.wait_for_stderr(b"[DEBUG INCOMING HTTP REQUEST")
    daemon.wait_for_stderr(b"[DEBUG HTTP RESPONSE")
    err = daemon.stderr
    for name, value in CREDENTIAL_HEADERS.items():
        assert f"{name}: ********\n".encode() in err, name
        assert value.encode() not in err, name
    assert b"X-Trace: trace-7\n" in err  # other headers are shown as sent
