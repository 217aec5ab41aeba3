"""duvuzo-ask: the request it sends for its options, what it prints for each kind of reply,
the answer streamed through the HTTP door, its exit statuses, the key store it fills for the
daemon, and questions, model lists and commands through the real daemon."""

import json
import os
import re
import signal
import socket
import stat
import threading

import pytest

from ask_support import (DONE_EVENT, NOBODY, STREAM_HEAD, FakeDaemon,  # noqa: F401
                         ForeignServer, HeldEventStream, HttpRequest, ask_bin, chunk_event, error_event, http_response,
                         reply_frame, run_client, run_on_terminal, run_with_terminal_output,
                         source_dir)
from harness import mock as mockmod
from harness.mock import Reply

KEY = "sk-ask-e2e-4d1c"


def ordered(payload):
    """The JSON text as nested lists of (name, value) pairs, so member order counts."""
    return json.loads(payload, object_pairs_hook=list)


@pytest.fixture
def fake_path(home):
    return home / ".zarnu.sock"


# -- the request ------------------------------------------------------------------------------

def user(text):
    return [("role", "user"), ("content", text)]


def system(text):
    return [("role", "system"), ("content", text)]


REQUEST_CASES = [
    # (id, arguments, standard input, environment, key file text, expected request)
    ("words-joined", ["what", "is", " 2+2?"], b"", {}, None,
     [("messages", [user("what is  2+2?")])]),
    ("stdin-trailing-line-ends-dropped", [], b"line one\n\nline two\r\n\n", {}, None,
     [("messages", [user("line one\n\nline two")])]),
    ("dash-words-after-double-dash", ["--", "-v", "--raw"], b"", {}, None,
     [("messages", [user("-v --raw")])]),
    ("provider-model-system", ["-p", "openai", "-m", "gpt-x", "-s", "Be brief.", "q"], b"", {},
     None, [("provider", "openai"), ("model", "gpt-x"),
            ("messages", [system("Be brief."), user("q")])]),
    ("anthropic-system-top-level", ["--provider=anthropic", "--system", "Be brief.", "q"], b"",
     {}, None, [("provider", "anthropic"), ("system", "Be brief."), ("messages", [user("q")])]),
    ("key-from-environment", ["--key-env", "MY_KEY", "-p", "groq", "q"], b"", {"MY_KEY": KEY},
     None, [("provider", "groq"), ("token", KEY), ("messages", [user("q")])]),
    ("key-from-file-first-line", ["--key-file", "{keyfile}", "q"], b"", {}, KEY + "\r\nold\n",
     [("token", KEY), ("messages", [user("q")])]),
    ("unicode-and-slash", ["héllo", "a/b", '"q"'], b"", {}, None,
     [("messages", [user('héllo a/b "q"')])]),
    ("list-models", ["-l", "-p", "ollama", "--key-env", "MY_KEY"], b"", {"MY_KEY": KEY}, None,
     [("provider", "ollama"), ("token", KEY), ("list_models", True)]),
    ("command-object", ["--command", ' {"op": "status", "n": [1, 2.5]} '], b"", {}, None,
     [("command", [("op", "status"), ("n", [1, 2.5])])]),
    ("command-null", ["-c", "null", "-p", "openai", "-m", "m1"], b"", {}, None,
     [("provider", "openai"), ("model", "m1"), ("command", None)]),
    ("command-number", ["-c", "5"], b"", {}, None, [("command", 5)]),
]


@pytest.mark.parametrize("args,stdin,env,keyfile,expected",
                         [c[1:] for c in REQUEST_CASES], ids=[c[0] for c in REQUEST_CASES])
def test_request_sent_for_options(ask_bin, home, fake_path, args, stdin, env, keyfile, expected):
    if keyfile is not None:
        (home / "key").write_text(keyfile)
        args = [a.replace("{keyfile}", str(home / "key")) for a in args]
    with FakeDaemon(fake_path, reply_frame('{"content":"ok"}')) as fake:
        r = run_client([ask_bin, *args], home=home, stdin=stdin, env=env)
    assert r.returncode == 0, r.stderr
    assert len(fake.requests) == 1
    assert ordered(fake.requests[0]) == expected


def test_socket_option_replaces_home(ask_bin, home, make_home):
    other = make_home() / "elsewhere.sock"
    with FakeDaemon(other, reply_frame('{"content":"from elsewhere"}')):
        r = run_client([ask_bin, "-S", other, "hi"], home=home)
    assert (r.returncode, r.stdout) == (0, b"from elsewhere\n")


# -- what it prints ---------------------------------------------------------------------------

BIG = "x" * 3_000_000

REPLY_CASES = [
    # (id, arguments, what the daemon sends, exit status, standard output, text on stderr)
    ("content", ["q"], reply_frame('{"content":"Hi there"}'), 0, b"Hi there\n", None),
    ("content-own-line-end", ["q"], reply_frame('{"content":"Hi\\n"}'), 0, b"Hi\n", None),
    ("content-escapes", ["q"], reply_frame('{"content":"a\\/b \\u00e9\\n\\tc"}'), 0,
     "a/b é\n\tc\n".encode(), None),
    ("content-not-a-string", ["q"], reply_frame('{"content":[1,2]}'), 0, b"[1,2]\n", None),
    ("big-content", ["q"], reply_frame(json.dumps({"content": BIG})), 0, BIG.encode() + b"\n",
     None),
    ("passed-through-body", ["q"], reply_frame("plain text from the service"), 0,
     b"plain text from the service\n", None),
    ("null-error-is-no-error", ["q"], reply_frame('{"error":null,"content":"ok"}'), 0, b"ok\n",
     None),
    ("error", ["q"], reply_frame('{ "error": "Provider error: Empty reply from server" }'), 1,
     b"", "Provider error: Empty reply from server"),
    ("error-object", ["q"], reply_frame('{"error":{"code":7}}'), 1, b"", '{"code":7}'),
    ("models", ["-l"], reply_frame('{"models":["a","meta\\/b","c d"]}'), 0,
     b"a\nmeta/b\nc d\n", None),
    ("no-models", ["-l"], reply_frame('{"models":[]}'), 0, b"", None),
    ("models-error", ["-l"], reply_frame('{ "error": "Provider error: boom" }'), 1, b"",
     "Provider error: boom"),
    ("raw-content", ["-r", "q"], reply_frame('{"content":"Hi"}'), 0, b'{"content":"Hi"}', None),
    ("raw-models", ["--raw", "-l"], reply_frame('{"models":["a"]}'), 0, b'{"models":["a"]}',
     None),
    ("raw-error", ["-r", "q"], reply_frame('{ "error": "x" }'), 1, b'{ "error": "x" }', None),
    ("command-body-as-is", ["-c", "{}"], reply_frame('{"result": "done"}'), 0,
     b'{"result": "done"}', None),
    ("command-not-json", ["-c", "{}"], reply_frame("<html>"), 0, b"<html>", None),
    ("command-error", ["-c", "{}"], reply_frame('{ "error": "Provider error: x" }'), 1,
     b'{ "error": "Provider error: x" }', None),
    ("closed-without-reply", ["q"], None, 2, b"", "without a reply"),
    ("closed-inside-prefix", ["q"], b"\x00\x00", 2, b"", "in the middle of the reply"),
    ("closed-inside-payload", ["q"], b"\x00\x00\x00\x10{\"content\"", 2, b"",
     "in the middle of the reply (10 of 16 bytes)"),
]


@pytest.mark.parametrize("args,answer,status,out,err", [c[1:] for c in REPLY_CASES],
                         ids=[c[0] for c in REPLY_CASES])
def test_reply_printed(ask_bin, home, fake_path, args, answer, status, out, err):
    with FakeDaemon(fake_path, answer):
        r = run_client([ask_bin, *args], home=home)
    assert r.returncode == status, r.stderr
    assert r.stdout == out
    if err is None:
        assert r.stderr == b""
    else:
        assert err.encode() in r.stderr


@pytest.mark.parametrize("door", [[], ["--stream"]], ids=["framed", "http"])
@pytest.mark.parametrize("make_socket", [False, True], ids=["no-socket-file", "stale-socket"])
def test_daemon_not_reachable(ask_bin, home, fake_path, make_socket, door):
    if make_socket:  # bound, then closed: the file stays, nobody listens
        with socket.socket(socket.AF_UNIX) as s:
            s.bind(str(fake_path))
    r = run_client([ask_bin, *door, "hi"], home=home)
    assert (r.returncode, r.stdout) == (3, b"")
    text = r.stderr.decode()
    assert str(fake_path) in text
    assert "`duvuzo`" in text and "systemctl --user start duvuzo" in text


FOREIGN_CASES = [
    # (id, arguments before the prompt, socket named with -S)
    ("framed-key-at-home-socket", ["--no-stream", "--key-env", "K", "-p", "openai"], False),
    ("stream-key-at-socket-option", ["--stream", "--key-env", "K"], True),
    ("command-without-key", ["-c", "{}"], False),
]


@pytest.mark.parametrize("args,option", [c[1:] for c in FOREIGN_CASES],
                         ids=[c[0] for c in FOREIGN_CASES])
def test_socket_of_another_user_gets_nothing(ask_bin, home, fake_path, args, option):
    # A home others can write to: another user got there first and listens at the path.
    os.chmod(home, 0o777)
    path = home / "other.sock" if option else fake_path
    prompt = [] if "-c" in args else ["q"]
    with ForeignServer(path) as stranger:
        r = run_client([ask_bin, *args, *(["-S", path] if option else []), *prompt], home=home,
                       env={"K": KEY})
    assert stranger.received == 0, "not a byte may reach a socket of another user"
    assert (r.returncode, r.stdout) == (3, b"")
    text = r.stderr.decode()
    assert f"{path} is served by uid {NOBODY}, not by this user (uid 0) or root" in text
    assert KEY not in text


def test_socket_of_root_serves_another_user(ask_bin, home, fake_path):
    os.chmod(home, 0o711)
    with FakeDaemon(fake_path, reply_frame('{"content":"from root"}')) as fake:
        os.chmod(fake_path, 0o666)
        r = run_client([ask_bin, "--no-stream", "q"], home=home, user=NOBODY)
    assert (r.returncode, r.stdout, r.stderr) == (0, b"from root\n", b"")
    assert len(fake.requests) == 1


# -- the answer streamed through the HTTP door ------------------------------------------------

def test_answer_shows_on_a_terminal_as_it_arrives(ask_bin, home, fake_path):
    # The first piece ends in the middle of a line: it must show without waiting for a line end.
    stream = HeldEventStream([chunk_event("Hel")],
                             [chunk_event("lo, "), chunk_event("wörld."), DONE_EVENT])
    held = []

    def first_text_seen():
        held.append(not stream.rest_sent)
        stream.release.set()

    with FakeDaemon(fake_path, http_answer=stream) as fake:
        run = run_with_terminal_output([ask_bin, "hi"], home, wait_for=b"Hel",
                                       then=first_text_seen)
    assert held == [True], "the first text showed before the rest was sent"
    assert (run.status, run.screen, run.stderr) == (0, "Hello, wörld.\n".encode(), b"")
    (request,) = fake.requests
    assert isinstance(request, HttpRequest)


def event_stream(*events):
    return STREAM_HEAD + b"".join(events)


ANSWER = event_stream(chunk_event("ok"), DONE_EVENT)
FRAMED = b'{"content":"framed"}'

STREAM_REQUEST_CASES = [
    # (id, arguments, environment, "model", messages, Bearer key or None)
    ("default-row", ["q"], {}, "zarnu", [user("q")], None),
    ("model-of-the-default-row", ["-m", "glm-x", "q"], {}, "zarnu/glm-x", [user("q")], None),
    ("provider-model-system", ["-p", "openai", "-m", "gpt-x", "-s", "Be brief.", "q"], {},
     "openai/gpt-x", [system("Be brief."), user("q")], None),
    ("anthropic-system-as-message", ["-p", "anthropic", "-s", "Be brief.", "q"], {}, "anthropic",
     [system("Be brief."), user("q")], None),
    ("model-with-slash", ["-p", "openrouter", "-m", "deepseek/r1:free", "q"], {},
     "openrouter/deepseek/r1:free", [user("q")], None),
    ("key-from-environment", ["-p", "groq", "--key-env", "MY_KEY", "héllo"], {"MY_KEY": KEY},
     "groq", [user("héllo")], KEY),
    ("key-from-file", ["--key-file", "{keyfile}", "q"], {}, "zarnu", [user("q")], KEY),
]


@pytest.mark.parametrize("args,env,model,messages,bearer", [c[1:] for c in STREAM_REQUEST_CASES],
                         ids=[c[0] for c in STREAM_REQUEST_CASES])
def test_stream_request_sent_for_options(ask_bin, home, fake_path, args, env, model, messages,
                                         bearer):
    (home / "key").write_text(KEY + "\n")
    args = [a.replace("{keyfile}", str(home / "key")) for a in args]
    with FakeDaemon(fake_path, http_answer=ANSWER) as fake:
        r = run_client([ask_bin, "--stream", *args], home=home, env=env)
    assert (r.returncode, r.stdout, r.stderr) == (0, b"ok\n", b"")
    (req,) = fake.requests
    assert (req.method, req.path, req.version) == ("POST", "/v1/chat/completions", "HTTP/1.1")
    assert ordered(req.body) == [("model", model), ("messages", messages), ("stream", True)]
    expected = {"host": "localhost", "content-type": "application/json",
                "content-length": str(len(req.body)), "accept": "text/event-stream",
                "connection": "close"}
    if bearer is not None:
        expected["authorization"] = f"Bearer {bearer}"
    assert sorted((n.lower(), v) for n, v in req.headers) == sorted(expected.items())


DOOR_CASES = [
    # (id, arguments, standard output a terminal, the door it uses, standard output)
    ("terminal-streams", ["q"], True, "http", b"ok\n"),
    ("terminal-no-stream", ["--no-stream", "q"], True, "framed", b"framed\n"),
    ("terminal-last-choice-wins", ["--stream", "--no-stream", "q"], True, "framed", b"framed\n"),
    ("terminal-raw", ["-r", "q"], True, "framed", FRAMED),
    ("terminal-list-models", ["-l"], True, "framed", FRAMED + b"\n"),
    ("terminal-command", ["-c", "{}"], True, "framed", FRAMED),
    ("pipe-framed", ["q"], False, "framed", b"framed\n"),
    ("pipe-stream", ["--no-stream", "--stream", "q"], False, "http", b"ok\n"),
]


@pytest.mark.parametrize("args,terminal,door,out", [c[1:] for c in DOOR_CASES],
                         ids=[c[0] for c in DOOR_CASES])
def test_door_chosen_by_output_and_options(ask_bin, home, fake_path, args, terminal, door, out):
    with FakeDaemon(fake_path, answer=reply_frame(FRAMED), http_answer=ANSWER) as fake:
        if terminal:
            run = run_with_terminal_output([ask_bin, *args], home)
            result = (run.status, run.screen)
        else:
            r = run_client([ask_bin, *args], home=home)
            result = (r.returncode, r.stdout)
    assert result == (0, out)
    (req,) = fake.requests
    assert isinstance(req, HttpRequest) == (door == "http")


STREAM_REPLY_CASES = [
    # (id, what the daemon sends, exit status, standard output, text on stderr)
    ("text-with-own-line-end", event_stream(chunk_event("a\n"), chunk_event("b\n"), DONE_EVENT),
     0, b"a\nb\n", None),
    ("no-text", event_stream(b": comment\n\n", DONE_EVENT), 0, b"\n", None),
    ("lf-head-charset-and-crlf-events",
     b"HTTP/1.1 200 OK\nContent-Type: Text/Event-Stream; charset=utf-8\n\n"
     + chunk_event("x").replace(b"\n", b"\r\n") + b"data: [DONE]\r\n\r\n", 0, b"x\n", None),
    ("error-event-mid-stream",
     event_stream(chunk_event("Par"), chunk_event("tial"), error_event("the provider gave up"),
                  DONE_EVENT), 1, b"Partial\n", "duvuzo-ask: the provider gave up\n"),
    ("bad-request", http_response(400, '{"error":{"message":"lacks a string \\"model\\"",'
                                       '"type":"invalid_request_error"}}'),
     1, b"", 'duvuzo-ask: lacks a string "model"\n'),
    ("unknown-provider", http_response(404, '{"error":{"message":"unknown provider"}}'), 1, b"",
     "unknown provider"),
    ("provider-rate-limit", http_response(429, '{"error":{"message":"slow down","code":null}}'),
     1, b"", "slow down"),
    ("not-reached", http_response(502, '{"error":{"message":"Could not connect"}}'), 1, b"",
     "Could not connect"),
    ("error-body-not-json", http_response(401, "denied", "text/plain"), 1, b"",
     "HTTP status 401: denied"),
    ("error-event-first", event_stream(error_event("no credit"), DONE_EVENT), 1, b"",
     "duvuzo-ask: no credit\n"),
    ("closed-without-response", None, 2, b"", "without a response"),
    ("closed-inside-head", b"HTTP/1.1 200 OK\r\nContent-Ty", 2, b"", "response head"),
    ("not-http", b"\x00\x00\x00\x02{}", 2, b"", "cannot be read"),
    ("closed-mid-stream", event_stream(chunk_event("Par")), 2, b"Par\n",
     "in the middle of the answer"),
]


@pytest.mark.parametrize("answer,status,out,err", [c[1:] for c in STREAM_REPLY_CASES],
                         ids=[c[0] for c in STREAM_REPLY_CASES])
def test_streamed_reply_printed(ask_bin, home, fake_path, answer, status, out, err):
    with FakeDaemon(fake_path, http_answer=answer):
        r = run_client([ask_bin, "--stream", "q"], home=home)
    assert (r.returncode, r.stdout) == (status, out), r.stderr
    if err is None:
        assert r.stderr == b""
    else:
        assert err.encode() in r.stderr


# -- outside text on a terminal ---------------------------------------------------------------

# An answer that would set the title, write the clipboard, hide text and clear the screen (C1
# CSI), with a carriage return that would overwrite the line.
HOSTILE_START = "\x1b]0;title\x07 \x1b]52;c;aGk=\x07 \x1b[8mhidden\x1b[0m "
HOSTILE_MIDDLE = "\rx\tend "
HOSTILE = HOSTILE_START + "\u009b2J" + HOSTILE_MIDDLE + "é"
HOSTILE_SHOWN = (b"\\x1b]0;title\\x07 \\x1b]52;c;aGk=\\x07 \\x1b[8mhidden\\x1b[0m \\u009b2J"
                 b"\\x0dx\tend \xc3\xa9")


def raw_chunk_event(content):
    """A chunk event whose content is `content` (bytes) put into the JSON text as it is, so a
    piece may end inside a UTF-8 character."""
    return (b'data: {"object":"chat.completion.chunk","choices":[{"index":0,"delta":{"content":"'
            + content + b'"},"finish_reason":null}]}\n\n')


# The hostile answer streamed in pieces that cut the C1 control and the é in two.
HOSTILE_STREAM = event_stream(chunk_event(HOSTILE_START), raw_chunk_event(b"\xc2"),
                              raw_chunk_event(b"\x9b2J"), chunk_event(HOSTILE_MIDDLE),
                              raw_chunk_event(b"\xc3"), raw_chunk_event(b"\xa9"), DONE_EVENT)

TERMINAL_CASES = [
    # (id, arguments, framed reply payload, HTTP answer, what the terminal shows)
    ("framed-answer", ["--no-stream", "q"], json.dumps({"content": HOSTILE}), None,
     HOSTILE_SHOWN + b"\n"),
    ("streamed-answer-cut-inside-characters", ["q"], None, HOSTILE_STREAM,
     HOSTILE_SHOWN + b"\n"),
    ("command-reply", ["-c", "{}"], '{"r":"\x1b[8m"}', None, b'{"r":"\\x1b[8m"}'),
    ("model-names", ["-l"], json.dumps({"models": ["ok", "\x1b]0;t\x07", "\u0085"]}), None,
     b"ok\n\\x1b]0;t\\x07\n\\u0085\n"),
    ("error-reply", ["--no-stream", "q"], json.dumps({"error": HOSTILE}), None,
     b"duvuzo-ask: " + HOSTILE_SHOWN + b"\n"),
    ("error-status", ["q"], None, http_response(400, json.dumps({"error": {"message": HOSTILE}})),
     b"duvuzo-ask: " + HOSTILE_SHOWN + b"\n"),
    ("error-event", ["q"], None, event_stream(chunk_event("a"), error_event(HOSTILE)),
     b"a\nduvuzo-ask: " + HOSTILE_SHOWN + b"\n"),
]


@pytest.mark.parametrize("args,payload,http,screen", [c[1:] for c in TERMINAL_CASES],
                         ids=[c[0] for c in TERMINAL_CASES])
def test_control_characters_escaped_on_a_terminal(ask_bin, home, fake_path, args, payload, http,
                                                  screen):
    frame = reply_frame(payload) if payload is not None else None
    with FakeDaemon(fake_path, answer=frame, http_answer=http):
        run = run_with_terminal_output([ask_bin, *args], home, errors_too=True)
    assert run.screen == screen
    assert b"\x1b" not in run.screen and b"\xc2\x9b" not in run.screen


UNCHANGED_CASES = [
    # (id, arguments, standard output a terminal, framed reply payload, HTTP answer, output)
    ("raw-on-a-terminal", ["-r", "q"], True, '{"content":"\x1b]0;t\x07\u009b"}', None,
     '{"content":"\x1b]0;t\x07\u009b"}'.encode()),
    ("framed-to-a-pipe", ["q"], False, json.dumps({"content": HOSTILE}), None,
     HOSTILE.encode() + b"\n"),
    ("streamed-to-a-pipe", ["--stream", "q"], False, None, HOSTILE_STREAM,
     HOSTILE.encode() + b"\n"),
    ("error-to-a-pipe", ["q"], False, json.dumps({"error": HOSTILE}), None,
     b"duvuzo-ask: " + HOSTILE.encode() + b"\n"),
]


@pytest.mark.parametrize("args,terminal,payload,http,out", [c[1:] for c in UNCHANGED_CASES],
                         ids=[c[0] for c in UNCHANGED_CASES])
def test_bytes_unchanged_for_raw_and_pipes(ask_bin, home, fake_path, args, terminal, payload,
                                           http, out):
    frame = reply_frame(payload) if payload is not None else None
    with FakeDaemon(fake_path, answer=frame, http_answer=http):
        if terminal:
            run = run_with_terminal_output([ask_bin, *args], home)
            got = run.screen
        else:
            r = run_client([ask_bin, *args], home=home)
            got = r.stdout + r.stderr
    assert got == out


# -- bad usage --------------------------------------------------------------------------------

USAGE_CASES = [
    # (id, arguments, standard input, environment, text on stderr)
    ("unknown-long-option", ["--bogus", "q"], b"", {}, "unknown option '--bogus'"),
    ("unknown-short-option", ["-rz", "q"], b"", {}, "unknown option '-z'"),
    ("missing-argument", ["q", "-p"], b"", {}, "option '-p' needs an argument"),
    ("missing-long-argument", ["q", "--model"], b"", {}, "option '--model' needs an argument"),
    ("two-key-sources", ["--key-env", "K", "--key-file", "f", "q"], b"", {"K": "k"},
     "--key-env and --key-file cannot be used together"),
    ("key-variable-unset", ["--key-env", "NOT_SET_ANYWHERE", "q"], b"", {},
     "NOT_SET_ANYWHERE is not set"),
    ("key-variable-empty", ["--key-env", "K", "q"], b"", {"K": ""}, "K is not set or empty"),
    ("provider-empty", ["-p", "", "q"], b"", {}, "--provider needs a name"),
    ("key-variable-name-empty", ["--key-env=", "q"], b"", {}, "--key-env needs a variable name"),
    ("key-file-missing", ["--key-file", "/nonexistent/key", "q"], b"", {},
     "/nonexistent/key: No such file or directory"),
    ("empty-prompt-on-stdin", [], b"\n\r\n", {}, "no prompt"),
    ("list-models-with-prompt", ["-l", "q"], b"", {}, "--list-models takes no prompt"),
    ("command-with-prompt", ["-c", "{}", "q"], b"", {}, "--command takes no prompt"),
    ("list-models-and-command", ["-l", "-c", "{}"], b"", {}, "cannot be used together"),
    ("system-with-list-models", ["-l", "-s", "x"], b"", {}, "--system is only for chat"),
    ("command-not-json", ["-c", "{"], b"", {}, "--command needs one JSON value"),
    ("command-trailing-text", ["-c", "{} {}"], b"", {}, "--command needs one JSON value"),
    ("socket-path-too-long", ["-S", "/" + "s" * 107, "q"], b"", {}, "socket path too long"),
    ("stream-with-raw", ["--stream", "-r", "q"], b"", {}, "--stream is only for chat answers"),
    ("stream-with-list-models", ["-l", "--stream"], b"", {}, "--stream is only for chat"),
    ("stream-key-with-line-end", ["--stream", "--key-env", "K", "q"], b"",
     {"K": "sk-1\r\nX-Other: 1"}, "control character"),
    ("prompt-over-the-limit", [], b"x" * 10485761, {}, "too long"),
    ("set-key-with-prompt", ["--set-key", "openai", "q"], KEY.encode(), {},
     "--set-key takes no prompt"),
    ("keys-with-list-models", ["-l", "--keys"], b"", {},
     "--keys cannot be used with --list-models"),
    ("forget-key-with-command", ["--forget-key=groq", "-c", "{}"], b"", {},
     "--forget-key cannot be used with --command"),
    ("set-key-with-key-source", ["--set-key", "openai", "--key-env", "K"], KEY.encode(),
     {"K": KEY}, "--set-key cannot be used with --key-env"),
    ("two-key-store-options", ["--keys", "--forget-key", "openai"], b"", {}, "one at a time"),
    ("set-key-unknown-provider", ["--set-key", "OpenAI"], KEY.encode(), {},
     "unknown provider 'OpenAI'; the known ones are: zarnu, cerebras, gemini, groq, anthropic, "
     "mistral, openai, openrouter, perplexity, together, x, ollama, mlx"),
    ("forget-key-unknown-provider", ["--forget-key", "keys"], b"", {},
     "unknown provider 'keys'"),
]


@pytest.mark.parametrize("args,stdin,env,err", [c[1:] for c in USAGE_CASES],
                         ids=[c[0] for c in USAGE_CASES])
def test_bad_usage(ask_bin, home, fake_path, args, stdin, env, err):
    with FakeDaemon(fake_path, reply_frame('{"content":"ok"}')) as fake:
        r = run_client([ask_bin, *args], home=home, stdin=stdin, env=env)
    assert (r.returncode, r.stdout) == (64, b"")
    assert err.encode() in r.stderr
    assert b"--help" in r.stderr
    assert KEY.encode() not in r.stderr
    assert fake.connections == 0, "nothing may be sent after a usage error"
    assert not (home / ".config").exists(), "nothing may be written after a usage error"


def test_home_unset_needs_socket_option(ask_bin):
    r = run_client([ask_bin, "q"], home=None)
    assert r.returncode == 64 and b"HOME is not set" in r.stderr


def test_key_file_with_empty_first_line(ask_bin, home, fake_path):
    (home / "key").write_bytes(b"\nsecond\n")
    with FakeDaemon(fake_path, reply_frame('{"content":"ok"}')) as fake:
        r = run_client([ask_bin, "--key-file", home / "key", "q"], home=home)
    assert r.returncode == 64 and b"first line" in r.stderr and fake.connections == 0


# -- the key store ----------------------------------------------------------------------------

OTHER_KEY = "sk-ask-other-90ab"


def store_of(home):
    return home / ".config" / "duvuzo" / "keys"


def mode_of(path):
    return stat.S_IMODE(os.lstat(path).st_mode)


def assert_keys_not_shown(r, *keys):
    for key in (KEY, OTHER_KEY, *keys):
        assert key.encode() not in r.stdout + r.stderr


@pytest.fixture
def open_umask():
    """A umask that takes nothing away: the modes must not come from it."""
    old = os.umask(0)
    yield
    os.umask(old)


@pytest.mark.parametrize("placement", ["home", "xdg-config-home", "relative-xdg-ignored"])
def test_key_store_round_trip(ask_bin, home, make_home, open_umask, placement):
    credentials = make_home()  # systemd's read-only directory for the daemon: never written
    env = {"CREDENTIALS_DIRECTORY": str(credentials)}
    top = home / ".config"
    if placement == "xdg-config-home":
        top = home / "cfg"
        env["XDG_CONFIG_HOME"] = str(top)
    elif placement == "relative-xdg-ignored":
        env["XDG_CONFIG_HOME"] = "cfg"
    store = top / "duvuzo" / "keys"

    def run(*args, stdin=b""):
        r = run_client([ask_bin, *args], home=home, stdin=stdin, env=env)
        assert_keys_not_shown(r)
        return r

    r = run("--keys")
    assert (r.returncode, r.stdout, r.stderr) == (0, b"", b"")  # no store yet
    for provider, text in [("openai", KEY + " \t\r\nsecond line\n"), ("anthropic", OTHER_KEY),
                           ("groq", KEY)]:
        r = run("--set-key", provider, stdin=text.encode())
        assert (r.returncode, r.stdout, r.stderr) == (0, b"", b"")
    for d in (top, top / "duvuzo", store):
        assert mode_of(d) == 0o700, d
    assert sorted(os.listdir(store)) == ["anthropic", "groq", "openai"]
    assert all(mode_of(store / name) == 0o600 for name in os.listdir(store))
    assert (store / "openai").read_text() == KEY + "\n"
    assert (store / "anthropic").read_text() == OTHER_KEY + "\n"
    assert os.listdir(credentials) == []

    r = run("--keys")
    assert (r.returncode, r.stdout, r.stderr) == (0, b"groq\nanthropic\nopenai\n", b"")
    r = run("--forget-key", "anthropic")
    assert (r.returncode, r.stdout, r.stderr) == (0, b"", b"")
    assert run("--keys").stdout == b"groq\nopenai\n"
    r = run("--forget-key", "anthropic")
    assert (r.returncode, r.stdout) == (1, b"")
    assert b"no key is stored for anthropic" in r.stderr


def test_set_key_replaces_the_file_atomically(ask_bin, home):
    store = store_of(home)
    store.mkdir(parents=True, mode=0o700)
    elsewhere = home / "elsewhere"
    elsewhere.write_text("not a key\n")
    (store / "openai").symlink_to(elsewhere)  # replaced, never written through
    keys = ["a" * 8000, "b" * 8000]
    seen = set()
    done = threading.Event()

    def read_while_replacing():
        while not done.is_set():
            try:
                seen.add((store / "openai").read_text())
            except FileNotFoundError:
                seen.add("<missing>")

    reader = threading.Thread(target=read_while_replacing)
    reader.start()
    try:
        for i in range(20):
            before = os.lstat(store / "openai").st_ino
            r = run_client([ask_bin, "--set-key", "openai"], home=home,
                           stdin=keys[i % 2].encode())
            assert (r.returncode, r.stdout, r.stderr) == (0, b"", b"")
            assert os.lstat(store / "openai").st_ino != before, "a new file, not rewritten"
    finally:
        done.set()
        reader.join()
    assert seen <= {"not a key\n", keys[0] + "\n", keys[1] + "\n"}
    assert (store / "openai").read_text() == keys[1] + "\n"
    assert stat.S_ISREG(os.lstat(store / "openai").st_mode) and mode_of(store / "openai") == 0o600
    assert elsewhere.read_text() == "not a key\n"
    assert os.listdir(store) == ["openai"], "no temporary file is left"


@pytest.mark.parametrize("respond", ["type-the-key", "terminated-at-the-prompt"])
def test_set_key_on_a_terminal_does_not_echo(ask_bin, home, respond):
    def act(terminal, proc):
        if respond == "type-the-key":
            os.write(terminal, KEY.encode() + b"\n")
        else:
            proc.send_signal(signal.SIGTERM)

    run = run_on_terminal([ask_bin, "--set-key", "openai"], home, b"Key for openai: ", act)
    assert run.echo, "the terminal's echo is back on at the end"
    for output in (run.screen, run.stdout, run.stderr):
        assert KEY.encode() not in output
    if respond == "type-the-key":
        assert (run.status, run.stdout) == (0, b"")
        assert (store_of(home) / "openai").read_text() == KEY + "\n"
    else:
        assert run.status == -signal.SIGTERM
        assert not (store_of(home) / "openai").exists()


KEY_INPUT_CASES = [
    # (id, standard input, the key stored, or None and the refusal on stderr)
    ("first-line-only", b"sk-1 \t\r\nsk-2\n", "sk-1", None),
    ("no-line-end", b"sk-1", "sk-1", None),
    ("longest-key", b"k" * 8191 + b"\n", "k" * 8191, None),
    ("key-too-long-for-a-key-file", b"k" * 8192 + b"\n", None, "the key is too long"),
    ("no-line-end-in-64-kib", b"k" * 70000, None, "the key is too long"),
    ("nothing", b"", None, "the key is empty"),
    ("empty-first-line", b"\n" + KEY.encode() + b"\n", None, "the key is empty"),
    ("blanks-only", b" \t\r\n", None, "the key is empty"),
    ("tab-inside", b"sk-\tx\n", None, "control character"),
    ("carriage-return-inside", b"sk-\rx\n", None, "control character"),
    ("delete-byte", b"sk-\x7f\n", None, "control character"),
]


@pytest.mark.parametrize("stdin,stored,err", [c[1:] for c in KEY_INPUT_CASES],
                         ids=[c[0] for c in KEY_INPUT_CASES])
def test_key_read_by_set_key(ask_bin, home, stdin, stored, err):
    r = run_client([ask_bin, "--set-key", "mistral"], home=home, stdin=stdin)
    assert r.stdout == b""
    if stored is not None:
        assert (r.returncode, r.stderr) == (0, b"")
        assert (store_of(home) / "mistral").read_text() == stored + "\n"
    else:
        assert r.returncode == 64 and err.encode() in r.stderr
        assert KEY.encode() not in r.stderr and b"kkkkkkkk" not in r.stderr
        assert not (home / ".config").exists()


def test_keys_warns_about_files_the_daemon_refuses(ask_bin, home):
    store = store_of(home)
    store.mkdir(parents=True, mode=0o700)
    os.chmod(store, 0o770)  # group-writable: the daemon uses none of these keys
    files = {"cerebras": (KEY, 0o600), "gemini": (KEY, 0o644), "groq": (KEY, 0o640),
             "mistral": ("k" * 9000, 0o600), "openai": (KEY, 0o600)}
    for name, (text, mode) in files.items():
        (store / name).write_text(text + "\n")
        os.chmod(store / name, mode)
    os.chown(store / "openai", 4321, 4321)
    (store / "x").symlink_to(store / "cerebras")
    (store / "mlx").mkdir()
    (store / ".openai.tmp").write_text(KEY)  # not a provider name: not listed

    r = run_client([ask_bin, "--keys"], home=home)
    assert (r.returncode, r.stdout) == (0, b"cerebras\ngemini\ngroq\nmistral\nopenai\nx\nmlx\n")
    assert_keys_not_shown(r)
    warnings = r.stderr.decode().splitlines()
    expected = [(str(store), "group or others can write to it"),
                (f"{store}/gemini", "group or others have access to it"),
                (f"{store}/groq", "group or others have access to it"),
                (f"{store}/mistral", "larger than 8192 bytes"),
                (f"{store}/openai", "not owned by this user"),
                (f"{store}/x", "a symbolic link"),
                (f"{store}/mlx", "not a regular file")]
    assert len(warnings) == len(expected), warnings
    for line, (path, reason) in zip(warnings, expected):
        assert line.startswith("duvuzo-ask: warning: the daemon refuses ")
        assert f" {path}: " in line and reason in line, line

    # Nor does --set-key store a key where the daemon would not take it.
    r = run_client([ask_bin, "--set-key", "cerebras"], home=home, stdin=OTHER_KEY.encode())
    assert r.returncode == 1 and b"group or others can write" in r.stderr
    assert (store / "cerebras").read_text() == KEY + "\n"


def test_key_store_of_another_owner_is_refused(ask_bin, home):
    # Mode 0700 is not enough: its owner could replace the files, or open it to others.
    store = store_of(home)
    store.mkdir(parents=True, mode=0o700)
    (store / "groq").write_text(KEY + "\n")
    os.chmod(store / "groq", 0o600)
    os.chown(store, 4321, 4321)
    r = run_client([ask_bin, "--set-key", "openai"], home=home, stdin=OTHER_KEY.encode())
    assert r.returncode == 1 and b"the key is not stored: " in r.stderr
    assert f"{store}: not owned by this user".encode() in r.stderr
    assert not (store / "openai").exists()
    r = run_client([ask_bin, "--keys"], home=home)
    assert (r.returncode, r.stdout) == (0, b"groq\n")
    assert r.stderr.decode() == (f"duvuzo-ask: warning: the daemon refuses every key in {store}: "
                                 "not owned by this user\n")
    assert_keys_not_shown(r)


@pytest.mark.parametrize("args", [["--set-key", "openai"], ["--forget-key", "openai"],
                                  ["--keys"]], ids=["set", "forget", "list"])
def test_key_store_that_is_not_a_directory(ask_bin, home, args):
    store_of(home).parent.mkdir(parents=True)
    store_of(home).write_text("a file, not a directory\n")
    r = run_client([ask_bin, *args], home=home, stdin=KEY.encode())
    assert (r.returncode, r.stdout) == (1, b"")
    assert str(store_of(home)).encode() in r.stderr
    assert_keys_not_shown(r)
    assert store_of(home).read_text() == "a file, not a directory\n"


def test_key_store_needs_home_or_xdg_config_home(ask_bin):
    r = run_client([ask_bin, "--keys"], home=None)
    assert r.returncode == 64 and b"no key store" in r.stderr


def test_chat_without_key_option_leaves_the_key_to_the_daemon(ask_bin, home, fake_path):
    store_of(home).mkdir(parents=True, mode=0o700)
    (store_of(home) / "openai").write_text(OTHER_KEY + "\n")
    os.chmod(store_of(home) / "openai", 0o600)
    with FakeDaemon(fake_path, reply_frame('{"content":"ok"}')) as fake:
        assert run_client([ask_bin, "-p", "openai", "q"], home=home).returncode == 0
        r = run_client([ask_bin, "-p", "openai", "--key-env", "K", "q"], home=home,
                       env={"K": KEY})
        assert r.returncode == 0
    assert [json.loads(p).get("token") for p in fake.requests] == [None, KEY]


# -- help, version, and the documented exit statuses ------------------------------------------

EXIT_CODES = {0, 1, 2, 3, 64}


def documented_codes(text, pattern):
    return {int(m) for m in re.findall(pattern, text, re.M)}


def test_help_and_version(ask_bin):
    r = run_client([ask_bin, "--help"])
    assert r.returncode == 0 and r.stderr == b""
    text = r.stdout.decode()
    assert text.startswith("Usage: duvuzo-ask ")
    for option in ("--provider", "--model", "--system", "--key-env", "--key-file",
                   "--list-models", "--command", "--raw", "--socket", "--help", "--version",
                   "--set-key", "--forget-key", "--keys", "--stream", "--no-stream",
                   "~/.config/duvuzo/keys"):
        assert option in text
    assert documented_codes(text, r"^  (\d+) ") == EXIT_CODES
    assert "systemctl --user start duvuzo" in text
    r = run_client([ask_bin, "-V"])
    assert (r.returncode, r.stderr) == (0, b"")
    assert re.fullmatch(rb"duvuzo-ask \d+\.\d+\.\d+\n", r.stdout)
    # Help and version win over everything else on the line, even a usage error.
    assert run_client([ask_bin, "-l", "-h", "prompt"]).returncode == 0


def test_exit_codes_documented_alike_in_man_page_and_readme():
    man = (source_dir() / "man" / "duvuzo-ask.1").read_text()
    assert documented_codes(man, r"^\.TP\n\.B (\d+)$") == EXIT_CODES
    readme = (source_dir() / "README.md").read_text()
    assert documented_codes(readme, r"^\| (\d+) \|") == EXIT_CODES


# -- through the daemon -----------------------------------------------------------------------

def ask(ask_bin, daemon, *args, env=None, stdin=b""):
    return run_client([ask_bin, *args], home=daemon.home, env=env, stdin=stdin)


@pytest.mark.transfer
@pytest.mark.parametrize("provider", ["openai", "anthropic", "ollama", "mlx", "perplexity"])
def test_question_answered_with_key_from_environment(ask_bin, daemon, mock, provider):
    r = ask(ask_bin, daemon, "-p", provider, "--key-env", "THE_KEY", "-s", "Be brief.",
            "Say", "hello", env={"THE_KEY": KEY})
    assert (r.returncode, r.stderr) == (0, b"")
    assert r.stdout == mockmod.default_answer(provider).encode() + b"\n"
    (req,) = mock.requests
    body = req.json()
    if provider == "anthropic":
        assert req.header("x-api-key") == KEY
        assert body["system"] == "Be brief."
        assert body["messages"] == [{"role": "user", "content": "Say hello"}]
    else:
        assert req.header("Authorization") == f"Bearer {KEY}"
        assert body["messages"] == [{"role": "system", "content": "Be brief."},
                                    {"role": "user", "content": "Say hello"}]


@pytest.mark.transfer
def test_question_from_stdin_with_model_and_key_file(ask_bin, daemon, mock, home):
    (home / "key").write_text(KEY + "\n")
    mock.route("groq", "/openai/v1/chat/completions",
               Reply(body=mockmod.openai_chat_body("Four.\n")))
    r = ask(ask_bin, daemon, "-p", "groq", "-m", "llama-x", "--key-file", home / "key",
            stdin=b"What is 2+2?\n")
    assert (r.returncode, r.stdout, r.stderr) == (0, b"Four.\n", b"")
    body = mock.requests[0].json()
    assert body["model"] == "llama-x"
    assert body["messages"] == [{"role": "user", "content": "What is 2+2?"}]
    assert mock.requests[0].header("Authorization") == f"Bearer {KEY}"


@pytest.mark.transfer
def test_own_service_chat_prints_the_passed_through_body(ask_bin, daemon, mock):
    mock.route("zarnu", "/api/chat", Reply(body=b'{"answer":"own words"}'))
    r = ask(ask_bin, daemon, "--key-env", "K", "hi", env={"K": KEY})
    assert (r.returncode, r.stdout) == (0, b'{"answer":"own words"}\n')
    (req,) = mock.requests
    assert req.path == "/api/chat" and "token" not in req.json()
    assert req.header("Authorization") == f"Bearer {KEY}"


@pytest.mark.transfer
@pytest.mark.parametrize("args,out", [
    (["-l"], b"zai-glm-4.6\n"),  # the own service's built-in list, no transfer
    (["-l", "-p", "openai"], "\n".join(mockmod.default_model_ids("openai")).encode() + b"\n"),
    (["-l", "-p", "ollama"], "\n".join(mockmod.default_model_ids("ollama")).encode() + b"\n"),
    (["-l", "-r", "-p", "ollama"], b'{"models":["llama3:latest","qwen2.5\\/coder:7b"]}'),
], ids=["own-service", "openai", "ollama", "ollama-raw"])
def test_list_models(ask_bin, daemon, mock, args, out):
    r = ask(ask_bin, daemon, *args)
    assert (r.returncode, r.stdout, r.stderr) == (0, out, b"")


@pytest.mark.transfer
def test_command_reply_printed_as_it_came(ask_bin, daemon, mock):
    r = ask(ask_bin, daemon, "--key-env", "K", "-c", '{"op":"status"}', env={"K": KEY})
    assert (r.returncode, r.stderr) == (0, b"")
    assert r.stdout == mockmod.json_bytes(mockmod.DEFAULT_COMMAND_BODY)
    (req,) = mock.requests
    assert req.path == "/api/command"
    assert req.json() == {"token": KEY, "command": {"op": "status"}}


@pytest.mark.transfer
@pytest.mark.parametrize("raw", [False, True], ids=["plain", "raw"])
def test_unreachable_provider_is_an_error_reply(ask_bin, daemon, mock, raw):
    mock.stop_port(8080)
    r = ask(ask_bin, daemon, "-p", "mlx", *(["-r"] if raw else []), "hi")
    assert r.returncode == 1
    if raw:
        reply = json.loads(r.stdout)
        assert list(reply) == ["error"] and reply["error"].startswith("Provider error: ")
        assert r.stderr == b""
    else:
        assert r.stdout == b""
        assert re.fullmatch(rb"duvuzo-ask: Provider error: .*localhost.*8080.*\n", r.stderr)


@pytest.mark.transfer
@pytest.mark.parametrize("provider", ["OpenAI", "x "])
def test_unknown_provider_exits_2(ask_bin, daemon, mock, provider):
    r = ask(ask_bin, daemon, "-p", provider, "hi")
    assert (r.returncode, r.stdout) == (2, b"")
    assert b"without a reply" in r.stderr
    assert mock.requests == []
