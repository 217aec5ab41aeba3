"""The daemon under test: start, watch standard error, talk to it, stop it and check the exit."""

import os
import re
import shlex
import signal
import socket
import subprocess
import sys
import threading
import time
from pathlib import Path

from . import client

SOCKET_NAME = ".zarnu.sock"
SHUTDOWN_LINE = b"duvuzo: shutting down...\n"
# Debug-mode lines of a client connection's life.
CONNECTED_RE = re.compile(rb"(?m)^\[DEBUG\] Client fd=(\d+) connected as user '([^'\n]*)'\n")
CLEANING_RE = re.compile(rb"(?m)^\[DEBUG\] Cleaning fd=(\d+)\n")

# Texts that AddressSanitizer, LeakSanitizer and UndefinedBehaviorSanitizer print on a finding.
SANITIZER_MARKERS = [
    b"ERROR: AddressSanitizer",
    b"ERROR: LeakSanitizer",
    b"AddressSanitizer:DEADLYSIGNAL",
    b"SUMMARY: AddressSanitizer",
    b"SUMMARY: UndefinedBehaviorSanitizer",
    b"runtime error:",
]


def sanitizer_report(text):
    """The first sanitizer marker found in `text` (bytes), or None."""
    for marker in SANITIZER_MARKERS:
        if marker in text:
            return marker
    return None


def is_sanitized_binary(path):
    """True for a binary built with AddressSanitizer (it is slower: time-outs scale)."""
    try:
        with open(path, "rb") as f:
            return b"__asan_init" in f.read()
    except OSError:
        return False


def wrapper_command():
    """The command that foreground daemons are started under, from $DUVUZO_WRAPPER (split
    like a shell would, e.g. "valgrind --tool=memcheck --log-file=/x/%p.log"); [] if unset."""
    return shlex.split(os.environ.get("DUVUZO_WRAPPER", ""))


def daemon_env(home, ca_file=None, extra=None, drop=()):
    """A clean environment for the daemon: no proxy or CA variables leak in from outside."""
    env = {"PATH": "/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin", "LANG": "C", "LC_ALL": "C"}
    if home is not None:
        env["HOME"] = str(home)
    if ca_file is not None:
        env["SSL_CERT_FILE"] = str(ca_file)
    for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"):
        if name in os.environ:
            env[name] = os.environ[name]
    if extra:
        env.update({k: str(v) for k, v in extra.items()})
    for name in drop:
        env.pop(name, None)
    return env


# Hands descriptor argv[1] over as descriptor 3 and executes argv[2:] with LISTEN_PID set to
# its own process id and LISTEN_FDS=1, as systemd does for a socket unit (sd_listen_fds(3)).
ACTIVATE = """
import os, sys
fd = int(sys.argv[1])
os.dup2(fd, 3)
if fd != 3:
    os.close(fd)
os.environ.update(LISTEN_PID=str(os.getpid()), LISTEN_FDS="1")
os.execv(sys.argv[2], sys.argv[2:])
"""


class Daemon:
    """One foreground daemon process (started with at least one of -d / -g, or none at all
    when a test runs it to completion). Standard error is collected by a thread."""

    def __init__(self, binary, home, flags=("-d",), env=None, umask=0o022, user=None,
                 group=None, cwd=None, argv0=None, listen_socket=None):
        self.binary = str(binary)
        self.home = Path(home) if home is not None else None
        self.flags = list(flags)
        self.env = env
        self.umask = umask
        self.user = user
        self.group = group
        self.cwd = cwd
        self.argv0 = argv0 or self.binary
        # A bound and listening socket to hand over the way systemd does (socket activation):
        # as descriptor 3, with LISTEN_PID naming the daemon's own process and LISTEN_FDS=1.
        self.listen_socket = listen_socket
        self.proc = None
        self._err = bytearray()
        self._out = bytearray()
        self._cond = threading.Condition()
        self._threads = []
        self.checked = False

    # -- life ------------------------------------------------------------------------------

    @property
    def socket_path(self):
        return str(self.home / SOCKET_NAME)

    @property
    def ready_line(self):
        return f"Duvuzo ready on {self.socket_path}\n".encode()

    def start(self, wait_ready=True, timeout=30.0):
        argv, executable = [self.argv0] + self.flags, self.binary
        wrapper = wrapper_command()
        if wrapper:  # e.g. valgrind: the daemon runs under it, with its own path as argv[0]
            argv, executable = wrapper + [self.binary] + self.flags, None
        pass_fds = ()
        if self.listen_socket is not None:
            # The helper's process becomes the daemon's (exec keeps the process id).
            fd = self.listen_socket.fileno()
            argv = [sys.executable, "-c", ACTIVATE, str(fd)] + (
                argv if executable is None else [executable] + argv[1:])
            executable, pass_fds = None, (fd,)
        self.proc = subprocess.Popen(
            argv, executable=executable, env=self.env,
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            umask=self.umask, user=self.user, group=self.group, cwd=self.cwd, close_fds=True,
            pass_fds=pass_fds)
        for stream, buf in ((self.proc.stderr, self._err), (self.proc.stdout, self._out)):
            t = threading.Thread(target=self._collect, args=(stream, buf), daemon=True)
            t.start()
            self._threads.append(t)
        if wait_ready:
            self.wait_ready(timeout)
        return self

    def _collect(self, stream, buf):
        fd = stream.fileno()
        while True:
            try:
                data = os.read(fd, 65536)
            except OSError:
                data = b""
            with self._cond:
                if not data:
                    self._cond.notify_all()
                    return
                buf.extend(data)
                self._cond.notify_all()

    def wait_ready(self, timeout=30.0):
        try:
            self.wait_for_stderr(self.ready_line, timeout=timeout)
        except AssertionError:
            raise AssertionError(
                f"daemon not ready (exit status {self.proc.poll()}); stderr:\n"
                f"{self.stderr_text}") from None

    def running(self):
        return self.proc is not None and self.proc.poll() is None

    def send_signal(self, signo):
        self.proc.send_signal(signo)

    def wait_exit(self, timeout=30.0):
        """Exit status; fails the test when the daemon does not end within `timeout`."""
        try:
            rc = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.kill()
            raise AssertionError(f"daemon did not exit within {timeout} s; stderr:\n"
                                 f"{self.stderr_text}") from None
        for t in self._threads:
            t.join(10)
        return rc

    def kill(self):
        if self.running():
            self.proc.kill()
            self.proc.wait(10)

    def stop(self, signo=signal.SIGTERM, timeout=30.0):
        """Stops the daemon with `signo` and checks an orderly shutdown."""
        self.send_signal(signo)
        rc = self.wait_exit(timeout)
        self.check_orderly_exit(rc)
        return rc

    def check_orderly_exit(self, rc):
        self.checked = True
        err = self.stderr
        assert rc == 0, f"exit status {rc}; stderr:\n{self.stderr_text}"
        assert SHUTDOWN_LINE in err, f"no shutdown line; stderr:\n{self.stderr_text}"
        if self.listen_socket is None or self.listen_socket.family != socket.AF_UNIX:
            # A TCP socket from the service manager: the UNIX socket is the daemon's own.
            assert not os.path.lexists(self.socket_path), "socket file left behind"
        else:
            assert os.path.lexists(self.socket_path), "the activating socket's file was removed"
        self.check_no_sanitizer_report()
        assert self.stdout == b"", f"standard output is not empty: {self.stdout[:500]!r}"

    def check_no_sanitizer_report(self):
        marker = sanitizer_report(self.stderr)
        assert marker is None, f"sanitizer report ({marker!r}):\n{self.stderr_text}"

    # -- standard error --------------------------------------------------------------------

    @property
    def stderr(self):
        with self._cond:
            return bytes(self._err)

    @property
    def stderr_text(self):
        return self.stderr.decode("utf-8", "replace")

    @property
    def stdout(self):
        with self._cond:
            return bytes(self._out)

    def mark(self):
        """Current length of standard error: pass as `start` to look only at what follows."""
        with self._cond:
            return len(self._err)

    def wait_for_stderr(self, pattern, timeout=20.0, start=0):
        """Waits until `pattern` (bytes, or a compiled bytes regex) appears in standard error
        at or after offset `start`; returns the regex match (or True for bytes)."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                found = self._search(pattern, start)
                if found:
                    return found
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(
                        f"{pattern!r} not on standard error within {timeout} s:\n"
                        f"{bytes(self._err).decode('utf-8', 'replace')}")
                if self.proc.poll() is not None and all(not t.is_alive() for t in self._threads):
                    raise AssertionError(
                        f"daemon exited ({self.proc.returncode}) before {pattern!r} appeared:\n"
                        f"{bytes(self._err).decode('utf-8', 'replace')}")
                self._cond.wait(min(left, 0.2))

    def _search(self, pattern, start):
        data = bytes(self._err[start:])
        if isinstance(pattern, bytes):
            return pattern in data
        return pattern.search(data)

    def connected(self, start=0):
        """(fd, user name) of every "connected as user" debug line after `start`."""
        found = CONNECTED_RE.findall(self.stderr[start:])
        return [(int(fd), name.decode()) for fd, name in found]

    def cleaned(self, start=0):
        """Descriptors of every "Cleaning fd" debug line after `start`, in order."""
        return [int(fd) for fd in CLEANING_RE.findall(self.stderr[start:])]

    def wait_connected(self, count=1, start=0, timeout=20.0):
        """Waits for `count` "connected as user" lines after `start`; returns their fds."""
        client.wait_until(lambda: len(self.connected(start)) >= count, timeout,
                          message=f"{count} connected line(s)")
        return [fd for fd, _ in self.connected(start)]

    def wait_cleaned(self, fd, start=0, timeout=20.0):
        client.wait_until(lambda: fd in self.cleaned(start), timeout,
                          message=f"Cleaning fd={fd}")

    def findall(self, pattern, start=0):
        """All matches of the bytes regex `pattern` in standard error after `start`."""
        return re.findall(pattern, self.stderr[start:])

    # -- clients ---------------------------------------------------------------------------

    def exchange(self, payload, **kwargs):
        return client.exchange(self.socket_path, payload, **kwargs)

    def request(self, payload, **kwargs):
        return client.request(self.socket_path, payload, **kwargs)

    def connect(self, timeout=client.DEFAULT_TIMEOUT):
        return client.connect(self.socket_path, timeout)

    def open_to_others(self):
        """Lets processes of other users reach the socket: socket 0666, HOME searchable."""
        os.chmod(self.socket_path, 0o666)
        os.chmod(self.home, os.stat(self.home).st_mode | 0o001)


def run_to_completion(binary, flags, env, timeout=30.0, cwd=None, argv0=None):
    """Runs the binary expecting it to end by itself; returns (status, stdout, stderr)."""
    proc = subprocess.run([argv0 or str(binary)] + list(flags), executable=str(binary), env=env,
                          stdin=subprocess.DEVNULL, capture_output=True, timeout=timeout,
                          cwd=cwd)
    return proc.returncode, proc.stdout, proc.stderr


# ---------------------------------------------------------------------------------------------
# Processes of the detached daemon.

def find_daemon_pids(binary, home):
    """Pids of running processes of `binary` whose environment has HOME=`home`."""
    # Compared as files, not as path names: the name that /proc shows for a process in another
    # mount namespace is not the one seen here when the tests run inside a chroot.
    want = os.stat(binary)
    want_env = b"HOME=" + str(home).encode()
    pids = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            exe = os.stat(f"/proc/{entry}/exe")
            if (exe.st_dev, exe.st_ino) != (want.st_dev, want.st_ino):
                continue
            with open(f"/proc/{entry}/environ", "rb") as f:
                env = f.read().split(b"\0")
        except OSError:
            continue
        if want_env in env and proc_state(int(entry)) not in ("Z", "X", None):
            pids.append(int(entry))
    return pids


def proc_stat(pid):
    """Fields of /proc/<pid>/stat after the command name: state, ppid, pgrp, session, ..."""
    try:
        with open(f"/proc/{pid}/stat", "rb") as f:
            text = f.read()
    except OSError:
        return None
    return text[text.rindex(b")") + 2:].decode().split()


def proc_state(pid):
    fields = proc_stat(pid)
    return fields[0] if fields else None


def proc_status_field(pid, name):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(name + ":"):
                return line.split(":", 1)[1].strip()
    return None


def become_subreaper():
    """Orphaned descendants are re-parented to this process, so a detached daemon's exit
    status can be collected with waitpid."""
    import ctypes
    libc = ctypes.CDLL(None, use_errno=True)
    pr_set_child_subreaper = 36
    if libc.prctl(pr_set_child_subreaper, 1, 0, 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "prctl(PR_SET_CHILD_SUBREAPER)")


def reap_zombie_children(comm):
    """Collects exited children named `comm` (intermediate processes of a detach)."""
    me = str(os.getpid())
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        fields = proc_stat(int(entry))
        if not fields or fields[0] != "Z" or fields[1] != me:
            continue
        try:
            with open(f"/proc/{entry}/comm") as f:
                if f.read().strip() != comm:
                    continue
        except OSError:
            continue
        try:
            os.waitpid(int(entry), os.WNOHANG)
        except ChildProcessError:
            pass


# ---------------------------------------------------------------------------------------------
# A client of another user.

_PEER_CODE = r"""
import json, os, socket, struct, sys
path, payload, timeout = sys.argv[1], bytes.fromhex(sys.argv[2]), float(sys.argv[3])
out = {"uid": os.geteuid(), "raw": "", "error": None}
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.settimeout(timeout)
try:
    s.connect(path)
    out["connected"] = True
    try:
        s.sendall(struct.pack(">I", len(payload)) + payload)
    except (BrokenPipeError, ConnectionResetError) as e:
        out["error"] = type(e).__name__
    buf = b""
    while True:
        try:
            d = s.recv(65536)
        except ConnectionResetError as e:
            out["error"] = type(e).__name__
            break
        if not d:
            break
        buf += d
    out["raw"] = buf.hex()
except socket.timeout:
    out["error"] = "timeout"
except OSError as e:
    out["error"] = repr(e)
print(json.dumps(out))
"""


def exchange_as_user(socket_path, payload, user="nobody", group=None, timeout=15.0):
    """Sends one framed request from a child process running as `user`. Returns a dict with
    "uid", "connected", "raw" (bytes received up to EOF) and "error" (None, or the name of a
    broken-pipe / reset / time-out condition)."""
    import json
    import pwd
    if group is None:  # the user's own group: root's group could not search a 0701 HOME
        group = pwd.getpwnam(user).pw_gid if isinstance(user, str) else user
    data = client.payload_bytes(payload)
    proc = subprocess.run([sys.executable, "-I", "-c", _PEER_CODE, str(socket_path), data.hex(),
                           str(timeout)], user=user, group=group, extra_groups=[], cwd="/",
                          capture_output=True, timeout=timeout + 15,
                          env={"PATH": "/usr/bin:/bin", "LANG": "C", "HOME": "/"})
    assert proc.returncode == 0, proc.stderr.decode()
    result = json.loads(proc.stdout)
    result["raw"] = bytes.fromhex(result["raw"])
    return result
