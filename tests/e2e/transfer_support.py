"""Helpers shared by the transfer tests: the failure reply's shape, files replaced for one test
inside the private mount namespace, and the request headers that the daemon itself adds."""

import contextlib
import json
import os
import re
import subprocess
import tempfile

FAILURE_PREFIX = b'{ "error": "Provider error: '
FAILURE_SUFFIX = b'" }'
CURL_ERR_RE = re.compile(rb"(?m)^\[ERR\] Curl: (.*)\n")

# Request headers that libcurl writes by itself; every other header comes from the daemon.
LIBCURL_HEADERS = {"host", "accept", "accept-encoding", "content-length", "connection",
                   "upgrade", "http2-settings"}
CONTENT_TYPE = ("Content-Type", "application/json")


def failure_text(payload):
    """The transfer library's text in a failure reply: `{ "error": "Provider error: %s" }`,
    json-c's spaced style with exactly one member. Fails the test for any other payload."""
    assert payload is not None, "expected the failure reply, got end of file alone"
    assert payload.startswith(FAILURE_PREFIX) and payload.endswith(FAILURE_SUFFIX), payload
    value = json.loads(payload)
    assert list(value) == ["error"], payload
    text = value["error"][len("Provider error: "):]
    assert text, "the library's error text is empty"
    return text


def curl_errors(daemon, start=0):
    """Texts of the daemon's "[ERR] Curl: " debug lines after `start`, once there is one
    (standard error is collected by another thread, so it may lag behind a reply)."""
    daemon.wait_for_stderr(CURL_ERR_RE, timeout=10, start=start)
    return [m.decode("utf-8", "replace") for m in CURL_ERR_RE.findall(daemon.stderr[start:])]


def daemon_headers(req):
    """(name, value) pairs of a recorded request that libcurl does not write by itself."""
    return [(k, v) for k, v in req.headers if k.lower() not in LIBCURL_HEADERS]


def auth_headers(provider_name, key):
    """The authentication lines the daemon sends for a non-empty key."""
    if provider_name == "anthropic":
        return [("x-api-key", key), ("anthropic-version", "2023-06-01")]
    return [("Authorization", f"Bearer {key}")]


@contextlib.contextmanager
def replaced_file(target, text):
    """Bind-mounts a file holding `text` over `target` for the duration of the block. The
    tests run in a private mount namespace, so nothing outside it sees the change."""
    fd, path = tempfile.mkstemp(prefix="dz-", dir="/tmp")
    try:
        with os.fdopen(fd, "w") as f:
            f.write(text)
        os.chmod(path, 0o644)
        subprocess.run(["mount", "--bind", path, target], check=True, timeout=10,
                       capture_output=True)
        try:
            yield
        finally:
            subprocess.run(["umount", target], check=True, timeout=10, capture_output=True)
    finally:
        os.unlink(path)


def hosts_text(drop=(), moved=None):
    """The current hosts file without the names in `drop`, and with the names in `moved`
    (name -> address) mapped to other addresses."""
    moved = moved or {}
    lines = []
    with open("/etc/hosts") as f:
        for line in f:
            fields = line.split()
            if len(fields) >= 2 and not fields[0].startswith("#"):
                names = [n for n in fields[1:] if n not in drop and n not in moved]
                if not names:
                    continue
                line = " ".join([fields[0]] + names) + "\n"
            lines.append(line)
    lines += [f"{addr} {name}\n" for name, addr in moved.items()]
    return "".join(lines)
