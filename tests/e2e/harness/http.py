"""HTTP clients of the daemon's HTTP door: Python's http.client over the UNIX socket, and the
curl command line (--unix-socket). Standard library only."""

import http.client
import json
import socket
import subprocess


class UnixHTTPConnection(http.client.HTTPConnection):
    """http.client's connection, reaching the daemon through its UNIX socket."""

    def __init__(self, path, timeout=30.0):
        super().__init__("localhost", timeout=timeout)
        self.unix_path = str(path)

    def connect(self):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(self.timeout)
        self.sock.connect(self.unix_path)


class Response:
    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers  # list of (name, value)
        self.body = body

    def header(self, name):
        for k, v in self.headers:
            if k.lower() == name.lower():
                return v
        return None

    def json(self):
        return json.loads(self.body)

    def __repr__(self):
        return f"Response({self.status}, {self.body[:300]!r})"


def request(path, method, url, body=None, headers=None, timeout=30.0):
    """One request through http.client; the whole response."""
    conn = UnixHTTPConnection(path, timeout)
    try:
        if isinstance(body, (dict, list)):
            body = json.dumps(body).encode()
        conn.request(method, url, body=body, headers=headers or {})
        r = conn.getresponse()
        return Response(r.status, r.getheaders(), r.read())
    finally:
        conn.close()


def chat(path, body, headers=None, timeout=30.0):
    hdrs = {"Content-Type": "application/json", **(headers or {})}
    return request(path, "POST", "/v1/chat/completions", body, hdrs, timeout)


def send_and_read(s, data):
    """Sends `data` on the connected socket `s` as it is and reads everything up to end of
    file (a reset ends it too)."""
    try:
        s.sendall(data)
    except (BrokenPipeError, ConnectionResetError):
        pass
    chunks = []
    while True:
        try:
            chunk = s.recv(65536)
        except ConnectionResetError:
            break
        if not chunk:
            break
        chunks.append(chunk)
    return b"".join(chunks)


def raw_exchange(path, data, timeout=30.0):
    """Sends `data` as it is and reads everything up to end of file."""
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(timeout)
        s.connect(str(path))
        return send_and_read(s, data)


def curl(path, url, *args, timeout=30):
    """curl --unix-socket PATH ... http://localhost/URL; the CompletedProcess (bytes)."""
    return subprocess.run(["curl", "-sS", "--unix-socket", str(path), *args,
                           f"http://localhost{url}"], capture_output=True, timeout=timeout)
