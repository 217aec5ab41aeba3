"""The client examples in examples/: the Python one (standard library only) and the C++ one,
each run against the daemon with the mock provider behind it."""

import pytest

from ask_support import build_dir, run_client, source_dir
from harness import mock as mockmod
from harness.mock import Reply

EXAMPLES = source_dir() / "examples"
KEY = "sk-example-e2e-91b2"


def python_example(home, *args, env=None):
    # -I: isolated mode, no site packages: the example needs nothing beyond the standard library.
    return run_client(["/usr/bin/python3", "-I", EXAMPLES / "ask.py", *args], home=home, env=env)


@pytest.fixture
def cxx_example(duvuzo_bin):
    path = build_dir(duvuzo_bin) / "examples" / "duvuzo-example-client"
    assert path.exists(), "the example client is built with the project"
    return path


@pytest.mark.parametrize("name", ["ask.py", "client.cc"])
def test_examples_are_short(name):
    assert len((EXAMPLES / name).read_text().splitlines()) < 60


@pytest.mark.transfer
def test_python_example_asks_with_key(daemon, mock):
    r = python_example(daemon.home, "openai", "Say", "hi", env={"DUVUZO_KEY": KEY})
    assert (r.returncode, r.stdout, r.stderr) == (0, b"Hello from openai\n", b"")
    (req,) = mock.requests
    assert req.header("Authorization") == f"Bearer {KEY}"
    assert req.json()["messages"] == [{"role": "user", "content": "Say hi"}]


@pytest.mark.transfer
def test_python_example_prints_own_service_answer_as_it_came(daemon, mock):
    mock.route("zarnu", "/api/chat", Reply(body=b"not json at all"))
    r = python_example(daemon.home, "zarnu", "hi")
    assert (r.returncode, r.stdout) == (0, b"not json at all\n")


@pytest.mark.transfer
@pytest.mark.parametrize("provider,setup,message", [
    ("mlx", lambda mock: mock.stop_port(8080), b"Provider error: "),
    ("OpenAI", lambda mock: None, b"no reply"),
], ids=["error-reply", "no-reply"])
def test_python_example_failures(daemon, mock, provider, setup, message):
    setup(mock)
    r = python_example(daemon.home, provider, "hi")
    assert r.returncode == 1 and r.stdout == b""
    assert message in r.stderr


def test_python_example_without_arguments_prints_usage(home):
    r = python_example(home)
    assert r.returncode == 1 and b"Usage: python3 ask.py PROVIDER QUESTION" in r.stderr


@pytest.mark.transfer
@pytest.mark.parametrize("request_text,out", [
    ('{"list_models":true}', b'{"models":["zai-glm-4.6"]}\n'),
    ('{"provider":"anthropic","messages":[{"role":"user","content":"Hi"}]}',
     b'{"content":"' + mockmod.default_answer("anthropic").encode() + b'"}\n'),
], ids=["own-model-list", "anthropic-chat"])
def test_cxx_example_prints_reply_payload(daemon, mock, cxx_example, request_text, out):
    r = run_client([cxx_example, request_text], home=daemon.home)
    assert (r.returncode, r.stdout, r.stderr) == (0, out, b"")


@pytest.mark.transfer
def test_cxx_example_long_reply(daemon, mock, cxx_example):
    # A reply far larger than one read: the example must loop until it has it all.
    text = "y" * 2_000_000
    mock.route("openai", "/v1/chat/completions", Reply(body=mockmod.openai_chat_body(text)))
    r = run_client([cxx_example, '{"provider":"openai","messages":[]}'], home=daemon.home)
    assert (r.returncode, r.stdout) == (0, b'{"content":"' + text.encode() + b'"}\n')


@pytest.mark.parametrize("running,status,message", [
    (True, 2, b"no reply"),     # unknown provider: end of file only
    (False, 3, b".zarnu.sock"),  # no daemon: the socket path in the error
], ids=["no-reply", "no-daemon"])
def test_cxx_example_failures(start_daemon, home, mock, cxx_example, running, status, message):
    if running:
        start_daemon(home=home)
    r = run_client([cxx_example, '{"provider":"nope"}'], home=home)
    assert (r.returncode, r.stdout) == (status, b"")
    assert message in r.stderr
