#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets (fuzz/corpus/<target>/) from the requests and
provider bodies that the unit and end-to-end tests use. Run it again after changing them."""

import hashlib
import json
import struct
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests" / "e2e"))
from harness import mock, providers  # noqa: E402

MESSAGES = [{"role": "system", "content": "Be brief."}, {"role": "user", "content": "a"},
            {"role": "assistant", "content": "b"}, {"content": "no role"}]
REQUESTS = [
    {"token": "sk-1", "model": "zai-glm-4.6", "messages": MESSAGES},
    {"provider": "openai", "token": "sk-1", "model": "", "messages": MESSAGES, "stream": False},
    {"provider": "anthropic", "token": "k", "messages": MESSAGES, "max_tokens": 1000,
     "system": "s/t"},
    {"provider": "ollama", "messages": None, "temperature": 0.5},
    {"provider": "gemini", "messages": "hi", "model": 7},
    {"command": None, "token": "sk-1", "args": [1, 2.5, True]},
    {"provider": "x", "command": False, "list_models": True},
    {"list_models": "no"},
    {"provider": "mlx", "list_models": 0, "messages": []},
    {"provider": "Anthropic"},
    {"provider": ["anthropic"], "token": ""},
]
# HTTP door requests, each after the two bytes that place the fuzz target's cuts.
HTTP_CHAT = json.dumps({"model": "openai/gpt-4o", "messages": MESSAGES, "stream": True,
                        "stream_options": {"include_usage": True}}, separators=(",", ":"))
HTTP_ANTHROPIC = json.dumps({"model": "anthropic", "max_completion_tokens": 100, "stop": ["x"],
                             "messages": MESSAGES + [{"role": "user", "content": [
                                 {"type": "text", "text": "t"}, {"type": "image_url"}]}]},
                            separators=(",", ":"))
HTTP_MESSAGES = json.dumps({"model": "ollama/qwen", "max_tokens": 50, "stream": True,
                            "system": [{"type": "text", "text": "s"}],
                            "messages": [{"role": "user", "content": "a"}, {
                                "role": "assistant", "content": [{"type": "tool_use", "id": "t",
                                                                  "name": "f", "input": {}}]}, {
                                "role": "user", "content": [{"type": "tool_result",
                                                             "tool_use_id": "t", "content": "r"}]}],
                            "tools": [{"name": "f", "input_schema": {"type": "object"}}]},
                           separators=(",", ":"))
HTTP_ANSWER = json.dumps({"id": "msg_1", "type": "message", "model": "m", "content": [
    {"type": "text", "text": "a"}], "stop_reason": "max_tokens",
    "usage": {"input_tokens": 1, "output_tokens": 2}}, separators=(",", ":"))


def http_request(method, target, headers=(), body=None, chunks=None):
    text = f"{method} {target} HTTP/1.1\r\nHost: localhost\r\n"
    text += "".join(f"{h}\r\n" for h in headers)
    if chunks is not None:
        text += "Transfer-Encoding: chunked\r\n\r\n"
        text += "".join(f"{len(c):x}\r\n{c}\r\n" for c in chunks) + "0\r\n\r\n"
    elif body is not None:
        text += f"Content-Length: {len(body.encode())}\r\n\r\n{body}"
    else:
        text += "\r\n"
    return text.encode()


HTTP_REQUESTS = [
    (b"\x40\x80", http_request("POST", "/v1/chat/completions",
                                ["Authorization: Bearer sk-1", "X-Duvuzo-Timeout: 2.5"],
                                HTTP_CHAT)),
    (b"\x10\x10", http_request("POST", "/v1/chat/completions", ["Expect: 100-continue"],
                                HTTP_ANTHROPIC)),
    (b"\x80\x40", http_request("POST", "/v1/chat/completions", [],
                                chunks=[HTTP_CHAT[:20], HTTP_CHAT[20:]])),
    (b"\x00\xff", http_request("POST", "/v1/chat/completions", [], HTTP_ANSWER)),
    (b"\x20\x20", http_request("POST", "/v1/chat/completions", [],
                                '{"type":"error","error":{"type":"x","message":"m"}}')),
    (b"\x30\x30", http_request("GET", "/v1/models?provider=ollama",
                                ["authorization: bearer k "])),
    (b"\x30\x30", http_request("GET", "/v1/models")),
    (b"\x01\x01", http_request("DELETE", "/v1/chat/completions")),
    (b"\x02\x02", http_request("POST", "/v1/chat/completions", ["Content-Length: 99999999"])),
    (b"\x05\x05", b"GET http://localhost/v1/models?provider=x#f HTTP/1.1\r\n\r\n"),
    (b"\x05\x05", b"BREW /pot HTTP/1.1\r\n\r\n"),
    (b"\x06\x40", b"get /v1/models HTTP/1.1\r\n\r\n"),
    (b"\x08\x08", b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"),
    (b"\x05\x05", b"OPTIONS * HTTP/1.1\r\n\r\n"),
    (b"\x30\x30", http_request("GET", "/v1/models/groq%2Fm-1?provider=gr%6Fq",
                                ["X-Duvuzo-Timeout:"])),
    # What the TCP listener and the pass-through to a provider's API look at: Origin, a
    # second Host, hop-by-hop headers, the tools' own headers and their keys.
    (b"\x40\x40", http_request("POST", "/anthropic/v1/messages?beta=true",
                                ["x-api-key: placeholder", "anthropic-version: 2023-06-01",
                                 "anthropic-beta: a,b", "Connection: keep-alive, X-Hop",
                                 "X-Hop: 1", "Origin: http://localhost:3000", "X-Empty:"],
                                HTTP_ANSWER)),
    (b"\x20\x60", http_request("GET", "/openai/v1/models",
                                ["Host: evil.example:8080", "Origin: null",
                                 "Authorization: Bearer unused", "Proxy-Authorization: x"])),
    (b"\x40\x40", http_request("POST", "/v1/messages?beta=true",
                                ["x-api-key: sk-1", "anthropic-version: 2023-06-01",
                                 "anthropic-beta: a,b"],
                                '{"model":"anthropic/c","max_tokens":5,"messages":[]}')),
    (b"\x20\x60", http_request("POST", "/v1/messages", ["Authorization: Bearer t"],
                                HTTP_MESSAGES)),
    (b"\x10\x10", http_request("POST", "/v1/messages/count_tokens", [],
                                '{"model":"groq","messages":[]}')),
]

# Routes to the providers' own APIs, each after the byte that names the method (0 GET, 1 POST,
# 2 DELETE, 3 PUT).
API_ROUTES = [b"\x01/groq/v1/embeddings", b"\x01/anthropic/v1/messages?beta=true",
              b"\x00/together/v1/models/meta-llama%2FLlama-3", b"\x02/openai/v1/responses/r_1",
              b"\x03/openai/v1/responses/r_1", b"\x01/openai/v1/chat%2Fcompletions",
              b"\x00/openai/v1/models/..%2Ffiles", b"\x01/openai/v1/%2e%2E/files",
              b"\x01/zarnu/v1/chat/completions", b"\x00/openai//v1/models?a b"]

RAW_REQUESTS = [b'{"token":"t"} trailing', b'{"messages":[{"role":"user"', b"null", b"[1,2]",
                b'"text"', b'{"a":"\\u0000\\/"}']


def frame(body):
    return struct.pack(">I", len(body)) + body


def pieces(data, sizes):
    """Step encoding of fuzz_frame_reader: a byte k sends the next k + 1 bytes."""
    out, i, s = b"", 0, 0
    while i < len(data):
        n = min(sizes[s % len(sizes)], len(data) - i, 256)
        out += bytes([n - 1]) + data[i:i + n]
        i += n
        s += 1
    return out


def write(target, items):
    d = HERE / "corpus" / target
    d.mkdir(parents=True, exist_ok=True)
    for item in items:
        (d / hashlib.sha1(item).hexdigest()[:16]).write_bytes(item)


def sse(events, eol="\n"):
    """A text/event-stream of (event name or None, data as text or as a JSON value)."""
    out = ""
    for name, data in events:
        if name:
            out += f"event: {name}{eol}"
        out += f"data: {data if isinstance(data, str) else json.dumps(data)}{eol}{eol}"
    return out.encode()


def text_delta(text):
    return ("content_block_delta", {"type": "content_block_delta", "index": 0,
                                    "delta": {"type": "text_delta", "text": text}})


def openai_chunk(choices, **more):
    return (None, {"id": "chatcmpl-mock", "object": "chat.completion.chunk", "choices": choices,
                   **more})


def sse_seeds():
    """fuzz_sse_stream: a first byte (bit 0: include_usage; the rest: the longest piece), then a
    stream as the providers send it."""
    start = [("message_start", {"type": "message_start", "message": {
                 "id": "msg_1", "type": "message", "role": "assistant", "content": [],
                 "model": "mock-model", "usage": {"input_tokens": 13, "output_tokens": 1}}}),
             ("content_block_start", {"type": "content_block_start", "index": 0,
                                      "content_block": {"type": "text", "text": ""}}),
             ("ping", {"type": "ping"}), text_delta("Hello"), text_delta(" from\n\"anthropic\"")]
    end = [("content_block_stop", {"type": "content_block_stop", "index": 0}),
           ("message_delta", {"type": "message_delta", "delta": {"stop_reason": "end_turn"},
                              "usage": {"output_tokens": 5}}),
           ("message_stop", {"type": "message_stop"})]
    error = ("error", {"type": "error", "error": {"type": "overloaded_error",
                                                  "message": "Overloaded"}})
    openai = [openai_chunk([{"index": 0, "delta": {"role": "assistant", "content": ""}}]),
              openai_chunk([{"index": 0, "delta": {"content": "Hello from openai"}}]),
              openai_chunk([{"index": 0, "delta": {}, "finish_reason": "stop"}]),
              openai_chunk([], usage={"prompt_tokens": 11, "completion_tokens": 7}),
              (None, "[DONE]")]
    tool = [("content_block_start", {"type": "content_block_start", "index": 1,
                                     "content_block": {"type": "tool_use", "id": "toolu_1",
                                                       "name": "get", "input": {}}}),
            ("content_block_delta", {"type": "content_block_delta", "index": 1, "delta": {
                "type": "input_json_delta", "partial_json": "{\"city\": "}}),
            ("content_block_delta", {"type": "content_block_delta", "index": 1, "delta": {
                "type": "input_json_delta", "partial_json": "\"Paris\"}"}}),
            ("content_block_stop", {"type": "content_block_stop", "index": 1}),
            ("message_delta", {"type": "message_delta", "delta": {"stop_reason": "tool_use"},
                               "usage": {"output_tokens": 5, "cache_read_input_tokens": 3}}),
            ("message_stop", {"type": "message_stop"})]
    return [bytes([1]) + sse(start + end[:1] + tool), bytes([4]) + sse(start[:1] + tool),
            bytes([1]) + sse(start + end), bytes([6]) + sse(start + end, "\r\n"),
            bytes([255]) + sse(start + [error] + end), bytes([9]) + sse(start, "\r"),
            bytes([0]) + sse(openai), bytes([5]) + sse(openai[:2] + [(None, "{bad")], "\r\n"),
            bytes([3]) + b": comment\nevent: x\n\ndata\ndata: {}\r\rid: 1\n\n"]


# Text for the terminal escaping, each after the byte that sets the longest piece: terminal
# control sequences, C1 controls, characters of 2 to 4 bytes and bytes that start none.
TERMINAL_TEXTS = [
    bytes([0]) + "\x1b]0;title\x07 \x1b]52;c;aGk=\x07 \x1b[8mhidden\x1b[0m\r\n\t".encode(),
    bytes([1]) + "\u009b2J \u0085 \u00a0 é ě € 𝄞".encode(),
    bytes([2]) + b"\x9b\xa9\xff \xc0\x9b \xe0\x82\x9b \xed\xa0\x80 \xf4\x90\x80\x80 a\xe2\x82",
    bytes([255]) + b"plain \\x1b text\n" * 20,
]


def messages_stream_seeds():
    """fuzz_messages_stream: a first byte (the longest piece), then an OpenAI chunk stream."""
    def call(members):
        return openai_chunk([{"index": 0, "delta": {"tool_calls": members}}])
    done = (None, "[DONE]")
    usage = openai_chunk([], usage={"prompt_tokens": 30, "completion_tokens": 7,
                                    "prompt_tokens_details": {"cached_tokens": 10}})
    text = [openai_chunk([{"index": 0, "delta": {"role": "assistant", "content": "Let me"}}]),
            openai_chunk([{"index": 0, "delta": {"content": " look."}}])]
    tools = [call([{"index": 0, "id": "c1", "type": "function",
                    "function": {"arguments": "{\"a\""}}]),
             call([{"index": 0, "function": {"name": "f", "arguments": ":1}"}},
                   {"index": 1, "id": "c2", "function": {"name": "g", "arguments": None}}]),
             call([{"function": {"arguments": "{}"}}]),
             openai_chunk([{"index": 0, "delta": {}, "finish_reason": "tool_calls"}])]
    error = (None, {"error": {"message": "overloaded"}})
    return [bytes([0]) + sse(text + tools + [usage, done]), bytes([7]) + sse(tools + [done]),
            bytes([1]) + sse(text + [usage, done], "\r\n"), bytes([2]) + sse(text + [error]),
            bytes([5]) + sse(text[:1]), bytes([3]) + sse([(None, "{bad"), done])]


def answer_usage_seeds():
    """fuzz_answer_usage: a first byte (bits 0-2: the API, 0 chat, 1 completions, 2 responses,
    3 embeddings, 4 messages; the rest: the longest piece), then an answer's stream or body."""
    def head(kind, longest):
        return bytes([kind | (longest - 1) << 3])
    chat = [openai_chunk([{"index": 0, "delta": {"content": "Hel"}}], usage=None),
            openai_chunk([{"index": 0, "delta": {"content": "lo \u00e9"}}]),
            openai_chunk([], usage={"prompt_tokens": 11, "completion_tokens": 7}), (None, "[DONE]")]
    completions = [(None, {"choices": [{"text": "Once"}],
                           "usage": {"prompt_tokens": 3, "completion_tokens": 2}})]
    responses = [("response.created", {"type": "response.created", "response": {"usage": None}}),
                 ("response.output_text.delta", {"type": "response.output_text.delta",
                                                 "delta": "a"}),
                 (None, {"type": "response.output_text.delta", "delta": "b"}),
                 ("response.completed", {"type": "response.completed", "response": {
                     "usage": {"input_tokens": 5, "output_tokens": 7}}})]
    messages = [("message_start", {"type": "message_start", "message": {"usage": {
                    "input_tokens": 13, "cache_read_input_tokens": 4, "output_tokens": 1}}}),
                text_delta("Hello"),
                ("message_delta", {"type": "message_delta", "usage": {"output_tokens": 5}}),
                ("message_delta", {"type": "message_delta", "usage": {"output_tokens": 9}}),
                ("message_stop", {"type": "message_stop"})]
    whole = [(0, {"choices": [{"message": {"content": "Hi"}}],
                  "usage": {"prompt_tokens": 12, "completion_tokens": 3}}),
             (3, {"data": [{"embedding": [0.1]}], "usage": {"prompt_tokens": 8}}),
             (2, {"output": [{"type": "message", "content": [{"type": "output_text",
                                                              "text": "ab"}]}],
                  "usage": {"input_tokens": 5, "output_tokens": 9}}),
             (4, {"system": [{"type": "text", "text": "S"}], "messages": [
                 {"role": "user", "content": "hi"}]}),
             (2, {"instructions": "I", "input": [{"role": "user", "content": [
                 {"type": "input_text", "text": "a"}]}]})]
    return [head(0, 1) + sse(chat), head(0, 7) + sse(chat, "\r\n"), head(1, 3) + sse(completions),
            head(2, 5) + sse(responses), head(4, 2) + sse(messages),
            head(4, 32) + sse(messages[:1] + [(None, "{bad")], "\r")] + \
        [head(k, 1) + json.dumps(body).encode() for k, body in whole]


def netdiag_seeds():
    """fuzz_netdiag_answer: a first byte (bit 0: dump; bits 1-2: the sequence; bits 3-4: the
    TCP client of the same-user check: 0 IPv4, 1 IPv6, 2 IPv4 on a dual-stack socket), then a
    netlink datagram as the kernel answers SOCK_DIAG_BY_FAMILY (20 is SOCK_DIAG_BY_FAMILY, 3
    NLMSG_DONE, 2 NLMSG_ERROR), or a login.defs text."""
    def msg(kind, seq, payload):
        m = struct.pack("=IHHII", 16 + len(payload), kind, 0, seq, 0) + payload
        return m + b"\0" * (-len(m) % 4)

    def sock(family, state, sport, dport, src, dst, uid, inode):
        return struct.pack("=BBBB", family, state, 0, 0) + struct.pack(">HH", sport, dport) + \
            src.ljust(16, b"\0") + dst.ljust(16, b"\0") + struct.pack("=IIIIIIII", 0, 0, 0, 0,
                                                                       0, 0, uid, inode)
    lo4, lo6 = bytes([127, 0, 0, 1]), bytes(15) + b"\1"
    mapped = bytes(10) + b"\xff\xff" + lo4
    est = sock(2, 1, 8080, 40000, lo4, lo4, 65534, 1234)
    listen6 = sock(10, 10, 8080, 0, bytes(16), bytes(16), 0, 99)
    return [bytes([2]) + msg(20, 1, est), bytes([3]) + msg(20, 1, listen6) + msg(3, 1, bytes(4)),
            bytes([2]) + msg(2, 1, struct.pack("=i", -2) + bytes(16)),
            bytes([4]) + msg(20, 1, est) + msg(20, 2, est),
            bytes([0]) + b"# login.defs\nUID_MIN\t\t\t 1000\nUID_MAX 60000\n"] + [
        # The same-user check (uid 1000): its client's socket, as IPv4, IPv6 and IPv4-mapped,
        # and the same connection in TIME_WAIT.
        bytes([2]) + msg(20, 1, sock(2, 1, 40000, 8080, lo4, lo4, 1000, 7)),
        bytes([2 | 1 << 3]) + msg(20, 1, sock(10, 1, 40000, 8080, lo6, lo6, 1000, 7)),
        bytes([2 | 2 << 3]) + msg(20, 1, sock(10, 1, 40000, 8080, mapped, mapped, 1000, 7)),
        bytes([2]) + msg(20, 1, sock(2, 6, 40000, 8080, lo4, lo4, 0, 0))]


def main():
    bodies = [json.dumps(r, separators=(",", ":")).encode() for r in REQUESTS] + RAW_REQUESTS
    write("request_plan", bodies)

    frames = [pieces(frame(b), [256]) for b in bodies[:4] + [b'{"list_models":true}']]
    frames += [pieces(frame(bodies[0]), [1]), pieces(frame(bodies[2]), [3, 7])]
    frames += [pieces(frame(b"{}")[:3], [1]) + b"\xff", pieces(struct.pack(">I", 0), [4]),
               pieces(struct.pack(">I", 0xA00001) + b"{}", [6]),
               pieces(frame(bodies[1])[:20], [20]) + b"\xff"]
    write("frame_reader", frames)

    names = [p.name for p in providers.PROVIDERS]
    resp = []
    for p in providers.PROVIDERS:
        row = bytes([names.index(p.name)])
        text = mock.default_answer(p.name)
        if p.family == "anthropic":
            chat = mock.anthropic_chat_body(text)
        elif p.family == "ollama":
            chat = mock.ollama_chat_body(text)
        else:
            chat = mock.openai_chat_body(text)
        resp.append(row + mock.json_bytes(chat))
        ids = mock.default_model_ids(p.name)
        models = mock.ollama_models_body(ids) if p.family == "ollama" else mock.data_models_body(ids)
        resp.append(row + mock.json_bytes(models))
    resp += [bytes([6]) + b'{"error":{"message":"bad key","type":"auth"}}',
             bytes([4]) + b'{"content":[{"type":"thinking"},{"text":"x"}]}',
             bytes([6]) + b'{"choices":[{"message":{"content":[{"type":"text"}]}}]}',
             bytes([6]) + b"<html><body>502 Bad Gateway</body></html>",
             bytes([11]) + b'{"usage":{"prompt_tokens":1,"completion_tokens":2}}']
    write("provider_response", resp)

    prompts = [json.dumps(m).encode() for m in (
        MESSAGES, [], [{"content": "a"}, 5, {"content": "b"}],
        [{"content": "a"}, {"content": [{"type": "text", "text": "x"}]}], "hi",
        [{"content": "visible\u0000hidden"}, {"content": [{"type": "text", "text": "p"},
                                                          {"type": "image_url"}]}])]
    # Bytes that are not UTF-8 inside a content, as a client may send them.
    prompts += [b'[{"content":"a\xffb \xed\xa0\x80 \xc3"},{"content":"caf\xc3\xa9"}]']
    write("join_prompt", prompts)
    write("sse_stream", sse_seeds())
    write("messages_stream", messages_stream_seeds())
    write("netdiag_answer", netdiag_seeds())
    write("answer_usage", answer_usage_seeds())
    write("api_route", API_ROUTES)

    write("http_request", [cuts + request for cuts, request in HTTP_REQUESTS])
    write("terminal_text", TERMINAL_TEXTS)


if __name__ == "__main__":
    main()
