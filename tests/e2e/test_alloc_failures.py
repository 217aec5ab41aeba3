"""Allocation-failure torture: for one request of each kind, allocation number N of that
request's exchange fails in the daemon, for every N from 1 until the exchange no longer makes
N allocations. After each N the daemon must still run, must have answered that client
correctly, with end of file alone, or (for a request with a transfer) with an "error" reply,
and must serve the next request of the same kind correctly. At shutdown nothing allocated in
any of these exchanges may still be live.

The failures come from the preload library built from tests/alloc/ (see failalloc.cc for its
control files). One daemon serves every N of a kind: the test re-arms the library through its
control file before each armed request, and the request after it runs unarmed. The daemon runs
with -d and -g, so the debug and audit paths are exercised as well.

Plain build only: the sanitizers replace malloc themselves, so the library cannot be used
with them."""

import json
import os
import re
import socket
import subprocess
import time
from dataclasses import dataclass
from typing import Callable, Optional

import pytest

from harness import client, mock as mockmod

pytestmark = [pytest.mark.transfer, pytest.mark.slow]

SHIM_NAME = "libduvuzo_failalloc.so"
TOKEN = "sk-alloc-torture-7f3a"
MESSAGES = [{"role": "system", "content": "Be brief."}, {"role": "user", "content": "Hello"},
            {"role": "assistant", "content": "Hi."}, {"role": "user", "content": "Once more"}]
# N is raised until the exchange makes fewer allocations; this only stops a runaway loop.
MAX_POINTS = 20000
# A normal exchange takes milliseconds; one that has not ended by then never will.
ARMED_TIMEOUT = 2.0
REPLY_TIMEOUT = 20.0
MAX_PROBLEMS = 5

FAILURE_REPLY = re.compile(rb'\{ "error": "Provider error: .*" \}', re.S)
REFUSED_REPLY = re.compile(
    rb'\{ "error": "Provider error: Failed to connect to localhost port 8080 after \d+ ms: '
    rb'Could not connect to server" \}')


def exact(payload):
    return lambda got: got == payload


@dataclass
class Kind:
    name: str
    request: dict
    correct: Callable[[bytes], bool]
    transfer: bool = True
    chat: bool = False
    setup: Optional[Callable] = None


KINDS = [
    Kind("openai-chat", {"provider": "openai", "token": TOKEN, "model": "gpt-x",
                         "messages": MESSAGES, "temperature": 0.2},
         exact(b'{"content":"Hello from openai"}'), chat=True),
    Kind("anthropic-chat", {"provider": "anthropic", "token": TOKEN, "messages": MESSAGES,
                            "system": "Be brief.", "max_tokens": 100},
         exact(b'{"content":"Hello from anthropic"}'), chat=True),
    Kind("own-chat", {"token": TOKEN, "model": "zai-glm-4.6", "messages": MESSAGES},
         exact(mockmod.json_bytes(mockmod.openai_chat_body("Hello from zarnu"))), chat=True),
    Kind("command", {"command": "status", "token": TOKEN, "args": {"verbose": True}},
         exact(mockmod.json_bytes(mockmod.DEFAULT_COMMAND_BODY))),
    Kind("model-list", {"provider": "openai", "token": TOKEN, "list_models": True},
         exact(b'{"models":["openai-model-a","openai\\/model-b"]}')),
    Kind("built-in-list", {"list_models": True, "token": TOKEN},
         exact(b'{"models":["zai-glm-4.6"]}'), transfer=False),
    Kind("failed-transfer", {"provider": "mlx", "messages": MESSAGES},
         lambda got: REFUSED_REPLY.fullmatch(got) is not None, chat=True,
         setup=lambda mock: mock.stop_port(8080)),
]


def talk(path, payload, timeout):
    """Sends one framed request; returns every byte received up to end of file. A reset or
    a refused write counts as end of file: the daemon may close before reading the request."""
    with client.connect(path, timeout) as s:
        received = b""
        try:
            s.sendall(client.frame(payload))
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                received += chunk
        except (BrokenPipeError, ConnectionResetError):
            pass
        return received


def frame_payload(raw):
    """The payload of exactly one frame, or None when `raw` is not one whole frame."""
    try:
        return client.Exchange(raw).payload
    except AssertionError:
        return None


class Shim:
    """The preload library's control, result and report files."""

    def __init__(self, directory):
        self.control = directory / "control"
        self.result = directory / "result"
        self.inject = directory / "result.inject"
        self.report = directory / "report"
        self.gen = 0

    def env(self, library):
        env = {"LD_PRELOAD": library, "DUVUZO_FAILALLOC_CONTROL": self.control,
               "DUVUZO_FAILALLOC_RESULT": self.result, "DUVUZO_FAILALLOC_REPORT": self.report}
        # DUVUZO_FAILALLOC_JSONC=fail lets allocations inside json-c fail as well.
        if os.environ.get("DUVUZO_FAILALLOC_JSONC"):
            env["DUVUZO_FAILALLOC_JSONC"] = os.environ["DUVUZO_FAILALLOC_JSONC"]
        return env

    def arm(self, n):
        self.gen += 1
        self.control.write_text(f"{self.gen} {n}\n")

    def outcome(self, timeout=5.0):
        """(count, injected, exempt) of the last armed exchange."""
        deadline = time.monotonic() + timeout
        while True:
            try:
                fields = self.result.read_text().split()
            except FileNotFoundError:
                fields = []
            if fields and int(fields[0]) == self.gen:
                return int(fields[1]), fields[2] == "1", "exempt" in fields[3:]
            if time.monotonic() > deadline:
                raise AssertionError(f"no result for armed exchange {self.gen}")
            time.sleep(0.005)

    def injection_stack(self):
        """MODULE+OFFSET frames of the last failed allocation, innermost first."""
        try:
            lines = self.inject.read_text().splitlines()
        except FileNotFoundError:
            return []
        if not lines or int(lines[0].split()[0]) != self.gen:
            return []
        return lines[1:]

    def injection_site(self):
        """The call stack of the last failed allocation, with source lines where known."""
        stack = self.injection_stack()
        if not stack:
            return "(no injection recorded)"
        return "\n".join(symbolize(line) for line in stack[:12])


def symbolize(text):
    """`text` with its last word, a MODULE+OFFSET, followed by function and source line."""
    frame = text.rsplit(" ", 1)[-1]
    module, _, offset = frame.rpartition("+")
    if not module.startswith("/"):
        return text
    try:
        out = subprocess.run(["addr2line", "-f", "-C", "-i", "-e", module, offset],
                             capture_output=True, text=True, timeout=10).stdout.split("\n")
    except (OSError, subprocess.TimeoutExpired):
        return frame
    named = " / ".join(f"{fn} {loc}" for fn, loc in zip(out[0::2], out[1::2]) if fn != "??")
    return f"{text}  {named}" if named else text


def audit_lines(text):
    """The audit lines of -g: one-line objects in spaced style (pretty dumps open with "{\\n")."""
    return [line for line in text.splitlines() if line.startswith('{ "')]


@pytest.fixture
def shim_library(duvuzo_bin, sanitized):
    if sanitized:
        pytest.skip("the sanitizers replace malloc: no allocation-failure library")
    path = os.environ.get("DUVUZO_FAILALLOC") or os.path.join(os.path.dirname(duvuzo_bin),
                                                              SHIM_NAME)
    if not os.path.exists(path):
        pytest.skip(f"{SHIM_NAME} not built beside the daemon")
    return path


@pytest.mark.time_limit(600)
@pytest.mark.parametrize("kind", KINDS, ids=[k.name for k in KINDS])
def test_every_allocation_failure_is_survived(kind, shim_library, start_daemon, mock,
                                              tmp_path, record_property):
    shim = Shim(tmp_path)
    d = start_daemon(flags=("-d", "-g"), extra_env=shim.env(shim_library))
    if kind.setup:
        kind.setup(mock)
    path = d.socket_path

    # Unarmed first: lazy start-up work (user lookup, first TLS connection, DNS cache) is done
    # before N is counted, and the reply that every later request must match is checked.
    for _ in range(2):
        got = frame_payload(talk(path, kind.request, REPLY_TIMEOUT))
        assert got is not None and kind.correct(got), f"unarmed {kind.name} reply: {got!r}"
    shim.arm(0)
    talk(path, kind.request, REPLY_TIMEOUT)
    path_length, _, _ = shim.outcome()

    problems = []
    # Outcomes of the failed points, and the points inside json-c (not failed).
    tally = {"correct reply": 0, "end of file": 0, "error reply": 0, "in json-c": 0}
    n = 0
    started = time.monotonic()
    while n < MAX_POINTS and len(problems) < MAX_PROBLEMS:
        n += 1
        for timeout in (ARMED_TIMEOUT, REPLY_TIMEOUT):
            shim.arm(n)
            try:
                raw = talk(path, kind.request, timeout)
            except socket.timeout:
                raw = None
            if not d.running():
                break
            _, hit, skipped = shim.outcome()
            # A slow machine gets a second, patient try before a stall counts.
            if raw is not None:
                break
        if not d.running():
            problems.append(f"N={n}: the daemon died (status {d.proc.poll()})\n"
                            f"{shim.injection_site()}")
            break
        if not hit and not skipped:
            break  # the exchange made fewer than N allocations: every point was exercised
        payload = frame_payload(raw) if raw is not None else None
        if skipped:
            # Counted inside json-c but not failed: the exchange must be the normal one.
            tally["in json-c"] += 1
            if payload is None or not kind.correct(payload):
                problems.append(f"N={n}: nothing failed, yet the reply was {raw!r}")
        elif raw is None:
            problems.append(f"N={n}: no reply and no end of file within {REPLY_TIMEOUT} s"
                            f"\n{shim.injection_site()}")
        elif raw == b"":
            tally["end of file"] += 1
        elif payload is not None and kind.correct(payload):
            tally["correct reply"] += 1
        elif payload is not None and kind.transfer and FAILURE_REPLY.fullmatch(payload):
            tally["error reply"] += 1
        else:
            problems.append(f"N={n}: wrong reply {raw[:300]!r}\n{shim.injection_site()}")
        got = frame_payload(talk(path, kind.request, REPLY_TIMEOUT))
        if got is None or not kind.correct(got):
            problems.append(f"N={n}: the next request got {got!r}\n{shim.injection_site()}")

    points = n - 1
    record_property("allocation_points", points)
    inside = tally.pop("in json-c")
    print(f"\n{kind.name}: {points} allocation points (unarmed exchange {path_length}) in "
          f"{time.monotonic() - started:.0f} s; {inside} inside json-c, not failed; "
          f"{points - inside} failed: " + ", ".join(f"{k} {v}" for k, v in tally.items()))
    assert not problems, f"{kind.name}:\n" + "\n\n".join(problems)
    assert n < MAX_POINTS, f"{kind.name}: still reaching N={n}"

    lines = audit_lines(d.stderr_text)
    for line in lines:
        json.loads(line)
    requests = 2 * n + 2
    if kind.chat:
        assert len(lines) <= requests, f"{len(lines)} audit lines for {requests} requests"
    else:
        assert lines == [], f"audit lines for a {kind.name} request: {lines[:3]}"

    d.stop()
    report = shim.report.read_text().splitlines()
    # The dynamic loader's blocks belong to a library loaded once for the process's life:
    # the first exception (a failing operator new) loads the unwinder's libgcc_s.
    leaks = [line for line in report if line.startswith("live ") and "/ld-linux" not in line]
    assert report and report[-1].startswith("total "), f"incomplete report: {report[-3:]}"
    assert not leaks, (f"{kind.name}: {len(leaks)} allocations of armed exchanges still live "
                       "at exit (live GEN SIZE CALLER):\n" +
                       "\n".join(symbolize(line) for line in leaks[:20]))
