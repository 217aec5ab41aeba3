#!/usr/bin/env python3
"""Asks the duvuzo daemon one question and prints the answer.

Usage: python3 ask.py PROVIDER QUESTION...
The provider's API key, if it needs one, is read from the environment variable DUVUZO_KEY.
Standard library only: one request and one reply, each a 4-byte big-endian length + JSON.
"""
import json
import os
import socket
import struct
import sys


def call(request, path=None):
    """Sends `request` (a dict) and returns the reply payload (bytes), or None when the
    daemon closed the connection without a reply."""
    path = path or os.path.join(os.environ["HOME"], ".zarnu.sock")
    data = json.dumps(request).encode()
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.connect(path)
        s.sendall(struct.pack(">I", len(data)) + data)
        received = b""
        while chunk := s.recv(65536):
            received += chunk
    if len(received) < 4 or len(received) != 4 + struct.unpack(">I", received[:4])[0]:
        return None
    return received[4:]


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    request = {"provider": sys.argv[1],
               "messages": [{"role": "user", "content": " ".join(sys.argv[2:])}]}
    if os.environ.get("DUVUZO_KEY"):
        request["token"] = os.environ["DUVUZO_KEY"]
    payload = call(request)
    if payload is None:
        sys.exit("no reply (unknown provider?)")
    try:
        reply = json.loads(payload)
    except ValueError:  # the own service's answer is passed on as it came
        reply = None
    if isinstance(reply, dict) and reply.get("error") is not None:
        sys.exit(reply["error"])
    if isinstance(reply, dict) and "content" in reply:
        print(reply["content"])
    else:
        print(payload.decode())


if __name__ == "__main__":
    main()
