"""Keys held by the daemon: a request without a key of its own uses the provider's key from
the key store, in that provider's authentication header and nowhere else; a key file or store
that others could read, replace or redirect is refused as if absent, by name only."""

import os
import stat
import subprocess
import sys

import pytest

from harness import client, daemon as dmod
from harness.mock import json_bytes

pytestmark = pytest.mark.transfer

KEY = "sk-stored-4b1d9e"
OTHER_KEY = "sk-rotated-77c0a2"
CHAT = {"messages": [{"role": "user", "content": "hi"}]}
ABSENT = object()


def store_in(home, relative=".config/duvuzo/keys"):
    store = home / relative
    store.mkdir(parents=True, mode=0o700, exist_ok=True)
    os.chmod(store, 0o700)
    return store


def put_key(store, provider, text, mode=0o600):
    f = store / provider
    f.write_text(text)
    os.chmod(f, mode)
    return f


def auth_headers(req):
    return [(k.lower(), v) for k, v in req.headers
            if k.lower() in ("authorization", "x-api-key", "anthropic-version")]


def ask(d, mock, provider, **members):
    """Sends a chat to `provider`; returns the request that reached the mock."""
    before = len(mock.requests_for(provider))
    reply = d.request({"provider": provider, **CHAT, **members})
    assert reply is not None
    return mock.wait_for_requests(before + 1, provider)[before]


@pytest.mark.parametrize("provider, headers", [
    ("openai", [("authorization", f"Bearer {KEY}")]),
    ("anthropic", [("x-api-key", KEY), ("anthropic-version", "2023-06-01")]),
    ("ollama", [("authorization", f"Bearer {KEY}")]),
    ("zarnu", [("authorization", f"Bearer {KEY}")]),
])
@pytest.mark.parametrize("token", [ABSENT, "", "  \n", 5, None],
                         ids=["absent", "empty", "blank", "number", "null"])
def test_request_without_a_key_uses_the_stored_one(start_daemon, home, mock, provider, headers,
                                                   token):
    put_key(store_in(home), provider, KEY + "\r\n\n# a comment line is never read\n")
    d = start_daemon(home=home)
    members = {} if token is ABSENT else {"token": token}
    req = ask(d, mock, provider, **members)
    assert auth_headers(req) == headers
    assert KEY.encode() not in req.body  # only ever in the header


def test_a_request_key_wins_and_a_provider_without_a_file_gets_none(start_daemon, home, mock):
    put_key(store_in(home), "openai", KEY)
    d = start_daemon(home=home)
    assert auth_headers(ask(d, mock, "openai", token="sk-own")) == [
        ("authorization", "Bearer sk-own")]
    assert auth_headers(ask(d, mock, "groq")) == []


@pytest.mark.parametrize("where", ["xdg", "credentials"])
def test_store_locations(start_daemon, make_home, mock, tmp_path, where):
    home = make_home()
    base = tmp_path / where
    store = store_in(base, "duvuzo/keys" if where == "xdg" else "creds")
    put_key(store, "openai", KEY)
    env = {"XDG_CONFIG_HOME": str(base)} if where == "xdg" else {
        "CREDENTIALS_DIRECTORY": str(store)}
    d = start_daemon(home=home, extra_env=env)
    assert auth_headers(ask(d, mock, "openai")) == [("authorization", f"Bearer {KEY}")]


def refuse_symlink(store):
    target = store.parent / "elsewhere"
    target.write_text(KEY)
    os.chmod(target, 0o600)
    os.symlink(target, store / "openai")
    return "a symbolic link"


def refuse_owner(store):
    os.chown(put_key(store, "openai", KEY), 65534, 65534)
    return "not owned by this user"


def refuse_mode(store):
    put_key(store, "openai", KEY, mode=0o644)
    return "group or others have access to it"


def refuse_directory(store):
    put_key(store, "openai", KEY)
    os.chmod(store, 0o770)
    return "its directory: group or others can write to it"


def refuse_directory_owner(store):
    put_key(store, "openai", KEY)
    os.chown(store, 65534, 65534)  # mode 0700, but another user's
    return "its directory: not owned by this user"


def refuse_size(store):
    put_key(store, "openai", "k" * 8193)
    return "larger than 8192 bytes"


def refuse_control(store):
    put_key(store, "openai", "sk-a\x01b\n")
    return "the key holds a control character"


@pytest.mark.parametrize("make_bad", [refuse_symlink, refuse_owner, refuse_mode, refuse_directory,
                                      refuse_directory_owner, refuse_size, refuse_control],
                         ids=lambda f: f.__name__[len("refuse_"):])
def test_unsafe_key_file_is_refused_as_absent(start_daemon, home, mock, make_bad):
    store = store_in(home)
    why = make_bad(store)
    d = start_daemon(home=home)
    mark = d.mark()
    assert auth_headers(ask(d, mock, "openai")) == []
    d.wait_for_stderr(f"Key file {store}/openai refused: {why}".encode(), start=mark)
    assert KEY.encode() not in d.stderr and b"kkkkkkkk" not in d.stderr
    assert d.request({"list_models": True}) == client.BUILTIN_MODEL_LIST  # still serving


def test_key_file_is_read_anew_for_each_request(start_daemon, home, mock):
    store = store_in(home)
    put_key(store, "openai", KEY)
    d = start_daemon(home=home)
    assert auth_headers(ask(d, mock, "openai")) == [("authorization", f"Bearer {KEY}")]
    replacement = put_key(store, "openai.tmp", OTHER_KEY)
    os.rename(replacement, store / "openai")
    assert auth_headers(ask(d, mock, "openai")) == [("authorization", f"Bearer {OTHER_KEY}")]
    os.unlink(store / "openai")
    assert auth_headers(ask(d, mock, "openai")) == []


READ_MEMORY = r"""
import sys
pid, address = sys.argv[1], int(sys.argv[2], 16)
try:
    with open(f"/proc/{pid}/mem", "rb", buffering=0) as f:
        f.seek(address)
        print("read", len(f.read(4096)))
except OSError as e:
    print(type(e).__name__)
"""


def heap_start(pid):
    with open(f"/proc/{pid}/maps") as f:
        for line in f:
            if line.rstrip().endswith("[heap]") or "[stack]" in line:
                return line.split("-", 1)[0]
    raise AssertionError("no heap or stack mapping")


@pytest.mark.parametrize("with_store", [False, True], ids=["no-store", "store"])
def test_other_processes_of_the_user_cannot_read_the_memory(start_daemon, make_home, mock,
                                                            with_store):
    """Keys pass through the daemon's memory whether they come with requests or from the
    store: from start-up on, another process of the same user can neither read that memory
    through /proc/PID/mem nor get it from a core file."""
    home = make_home()
    os.chown(home, 65534, 65534)
    if with_store:
        store = store_in(home)
        for d in (home / ".config", home / ".config" / "duvuzo", store):
            os.chown(d, 65534, 65534)
    d = start_daemon(home=home, user=65534, group=65534)
    answer = dmod.exchange_as_user(d.socket_path, {**CHAT, "provider": "openai", "token": KEY},
                                   user=65534)
    assert answer["raw"] and answer["error"] is None
    pid = d.proc.pid
    reader = subprocess.run([sys.executable, "-I", "-c", READ_MEMORY, str(pid), heap_start(pid)],
                            user=65534, group=65534, extra_groups=[], cwd="/",
                            capture_output=True, timeout=30)
    assert reader.stdout.decode().strip() == "PermissionError", reader
    with open(f"/proc/{pid}/limits") as f:
        [core] = [line.split()[4:6] for line in f if line.startswith("Max core file size")]
    assert core == ["0", "0"]
