"""The daemon process: command line, HOME and the socket file, detaching, signals and
shutdown, and who may connect."""

import os
import re
import signal
import socket
import stat

import pytest

from harness import client, daemon as dmod
from harness.client import BUILTIN_MODEL_LIST, LIST_MODELS

AUDIT_LINE_RE = re.compile(rb'(?m)^\{ "timestamp": ".*\}$')


def padded_home(make_home, socket_path_length):
    """A HOME whose socket path "$HOME/.zarnu.sock" has exactly the given length."""
    base = make_home()
    want = socket_path_length - len("/" + dmod.SOCKET_NAME)
    pad = want - len(str(base)) - 1
    assert 0 < pad < 200
    home = base / ("p" * pad)
    home.mkdir(mode=0o700)
    assert len(str(home / dmod.SOCKET_NAME)) == socket_path_length
    return home


# -- start-up failures ------------------------------------------------------------------------

@pytest.mark.parametrize("flags", [[], ["-d"], ["-g"]], ids=["daemon-mode", "debug", "log"])
def test_home_unset_is_refused_before_detaching(duvuzo_bin, ca, flags):
    # In daemon mode too the message reaches the caller's standard error, with status 1:
    # a detached process would have let the starting process exit with 0.
    env = dmod.daemon_env(None, ca.ca_file)
    status, out, err = dmod.run_to_completion(duvuzo_bin, flags, env)
    assert (status, out, err) == (1, b"", b"Error: HOME environment variable not set\n")


def test_socket_path_of_108_characters_is_refused(duvuzo_bin, ca, make_home):
    home = padded_home(make_home, 108)
    path = str(home / dmod.SOCKET_NAME)
    status, out, err = dmod.run_to_completion(duvuzo_bin, ["-d"], dmod.daemon_env(home, ca.ca_file))
    assert (status, out) == (1, b"")
    assert err == f"Error: socket path too long: {path}\n".encode()
    assert not os.path.lexists(path)


def test_socket_path_of_107_characters_is_served(start_daemon, make_home):
    home = padded_home(make_home, 107)
    d = start_daemon(home=home)
    assert d.request(LIST_MODELS) == BUILTIN_MODEL_LIST


def test_directory_at_socket_path_fails_bind(duvuzo_bin, ca, home):
    # unlink cannot remove a directory: a warning, then bind finds the name taken.
    (home / dmod.SOCKET_NAME).mkdir()
    status, _, err = dmod.run_to_completion(duvuzo_bin, ["-d"], dmod.daemon_env(home, ca.ca_file))
    assert status == 1
    assert err == (b"unlink (stale socket): Is a directory\n"
                   b"bind: Address already in use\n")
    assert stat.S_ISDIR(os.lstat(home / dmod.SOCKET_NAME).st_mode)


# -- the socket file --------------------------------------------------------------------------

def _dead_socket(path):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.bind(str(path))
    s.close()


@pytest.mark.parametrize("stale", ["regular-file", "dead-socket", "symlink"])
def test_stale_file_at_socket_path_is_replaced(start_daemon, home, tmp_path, stale):
    path = home / dmod.SOCKET_NAME
    target = tmp_path / "elsewhere"
    target.write_text("keep me")
    if stale == "regular-file":
        path.write_text("left over")
    elif stale == "dead-socket":
        _dead_socket(path)
    else:
        path.symlink_to(target)
    d = start_daemon(home=home)
    assert stat.S_ISSOCK(os.lstat(path).st_mode)
    assert d.request(LIST_MODELS) == BUILTIN_MODEL_LIST
    assert target.read_text() == "keep me"  # the link was removed, not what it pointed to


@pytest.mark.parametrize("umask", [0o000, 0o077])
def test_socket_mode_is_0600_whatever_the_umask(start_daemon, umask):
    d = start_daemon(umask=umask)
    st = os.lstat(d.socket_path)
    assert stat.S_ISSOCK(st.st_mode) and stat.S_IMODE(st.st_mode) == 0o600
    assert st.st_uid == os.geteuid()


def test_second_instance_leaves_a_served_socket_alone(start_daemon, duvuzo_bin, ca, home):
    first = start_daemon(home=home)
    inode = os.lstat(first.socket_path).st_ino
    env = dmod.daemon_env(home, ca.ca_file)
    # In the foreground, and in daemon mode before detaching: status 1 and the reason.
    for flags in (["-d"], []):
        status, out, err = dmod.run_to_completion(duvuzo_bin, flags, env)
        assert (status, out) == (1, b"")
        assert err == (f"Error: another daemon is already serving {first.socket_path}; "
                       "leaving it alone\n").encode()
    assert dmod.find_daemon_pids(duvuzo_bin, home) == [first.proc.pid]  # none detached
    assert os.lstat(first.socket_path).st_ino == inode
    assert first.request(LIST_MODELS) == BUILTIN_MODEL_LIST


def test_stop_leaves_a_socket_that_another_daemon_bound(start_daemon, home):
    # The first daemon's file was removed behind its back, and a second one bound the path.
    first = start_daemon(home=home)
    os.unlink(first.socket_path)
    second = start_daemon(home=home)
    first.send_signal(signal.SIGTERM)
    assert first.wait_exit() == 0
    first.checked = True
    assert dmod.SHUTDOWN_LINE in first.stderr
    assert second.request(LIST_MODELS) == BUILTIN_MODEL_LIST
    second.stop()  # and its own socket file is gone afterwards


# -- command line -----------------------------------------------------------------------------

@pytest.mark.parametrize("flags, diagnostic", [
    (["-x", "-d"], b"duvuzo: invalid option -- 'x'\n"),
    (["-d", "--bogus"], b"duvuzo: unrecognized option '--bogus'\n"),
    (["-dq"], b"duvuzo: invalid option -- 'q'\n"),
    (["-d", "stray", "arguments"], b""),
])
def test_unknown_options_are_reported_and_ignored(start_daemon, flags, diagnostic):
    d = start_daemon(flags=flags, argv0="duvuzo")
    assert d.stderr.startswith(diagnostic + d.ready_line)
    assert d.request(LIST_MODELS) == BUILTIN_MODEL_LIST
    d.wait_connected(1)  # debug mode is on


MODE_FLAGS = [
    (["-d"], True, False),
    (["--debug"], True, False),
    (["-g"], False, True),
    (["--log"], False, True),
    (["-dg"], True, True),
    (["-gd"], True, True),
    (["-d", "-g"], True, True),
    (["--debug", "--log"], True, True),
]


@pytest.mark.parametrize("flags, debug, log", MODE_FLAGS)
def test_flags_select_foreground_and_debug_output(start_daemon, user_name, flags, debug, log):
    d = start_daemon(flags=flags)  # foreground: the ready line is on our standard error
    assert d.stderr == d.ready_line
    assert d.request(LIST_MODELS) == BUILTIN_MODEL_LIST
    d.stop()
    if debug:
        [(fd, name)] = d.connected()
        assert name == user_name and d.cleaned() == [fd]
    else:
        assert d.stderr == d.ready_line + dmod.SHUTDOWN_LINE


@pytest.mark.transfer
@pytest.mark.parametrize("flags, debug, log", MODE_FLAGS)
def test_flags_select_audit_lines(start_daemon, mock, flags, debug, log):
    d = start_daemon(flags=flags)
    reply = d.request({"messages": [{"role": "user", "content": "hi"}]})
    assert reply is not None
    mock.wait_for_requests(1, "zarnu", "/api/chat")
    d.stop()
    lines = AUDIT_LINE_RE.findall(d.stderr)
    assert len(lines) == (1 if log else 0), d.stderr_text


# -- daemon mode ------------------------------------------------------------------------------

def test_daemon_mode_detaches_and_serves(duvuzo_bin, ca, home, tmp_path, sanitized):
    env = dmod.daemon_env(home, ca.ca_file)
    sanitizer_logs = tmp_path / "sanitizer"
    sanitizer_logs.mkdir()
    for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS"):
        if name in env:  # the detached daemon's standard error is /dev/null
            env[name] += f":log_path={sanitizer_logs}/{name.lower()}"
    status, out, err = dmod.run_to_completion(duvuzo_bin, [], env, timeout=15)
    assert (status, out, err) == (0, b"", b"")
    sock = str(home / dmod.SOCKET_NAME)
    reply = client.wait_until(lambda: _try_request(sock), message="the detached daemon")
    assert reply == BUILTIN_MODEL_LIST
    [pid] = dmod.find_daemon_pids(duvuzo_bin, home)
    try:
        fields = dmod.proc_stat(pid)
        session, tty = int(fields[3]), int(fields[4])
        assert session != pid, "the serving process must not be a session leader"
        assert session != os.getsid(0) and tty == 0
        assert os.readlink(f"/proc/{pid}/cwd") == "/"
        assert dmod.proc_status_field(pid, "Umask") == "0077"  # not left open at 0
        for fd in (0, 1, 2):
            assert os.readlink(f"/proc/{pid}/fd/{fd}") == "/dev/null"
        assert stat.S_IMODE(os.lstat(sock).st_mode) == 0o600
    finally:
        os.kill(pid, signal.SIGTERM)
        code = _wait_for_exit(pid)
        dmod.reap_zombie_children("duvuzo")
    assert code == 0
    assert not os.path.lexists(sock)
    assert list(sanitizer_logs.iterdir()) == []


def test_daemon_mode_start_failure_still_exits_zero(duvuzo_bin, ca, make_home):
    home = padded_home(make_home, 108)
    status, out, err = dmod.run_to_completion(duvuzo_bin, [], dmod.daemon_env(home, ca.ca_file))
    assert (status, out, err) == (0, b"", b"")
    client.wait_until(lambda: not dmod.find_daemon_pids(duvuzo_bin, home),
                      message="the background process to give up")
    dmod.reap_zombie_children("duvuzo")
    assert not os.path.lexists(home / dmod.SOCKET_NAME)


def _try_request(path):
    try:
        return client.request(path, LIST_MODELS, timeout=5)
    except OSError:
        return None


def _wait_for_exit(pid, timeout=30):
    """Exit status of a detached daemon (re-parented to this subreaper process)."""
    try:
        _, status = os.waitpid(pid, 0)
        return os.waitstatus_to_exitcode(status)
    except ChildProcessError:
        client.wait_until(lambda: dmod.proc_state(pid) in (None, "Z"), timeout,
                          message=f"pid {pid} to exit")
        return 0


# -- signals ----------------------------------------------------------------------------------

@pytest.mark.parametrize("signo", [signal.SIGTERM, signal.SIGINT], ids=["SIGTERM", "SIGINT"])
def test_signal_shuts_down_and_closes_open_clients(daemon, signo):
    quiet = daemon.connect()
    half = daemon.connect()
    half.sendall(b"\x00\x00")  # half a length prefix
    fds = daemon.wait_connected(2)
    mark = daemon.mark()
    daemon.stop(signo)
    # Open connections are closed without a reply, in ascending descriptor order, after
    # the shutdown line.
    after = daemon.stderr[mark:]
    assert after.startswith(dmod.SHUTDOWN_LINE)
    assert daemon.cleaned(mark) == sorted(fds)
    for s in (quiet, half):
        assert client.read_until_eof(s, timeout=10) == b""
        s.close()


def test_signal_while_waiting_for_a_second_client(daemon):
    # An idle loop blocked in its wait must see the flag, not only a busy one.
    assert daemon.request(LIST_MODELS) == BUILTIN_MODEL_LIST
    daemon.stop(signal.SIGTERM)


@pytest.mark.transfer
def test_signal_with_a_transfer_in_flight(daemon, mock):
    from harness.mock import Reply
    mock.route("openai", "/v1/chat/completions", Reply(body=b"{}", stall_after=0))
    s = daemon.connect()
    s.sendall(client.frame({"provider": "openai", "messages": []}))
    mock.wait_for_requests(1, "openai")
    [fd] = daemon.wait_connected(1)
    mark = daemon.mark()
    daemon.stop(signal.SIGTERM)  # the transfer is cancelled; nothing leaks
    assert daemon.cleaned(mark) == [fd]
    assert client.read_until_eof(s, timeout=10) == b""
    s.close()


# -- who may connect --------------------------------------------------------------------------

def test_peer_of_another_user_is_refused(daemon, user_name):
    daemon.open_to_others()
    mark = daemon.mark()
    result = dmod.exchange_as_user(daemon.socket_path, LIST_MODELS, user="nobody")
    assert result["uid"] != os.geteuid() and result.get("connected")
    assert result["raw"] == b"" and result["error"] in (None, "BrokenPipeError",
                                                        "ConnectionResetError")
    # Nothing was recorded for the refused peer; the own user is still served.
    assert daemon.request(LIST_MODELS) == BUILTIN_MODEL_LIST
    daemon.stop()
    [(fd, name)] = daemon.connected(mark)
    assert name == user_name
    assert daemon.cleaned(mark) == [fd]


def _reachable_by_others(path):
    path = os.path.realpath(path)
    parts = path.split("/")
    for i in range(2, len(parts)):
        if not os.stat("/".join(parts[:i])).st_mode & stat.S_IXOTH:
            return False
    return os.stat(path).st_mode & stat.S_IXOTH


UNNAMED_UID = 54321


def test_user_without_password_entry_is_served(start_daemon, duvuzo_bin, home):
    import pwd
    try:
        pwd.getpwuid(UNNAMED_UID)
        pytest.skip(f"uid {UNNAMED_UID} has a password entry here")
    except KeyError:
        pass
    if not _reachable_by_others(duvuzo_bin):
        pytest.skip("the daemon binary is not reachable by other users")
    os.chown(home, UNNAMED_UID, UNNAMED_UID)
    d = start_daemon(home=home, user=UNNAMED_UID, group=UNNAMED_UID, cwd="/")
    result = dmod.exchange_as_user(d.socket_path, LIST_MODELS, user=UNNAMED_UID,
                                   group=UNNAMED_UID)
    assert result["raw"] == client.frame(BUILTIN_MODEL_LIST)
    d.stop()
    assert len(d.cleaned()) == 1
    assert d.connected() == []  # no name, no "connected as user" line
