#!/usr/bin/env bash
# Benchmarks the daemon side by side with a direct libcurl client. Both talk to an nginx mock
# provider on loopback, inside private network and mount namespaces where every provider host
# name resolves to 127.0.0.1 and a throw-away CA signs the mock's certificate. Prints the
# results table (Markdown) and writes it, the raw figures and a latency plot to the output
# directory.
#
# Usage: bench/run.sh [--quick] [--counts] [--only stream|door] [--build DIR] [--out DIR]
#                     [--plot FILE] [--direct-only]
#   --quick        shorter runs and fewer points (about two minutes; the full run takes about eight)
#   --counts       only the instruction and system-call counts, direct client and both doors
#                  (no load scenarios, no plot)
#   --only stream  only the streamed answers: the chat door and the pass-through to the
#                  Responses and Messages APIs, each against the direct client (no plot)
#   --only door    only the same chat through the framed door, the HTTP door and a TCP
#                  listener (a connection per request, and kept) of one daemon (no plot)
#   --build DIR    build directory (default: build-bench in the repository)
#   --out DIR      results directory (default: bench/results in the repository)
#   --plot FILE    where to write the latency plot (default: OUT/latency.png)
#   --direct-only  only the mock and the direct client (no daemon needed)
# Runs as root (it creates the namespaces); calls sudo itself otherwise.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# Before the options are taken apart below, so that sudo sees all of them.
if [ "$(id -u)" -ne 0 ]; then
  exec sudo -E bash "$0" "$@"
fi

quick=0
counts=0
only=
direct_only=0
build=$root/build-bench
out=$root/bench/results
plot=
inside=0
while [ $# -gt 0 ]; do
  case $1 in
    --quick) quick=1 ;;
    --counts) counts=1 ;;
    --only) only=$2; shift ;;
    --direct-only) direct_only=1 ;;
    --build) build=$2; shift ;;
    --out) out=$2; shift ;;
    --plot) plot=$2; shift ;;
    --inside-namespace) inside=1 ;;
    *) echo "usage: $0 [--quick] [--counts] [--only stream|door] [--build DIR] [--out DIR]" \
         "[--plot FILE] [--direct-only]" >&2
       exit 2 ;;
  esac
  shift
done
if [ -n "$only" ] && { { [ "$only" != stream ] && [ "$only" != door ]; } || [ $counts -eq 1 ] ||
  [ $direct_only -eq 1 ]; }; then
  echo "$0: --only takes \"stream\" or \"door\", without --counts or --direct-only" >&2
  exit 2
fi

if [ $inside -eq 0 ]; then
  bash "$root/scripts/install-deps.sh"
  # Needed by the benchmark only: the plot and the system-call counts.
  needed=(strace)
  [ $counts -eq 1 ] || [ -n "$only" ] || needed+=(gnuplot-nox)
  missing=()
  for p in "${needed[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    apt-get install -y -q --no-install-recommends "${missing[@]}" >/dev/null ||
      { apt-get update -q >/dev/null &&
        apt-get install -y -q --no-install-recommends "${missing[@]}" >/dev/null; }
  fi
  if [ $direct_only -eq 1 ]; then
    cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDUVUZO_TESTS=OFF >/dev/null
    cmake --build "$build" -j2 --target duvuzo_bench >/dev/null
  else
    bash "$root/scripts/build.sh" "$build" -DDUVUZO_TESTS=OFF >/dev/null
  fi
  mkdir -p "$out"
  out=$(cd "$out" && pwd)
  build=$(cd "$build" && pwd)
  [ -n "$plot" ] || plot=$out/latency.png
  plot=$(cd "$(dirname "$plot")" && pwd)/$(basename "$plot")
  args=(--build "$build" --out "$out" --plot "$plot")
  [ $quick -eq 1 ] && args+=(--quick)
  [ $counts -eq 1 ] && args+=(--counts)
  [ $direct_only -eq 1 ] && args+=(--direct-only)
  [ -z "$only" ] || args+=(--only "$only")
  exec unshare --net --mount --propagation private bash "$0" --inside-namespace "${args[@]}"
fi

# ---- inside the namespaces ------------------------------------------------------------------
bin=$build/duvuzo
gen=$build/bench/duvuzo_bench
here=$root/bench

ip link set lo up
if [ "$(ip -o link show | wc -l)" -ne 1 ]; then
  echo "run.sh: not in a private network namespace" >&2
  exit 1
fi
ulimit -n "$(ulimit -Hn)"  # a thousand clients and more

work=$(mktemp -d -t duvuzo-bench.XXXXXX)
# Readable by nginx's workers (the answers under www/), should they run as another user.
chmod 0711 "$work"
sock=$work/home/.zarnu.sock
# The daemon's TCP listener (--listen), where one is asked for: the HTTP door over loopback.
# The namespace is private, so the port is free.
tcp_addr=127.0.0.1:8080
daemon_pid=
daemon_args=()  # options for the next start_daemon
start_daemon() {  # [wrapper...]: starts the daemon with daemon_args, sets daemon_pid
  rm -f "$sock"
  if [ "${daemon_args[0]:-}" = -g ]; then
    # Log mode stays in the foreground: in the background here, its audit lines in a file.
    env -i PATH=/usr/bin:/bin HOME="$work/home" SSL_CERT_FILE="$ca" "$@" "$bin" \
      "${daemon_args[@]}" </dev/null >/dev/null 2>>"$work/audit-counts.log" &
  else
    env -i PATH=/usr/bin:/bin HOME="$work/home" SSL_CERT_FILE="$ca" "$@" "$bin" \
      "${daemon_args[@]}"
  fi
  daemon_pid=$("$gen" pid --socket "$sock" --time-limit 60)
}
# A second daemon, in log mode (-g): in the foreground, with its own home and socket, so that
# it can take turns with the detached one. Its standard error, where the audit lines go, is a
# regular file.
log_sock=$work/home-log/.zarnu.sock
audit_log=$work/audit.log
log_pid=
start_log_daemon() {  # [option...]: sets log_pid
  rm -f "$log_sock"
  env -i PATH=/usr/bin:/bin HOME="$work/home-log" SSL_CERT_FILE="$ca" "$bin" -g "$@" \
    </dev/null >/dev/null 2>>"$audit_log" &
  log_pid=$("$gen" pid --socket "$log_sock" --time-limit 60)
}
stop_process() {  # PID: SIGTERM, then SIGKILL after 30 s
  kill -TERM "$1" 2>/dev/null || true
  for _ in $(seq 600); do
    kill -0 "$1" 2>/dev/null || break
    sleep 0.05
  done
  if kill -0 "$1" 2>/dev/null; then kill -KILL "$1" 2>/dev/null || true; fi
}
stop_daemon() {
  [ -n "$daemon_pid" ] || return 0
  stop_process "$daemon_pid"
  daemon_pid=
}
stop_log_daemon() {
  [ -n "$log_pid" ] || return 0
  stop_process "$log_pid"
  log_pid=
}
cleanup() {
  stop_daemon
  stop_log_daemon
  if [ -f "$work/nginx.pid" ]; then
    kill "$(cat "$work/nginx.pid")" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

tls_hosts=(api.openai.com api.anthropic.com api.zarnu.ai)
{
  echo "127.0.0.1 localhost"
  for h in "${tls_hosts[@]}"; do echo "127.0.0.1 $h"; done
} >"$work/hosts"
chmod 0644 "$work/hosts"
mount --bind "$work/hosts" /etc/hosts

# A throw-away CA and one server certificate for every mocked host.
mkdir -p "$work/certs"
(
  cd "$work/certs"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key \
    -out ca.pem -days 2 -subj "/CN=duvuzo benchmark CA" \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign \
    2>/dev/null
  san=$(printf 'DNS:%s,' "${tls_hosts[@]}")
  printf 'subjectAltName=%s\nbasicConstraints=critical,CA:FALSE\nextendedKeyUsage=serverAuth\n' \
    "${san%,}" >server.ext
  openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout server.key \
    -out server.csr -subj "/CN=${tls_hosts[0]}" 2>/dev/null
  openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 \
    -extfile server.ext -out server.pem 2>/dev/null
)
ca=$work/certs/ca.pem

# ---- workload files ---------------------------------------------------------------------------
# Client requests (req-*) and the provider requests the daemon makes of them (prov-*): the
# direct client sends the latter, with the same headers.
answer="Hello from the benchmark mock."
chat_body='{"id":"chatcmpl-bench","object":"chat.completion","created":1700000000,"model":"gpt-bench","choices":[{"index":0,"message":{"role":"assistant","content":"'$answer'"},"finish_reason":"stop"}],"usage":{"prompt_tokens":14,"completion_tokens":7,"total_tokens":21}}'
mkdir -p "$work/www/api" "$work/nginx-tmp" "$work/home" "$work/home-log"
chmod 0755 "$work/www" "$work/www/api"
/usr/bin/python3 - "$work" "$answer" "$chat_body" <<'EOF'
import hashlib, json, os, sys
work, answer, chat_body = sys.argv[1], sys.argv[2], sys.argv[3]
def write(name, value):
    with open(f"{work}/{name}", "w") as f:
        f.write(json.dumps(value, separators=(",", ":")))
msgs = [{"role": "user", "content": "Say hello in five words."}]
for provider in ("openai", "ollama"):
    write(f"req-{provider}.json",
          {"provider": provider, "token": "sk-bench", "model": "gpt-bench", "messages": msgs})
write("prov-chat.json", {"messages": msgs, "model": "gpt-bench"})
# The same chat through the HTTP door ("provider/model"; the key goes in the Authorization
# header), plain and streamed; the provider gets the body with "model" rewritten.
write("req-http.json", {"model": "openai/gpt-bench", "messages": msgs})
write("req-http-stream.json", {"model": "openai/gpt-bench", "messages": msgs, "stream": True})
write("prov-stream.json", {"model": "gpt-bench", "messages": msgs, "stream": True})
# The streamed answer: OpenAI's chunks (role, the text in two pieces, the finish reason),
# then [DONE].
def chunk(delta, finish=None):
    return {"id": "chatcmpl-bench", "object": "chat.completion.chunk", "created": 1700000000,
            "model": "gpt-bench",
            "choices": [{"index": 0, "delta": delta, "finish_reason": finish}]}
cut = answer.index(" the ")
events = [chunk({"role": "assistant", "content": ""}), chunk({"content": answer[:cut]}),
          chunk({"content": answer[cut:]}), chunk({}, "stop")]
with open(f"{work}/www/stream", "w") as f:
    for e in events:
        f.write("data: " + json.dumps(e, separators=(",", ":")) + "\n\n")
    f.write("data: [DONE]\n\n")
os.chmod(f"{work}/www/stream", 0o644)
# The pass-through rows: the same answer streamed by OpenAI's Responses API and Anthropic's
# Messages API, each stream as long as the chat stream above, so that the daemon's CPU per
# request compares for the same answer size. The text comes in one delta; the Responses
# stream's final response carries the usage but not the text again (that would make it longer
# than the chat stream). The ids, of a length chosen to that end, take up what is left.
write("req-responses.json", {"model": "gpt-bench", "input": msgs[0]["content"], "stream": True})
write("req-messages.json",
      {"model": "claude-bench", "max_tokens": 64, "messages": msgs, "stream": True})
def named_events(pairs):
    return "".join(f"event: {name}\ndata: {json.dumps(data, separators=(',', ':'))}\n\n"
                   for name, data in pairs)
def some_id(prefix, n):
    return prefix + hashlib.sha256(prefix.encode()).hexdigest()[:n]
def responses_stream(n_resp, n_item):
    head = {"id": some_id("resp_", n_resp), "object": "response", "created_at": 1700000000,
            "status": "in_progress", "model": "gpt-bench", "output": []}
    done = {k: v for k, v in head.items() if k != "output"}
    done.update(status="completed",
                usage={"input_tokens": 14, "output_tokens": 7, "total_tokens": 21})
    return named_events([
        ("response.created",
         {"type": "response.created", "sequence_number": 0, "response": head}),
        ("response.output_text.delta",
         {"type": "response.output_text.delta", "sequence_number": 1,
          "item_id": some_id("msg_", n_item), "output_index": 0, "content_index": 0,
          "delta": answer}),
        ("response.completed",
         {"type": "response.completed", "sequence_number": 2, "response": done})])
def messages_stream(n_msg, _):
    return named_events([
        ("message_start",
         {"type": "message_start",
          "message": {"id": some_id("msg_", n_msg), "type": "message", "role": "assistant",
                      "model": "claude-bench", "content": [], "stop_reason": None,
                      "usage": {"input_tokens": 14, "output_tokens": 1}}}),
        ("content_block_start",
         {"type": "content_block_start", "index": 0,
          "content_block": {"type": "text", "text": ""}}),
        ("content_block_delta",
         {"type": "content_block_delta", "index": 0,
          "delta": {"type": "text_delta", "text": answer}}),
        ("content_block_stop", {"type": "content_block_stop", "index": 0}),
        ("message_delta",
         {"type": "message_delta", "delta": {"stop_reason": "end_turn"},
          "usage": {"output_tokens": 7}}),
        ("message_stop", {"type": "message_stop"})])
target = os.path.getsize(f"{work}/www/stream")
for name, build in (("stream-responses", responses_stream), ("stream-messages", messages_stream)):
    # The shortest ids (8 to 64 hex digits) that give the chat stream's length.
    fits = [(n, m) for n in range(8, 65) for m in range(8, 65) if len(build(n, m)) == target]
    if not fits:
        sys.exit(f"run.sh: no {name} of {target} bytes")
    with open(f"{work}/www/{name}", "w") as f:
        f.write(build(*min(fits, key=lambda ids: (max(ids), ids))))
    os.chmod(f"{work}/www/{name}", 0o644)
write("req-slow.json",
      {"provider": "openai", "token": "sk-slow", "model": "gpt-bench", "messages": msgs})
# The largest request the daemon takes (10 MiB), and the provider body made of it.
big = {"provider": "openai", "token": "sk-big", "model": "gpt-bench",
       "messages": [{"role": "user", "content": ""}]}
big["messages"][0]["content"] = "a" * (10485760 - len(json.dumps(big, separators=(",", ":"))))
write("req-big.json", big)
write("prov-big.json", {"messages": big["messages"], "model": "gpt-bench"})
with open(f"{work}/www/read-all", "w") as f:
    f.write(chat_body)
os.chmod(f"{work}/www/read-all", 0o644)
# Own service: the request without "token" is passed on; the 50 MiB answer comes back as is.
write("req-own.json", {"token": "sk-bench", "messages": msgs})
write("prov-own.json", {"messages": msgs})
# The slow answer: the chat shape, padded to 4 KiB, sent at 2 KiB/s.
slow = {"choices": [{"message": {"role": "assistant", "content": answer}}],
        "usage": {"prompt_tokens": 14, "completion_tokens": 7}, "pad": ""}
slow["pad"] = "p" * (4096 - len(json.dumps(slow, separators=(",", ":"))))
write("www/slow", slow)
os.chmod(f"{work}/www/slow", 0o644)
# 50 MiB, valid JSON.
with open(f"{work}/www/api/chat", "w") as f:
    head = '{"content":"'
    f.write(head + "b" * (52428800 - len(head) - 2) + '"}')
os.chmod(f"{work}/www/api/chat", 0o644)
EOF
slow_rate=2k
sed -e "s|@WORK@|$work|g" -e "s|@CHAT_BODY@|$chat_body|g" -e "s|@SLOW_RATE@|$slow_rate|g" \
  "$here/nginx.conf.in" >"$work/nginx.conf"
nginx -p "$work" -c "$work/nginx.conf" -e "$work/nginx-error.log"
for _ in $(seq 100); do
  curl -s -o /dev/null --cacert "$ca" https://api.openai.com/ 2>/dev/null && break
  sleep 0.05
done

# The mock answers as the daemon expects, over HTTP/2 where it should.
check_mock() {
  local url=$1 body=$2 want=$3 token=${4:-sk-bench} got
  got=$(curl -s --http2 --cacert "$ca" -H "Authorization: Bearer $token" \
    -H "Content-Type: application/json" --data-binary "@$body" \
    -w ' %{http_code} %{http_version}' "$url" | tail -c 200)
  case $got in
    *"$want"*) ;;
    *) echo "run.sh: mock check failed for $url: $got" >&2; exit 1 ;;
  esac
}
check_mock https://api.openai.com/v1/chat/completions "$work/prov-chat.json" "$answer\"}" 
check_mock https://api.openai.com/v1/chat/completions "$work/prov-chat.json" " 200 2"
check_mock http://localhost:11434/v1/chat/completions "$work/prov-chat.json" " 200 1.1"
check_mock https://api.zarnu.ai/api/chat "$work/prov-own.json" 'bb"} 200 2'
check_mock https://api.openai.com/v1/chat/completions "$work/prov-stream.json" \
  "data: [DONE]"$'\n\n'" 200 2" sk-stream
check_mock https://api.openai.com/v1/responses "$work/req-responses.json" \
  '"total_tokens":21}}}'$'\n\n'" 200 2" sk-stream
check_mock https://api.anthropic.com/v1/messages "$work/req-messages.json" \
  '{"type":"message_stop"}'$'\n\n'" 200 2" sk-stream

# ---- helpers ----------------------------------------------------------------------------------
raw=$out/raw.txt
: >"$raw"
# The streamed answers' sizes in bytes, for the streamed rows' conditions.
echo "scenario=stream_sizes chat=$(wc -c <"$work/www/stream")" \
  "resp=$(wc -c <"$work/www/stream-responses") msgs=$(wc -c <"$work/www/stream-messages")" \
  | tee -a "$raw" >&2
if [ $quick -eq 1 ]; then
  secs=1; warm=50; levels=(1 8 64); many=20000; starts=5; cg_small=50; cg_large=550; rounds=1; key_secs=1
else
  secs=2; warm=200; levels=(1 2 4 8 16 32 64 128 256); many=100000; starts=20
  cg_small=200; cg_large=1200; rounds=5; key_secs=2
fi

rss_kb() { awk -v k="$2:" '$1 == k { print $2 }' "/proc/$1/status"; }
# VmRSS, and its parts: the process's own memory and the pages of mapped files (libraries).
rss_fields() {
  echo "rss_kb=$(rss_kb "$1" VmRSS) anon_kb=$(rss_kb "$1" RssAnon) file_kb=$(rss_kb "$1" RssFile)"
}

# record NAME COMMAND...: runs one measurement and appends its line, labelled, to raw.txt.
record() {
  local name=$1 line
  shift
  if ! line=$("$@"); then
    echo "run.sh: $name reported errors: $line" >&2
  fi
  echo "scenario=$name $line" | tee -a "$raw" >&2
}
auth=(--header "Authorization: Bearer sk-bench" --header "Content-Type: application/json")
daemon_run() { "$gen" daemon --socket "$sock" --pid "$daemon_pid" "$@"; }
direct_openai() {
  "$gen" direct --url https://api.openai.com/v1/chat/completions --cacert "$ca" "${auth[@]}" "$@"
}
direct_ollama() {
  "$gen" direct --url http://localhost:11434/v1/chat/completions "${auth[@]}" "$@"
}
http_run() { "$gen" http --socket "$sock" --pid "$daemon_pid" "$@"; }
tcp_run() { "$gen" http --tcp "$tcp_addr" --pid "$daemon_pid" "$@"; }
log_run() { "$gen" daemon --socket "$log_sock" --pid "$log_pid" "$@"; }
stream_auth=(--header "Authorization: Bearer sk-stream" --header "Content-Type: application/json")
expect_reply="{\"content\":\"$answer\"}"  # the framed reply to every chat

# ---- counts -----------------------------------------------------------------------------------
# The counts below send the same chat through either door of a fresh daemon, one client at a
# time. door_chat MODE N: N requests; MODE is daemon (the framed door), http (the HTTP door on
# the UNIX socket) or, through the HTTP door on a TCP listener, tcp (the daemon detached, as
# for the other two), tcp_ka (the same with the client's connection kept for its next request,
# as SDKs do), tcp_log (in log mode, -g) or tcp_peer (log mode with --audit-peer: each
# connection's caller looked for among the user's processes).
door_chat() {
  case $1 in
    daemon) daemon_run --body "$work/req-openai.json" --clients 1 --count "$2" --time-limit 600 \
      --expect "$expect_reply" ;;
    http) http_run --body "$work/req-http.json" "${auth[@]}" --clients 1 --count "$2" \
      --time-limit 600 --expect "$answer" ;;
    tcp_ka) tcp_run --body "$work/req-http.json" "${auth[@]}" --clients 1 --count "$2" \
      --time-limit 600 --expect "$answer" --keep-alive ;;
    *) tcp_run --body "$work/req-http.json" "${auth[@]}" --clients 1 --count "$2" \
      --time-limit 600 --expect "$answer" ;;
  esac
}
mode_args() {  # MODE: sets daemon_args for a daemon that serves door_chat MODE
  case $1 in
    tcp | tcp_ka) daemon_args=(--listen "$tcp_addr") ;;
    tcp_log) daemon_args=(-g --listen "$tcp_addr") ;;
    tcp_peer) daemon_args=(-g --audit-peer --listen "$tcp_addr") ;;
    *) daemon_args=() ;;
  esac
}
count_modes=(daemon http tcp tcp_ka tcp_log tcp_peer)
# What the look-up of --audit-peer goes through: the processes of the daemon's user (root here)
# and the descriptors they hold, as the scenario NAME.
proc_census() {  # NAME
  local p n=0 fds=0
  for p in /proc/[0-9]*; do
    [ "$(stat -c %u "$p" 2>/dev/null)" = "$(id -u)" ] || continue
    n=$((n + 1))
    fds=$((fds + $(find "$p/fd" -mindepth 1 -maxdepth 1 2>/dev/null | wc -l)))
  done
  echo "scenario=$1 processes=$n descriptors=$fds" | tee -a "$raw" >&2
}

# System calls per request at one client (strace -c): on a virtual machine each one is dear.
# The direct client is counted over two runs of different length, the difference cancelling
# start-up and the TLS handshake; the daemon is attached to after its warm-up. The calls that
# failed are counted apart: most are reads that found nothing yet (EAGAIN), each of which brings
# a few more calls with it, and how many there are depends on timing, not on the code.
sc_n=1000
sc_calls() { awk '$NF == "total" { print $4, (NF == 6 ? $5 : 0) }' "$1"; }  # calls, failed
sc_direct() {
  strace -f -c -o "$work/sc.direct.$1" "$gen" direct \
    --url https://api.openai.com/v1/chat/completions --cacert "$ca" "${auth[@]}" \
    --body "$work/prov-chat.json" --clients 1 --count "$1" --expect "$answer" >/dev/null
  sc_calls "$work/sc.direct.$1"
}
sc_daemon() {  # MODE: the daemon's calls for sc_n requests through that door
  local mode=$1 strace_pid calls failed
  mode_args "$mode"
  start_daemon
  door_chat "$mode" 100 >/dev/null
  strace -f -c -o "$work/sc.$mode" -p "$daemon_pid" 2>/dev/null &
  strace_pid=$!
  sleep 0.5
  door_chat "$mode" "$sc_n" >/dev/null
  kill -INT "$strace_pid"
  wait "$strace_pid" || true
  stop_daemon
  cp "$work/sc.$mode" "$out/syscalls-$mode.txt"
  read -r calls failed <<<"$(sc_calls "$work/sc.$mode")"
  echo "scenario=syscalls_$mode requests=$sc_n calls=$calls failed=$failed" | tee -a "$raw" >&2
}

# Instructions per request under callgrind: two runs of different length at one client; the
# difference cancels start-up, the TLS handshake and shutdown.
cg_total() { awk '/^(summary|totals):/ { print $2; exit }' "$1"; }
cg_direct() {
  local n=$1
  valgrind --tool=callgrind --callgrind-out-file="$work/cg.direct.$n" "$gen" direct \
    --url https://api.openai.com/v1/chat/completions --cacert "$ca" "${auth[@]}" \
    --body "$work/prov-chat.json" --clients 1 --count "$n" --time-limit 600 \
    --expect "$answer" >/dev/null 2>"$work/cg.direct.$n.log"
  cg_total "$work/cg.direct.$n"
}
cg_daemon() {  # MODE N: the daemon's instructions, start to end, for N requests through MODE
  local mode=$1 n=$2 pid
  mode_args "$mode"
  start_daemon valgrind --tool=callgrind --callgrind-out-file="$work/cg.$mode.$n.%p" \
    --log-file="$work/cg.$mode.$n.log"
  pid=$daemon_pid
  door_chat "$mode" "$n" >/dev/null
  stop_daemon
  cp "$work/cg.$mode.$n.$pid" "$out/callgrind.$mode.out" 2>/dev/null || true
  cg_total "$work/cg.$mode.$n.$pid"
}
count_runs() {  # the direct client, then (unless --direct-only) both doors
  local s_small s_large f_small f_large d_small d_large m_small m_large mode
  read -r s_small f_small <<<"$(sc_direct 100)"
  read -r s_large f_large <<<"$(sc_direct $((100 + sc_n)))"
  echo "scenario=syscalls_direct requests=$sc_n calls=$((s_large - s_small))" \
    "failed=$((f_large - f_small))" | tee -a "$raw" >&2
  if [ $direct_only -eq 0 ]; then
    proc_census census_counts
    for mode in "${count_modes[@]}"; do sc_daemon "$mode"; done
  fi
  cp "$work/sc.direct.$((100 + sc_n))" "$out/syscalls-direct.txt"

  d_small=$(cg_direct $cg_small)
  d_large=$(cg_direct $cg_large)
  cp "$work/cg.direct.$cg_large" "$out/callgrind.direct.out"
  echo "scenario=callgrind_direct requests=$((cg_large - cg_small))" \
    "instructions=$((d_large - d_small))" | tee -a "$raw" >&2
  if [ $direct_only -eq 0 ]; then
    for mode in "${count_modes[@]}"; do
      m_small=$(cg_daemon "$mode" $cg_small)
      m_large=$(cg_daemon "$mode" $cg_large)
      echo "scenario=callgrind_$mode requests=$((cg_large - cg_small))" \
        "instructions=$((m_large - m_small))" | tee -a "$raw" >&2
      callgrind_annotate --inclusive=yes "$out/callgrind.$mode.out" >"$out/profile-$mode.txt" \
        2>/dev/null || true
    done
  fi
  callgrind_annotate --inclusive=yes "$out/callgrind.direct.out" >"$out/profile-direct.txt" \
    2>/dev/null || true
}

# ---- table and plot ---------------------------------------------------------------------------
write_report() {
  local mode=full settings streams
  streams="streamed answers $(wc -c <"$work/www/stream") B (chat chunks),"
  streams+=" $(wc -c <"$work/www/stream-responses") B (Responses events),"
  streams+=" $(wc -c <"$work/www/stream-messages") B (Messages events)"
  if [ -n "$only" ]; then
    mode=$only
    settings="$streams; $key_secs s per run, $rounds round$([ "$rounds" -eq 1 ] || echo s)."
  elif [ $counts -eq 1 ]; then
    mode=counts
    settings="counts at 1 client: strace over $sc_n requests after 100 warm-up requests,"
    settings+=" callgrind the difference of $cg_large and $cg_small requests."
  else
    [ $quick -eq 0 ] || mode=quick
    settings="slow answer 4 KiB at $slow_rate/s; $streams; $secs s per point, $warm warm-up"
    settings+=" requests."
  fi
  {
    echo "Conditions: $(nproc) cores ($(awk -F': ' '/^model name/ { print $2; exit }' /proc/cpuinfo)," \
      "Linux $(uname -r); daemon and client: $("$gen" version | cut -d' ' -f1-5)," \
      "json-c $(dpkg-query -W -f='${Version}' 'libjson-c5' 2>/dev/null | cut -d- -f1)," \
      "$(gcc --version | head -n 1 | sed 's/^gcc ([^)]*)/g++/'), RelWithDebInfo;" \
      "mock: $(nginx -v 2>&1 | sed 's/^nginx version: //'), 1 worker, TLS 1.3 + HTTP/2 and plain HTTP/1.1." \
      "Bodies: client request $(wc -c <"$work/req-openai.json") B, provider request" \
      "$(wc -c <"$work/prov-chat.json") B, provider answer ${#chat_body} B, reply" \
      "$(( ${#expect_reply} )) B; $settings"
    echo
    /usr/bin/python3 "$here/report.py" "$raw" "$out/latency.dat" "$mode"
  } | tee "$out/results.md"
  if [ $counts -eq 1 ] || [ -n "$only" ]; then
    echo "Results: $out/results.md" >&2
  else
    gnuplot -e "datafile='$out/latency.dat'; outfile='$plot'" "$here/latency.gp"
    echo "Results: $out/results.md, plot: $plot" >&2
  fi
}

# With --counts, the counts alone: no load scenarios.
if [ $counts -eq 1 ]; then
  count_runs
  write_report
  exit 0
fi
# ---- scenarios ----------------------------------------------------------------------------------
sweep() {  # mode: latency and throughput against concurrency, openai row
  local c
  for c in "${levels[@]}"; do
    if [ "$1" = daemon ]; then
      record "sweep_daemon_$c" daemon_run --body "$work/req-openai.json" --clients "$c" \
        --duration "$secs" --warmup "$warm" --expect "$expect_reply"
    else
      record "sweep_direct_$c" direct_openai --body "$work/prov-chat.json" --clients "$c" \
        --duration "$secs" --warmup "$warm" --expect "$answer"
    fi
  done
}

key_rounds() {
  # The headline rows: daemon and direct client in alternation, several short rounds, so that
  # a burst of load from elsewhere on the machine hits both alike; the report takes medians.
  for round in $(seq "$rounds"); do
    for c in 1 64; do
      kw=$((c * 4 > 50 ? c * 4 : 50))  # warm-up: every client's connection in use first
      [ $direct_only -eq 1 ] ||
        record "key_openai_daemon_${c}_$round" daemon_run --body "$work/req-openai.json" \
          --clients $c --duration "$key_secs" --warmup $kw --expect "$expect_reply"
      record "key_openai_direct_${c}_$round" direct_openai --body "$work/prov-chat.json" \
        --clients $c --duration "$key_secs" --warmup $kw --expect "$answer"
      [ $direct_only -eq 1 ] ||
        record "key_ollama_daemon_${c}_$round" daemon_run --body "$work/req-ollama.json" \
          --clients $c --duration "$key_secs" --warmup $kw --expect "$expect_reply"
      record "key_ollama_direct_${c}_$round" direct_ollama --body "$work/prov-chat.json" \
        --clients $c --duration "$key_secs" --warmup $kw --expect "$answer"
    done
  done
}

# The HTTP door, a streamed answer and log mode: each against its comparison, in alternation,
# in the same style as key_rounds (the report takes medians over the rounds).
door_rounds() {  # the same chat through the framed door, the HTTP door and TCP of one daemon
  local round c kw
  for round in $(seq "$rounds"); do
    for c in 1 64; do
      kw=$((c * 4 > 50 ? c * 4 : 50))
      record "door_framed_${c}_$round" daemon_run --body "$work/req-openai.json" --clients $c \
        --duration "$key_secs" --warmup $kw --expect "$expect_reply"
      record "door_http_${c}_$round" http_run --body "$work/req-http.json" "${auth[@]}" \
        --clients $c --duration "$key_secs" --warmup $kw --expect "$answer"
      record "door_tcp_${c}_$round" tcp_run --body "$work/req-http.json" "${auth[@]}" \
        --clients $c --duration "$key_secs" --warmup $kw --expect "$answer"
      record "door_tcpka_${c}_$round" tcp_run --body "$work/req-http.json" "${auth[@]}" \
        --clients $c --duration "$key_secs" --warmup $kw --expect "$answer" --keep-alive
    done
  done
}

# Streamed answers of the same size through the HTTP door on the UNIX socket, each against the
# direct client asking the mock for the same stream: ROUTE chat is the chat door with
# "stream": true (Bearer sk-stream makes the mock stream), resp and msgs the pass-through to
# OpenAI's Responses API and Anthropic's Messages API (the mock always streams there), with
# the key in the header each API takes. Time to the first byte at 1 client; the daemon's CPU
# per request at 1 and 64.
msgs_auth=(--header "x-api-key: sk-stream" --header "anthropic-version: 2023-06-01"
  --header "Content-Type: application/json")
stream_routes=(chat resp msgs)
stream_pair() {  # ROUTE CLIENTS ROUND: the route through the daemon, then direct
  local route=$1 c=$2 round=$3 path url body direct_body expect kw
  local -a headers=("${stream_auth[@]}")
  case $route in
    chat) path=/v1/chat/completions url=https://api.openai.com/v1/chat/completions
      body=$work/req-http-stream.json direct_body=$work/prov-stream.json expect="data: [DONE]" ;;
    resp) path=/openai/v1/responses url=https://api.openai.com/v1/responses
      body=$work/req-responses.json direct_body=$body expect="event: response.completed" ;;
    msgs) path=/anthropic/v1/messages url=https://api.anthropic.com/v1/messages
      body=$work/req-messages.json direct_body=$body expect="event: message_stop"
      headers=("${msgs_auth[@]}") ;;
  esac
  kw=$((c * 4 > 50 ? c * 4 : 50))
  record "stream_${route}_daemon_${c}_$round" http_run --path "$path" --body "$body" \
    "${headers[@]}" --clients "$c" --duration "$key_secs" --warmup $kw --expect "$expect"
  record "stream_${route}_direct_${c}_$round" "$gen" direct --url "$url" --cacert "$ca" \
    "${headers[@]}" --body "$direct_body" --clients "$c" --duration "$key_secs" --warmup $kw \
    --expect "$expect"
}
stream_rounds() {
  local round c route
  for round in $(seq "$rounds"); do
    for c in 1 64; do
      for route in "${stream_routes[@]}"; do stream_pair "$route" "$c" "$round"; done
    done
  done
}

# --audit-peer over TCP: the log-mode daemon with its callers looked up and without, each run
# on a fresh daemon (a TCP listener of its own, beside the detached daemon's).
log_tcp_addr=127.0.0.1:8081
peer_rounds() {
  local round c kw setting
  local -a peer_args
  for round in $(seq "$rounds"); do
    for c in 1 64; do
      kw=$((c * 4 > 50 ? c * 4 : 50))
      for setting in off on; do
        peer_args=(--listen "$log_tcp_addr")
        [ $setting = off ] || peer_args+=(--audit-peer)
        start_log_daemon "${peer_args[@]}"
        record "peer_${setting}_${c}_$round" "$gen" http --tcp "$log_tcp_addr" --pid "$log_pid" \
          --body "$work/req-http.json" "${auth[@]}" --clients $c --duration "$key_secs" \
          --warmup $kw --expect "$answer"
        stop_log_daemon
      done
    done
  done
}

log_warmups=0
log_rounds() {  # the framed chat to the detached daemon and to the one in log mode
  local round c kw
  for round in $(seq "$rounds"); do
    for c in 1 64; do
      kw=$((c * 4 > 50 ? c * 4 : 50))
      record "log_detached_${c}_$round" daemon_run --body "$work/req-openai.json" --clients $c \
        --duration "$key_secs" --warmup $kw --expect "$expect_reply"
      record "log_logmode_${c}_$round" log_run --body "$work/req-openai.json" --clients $c \
        --duration "$key_secs" --warmup $kw --expect "$expect_reply"
      log_warmups=$((log_warmups + kw))
    done
  done
}

# With --only, the streamed rows or the doors' rows alone, on one detached daemon.
if [ -n "$only" ]; then
  [ "$only" = stream ] || daemon_args=(--listen "$tcp_addr")
  start_daemon
  if [ "$only" = stream ]; then stream_rounds; else door_rounds; fi
  stop_daemon
  daemon_args=()
  write_report
  exit 0
fi

sweep direct
[ $direct_only -eq 0 ] || key_rounds
record big_request_direct "$gen" direct --url https://api.openai.com/v1/chat/completions \
  --cacert "$ca" --header "Authorization: Bearer sk-big" --header "Content-Type: application/json" \
  --body "$work/prov-big.json" --clients 1 --count 5 --warmup 1 --expect "$answer"
record pass_through_direct "$gen" direct --url https://api.zarnu.ai/api/chat --cacert "$ca" \
  "${auth[@]}" --body "$work/prov-own.json" --clients 1 --count 5 --warmup 1 \
  --expect '{"content":"bbbb'

# The protocol floor: the same clients against a server that only speaks the framing.
floor_sock=$work/floor.sock
"$gen" floor --socket "$floor_sock" --reply "$expect_reply" --time-limit 300 &
floor_pid=$!
"$gen" pid --socket "$floor_sock" >/dev/null
for c in 1 64; do
  record "floor_$c" "$gen" daemon --socket "$floor_sock" --body "$work/req-openai.json" \
    --clients $c --duration "$secs" --warmup "$warm" --expect "$expect_reply"
done
kill -TERM "$floor_pid"
wait "$floor_pid" || true

if [ $direct_only -eq 0 ]; then
  # Idle size, the sweep, then many requests and the idle size again.
  start_daemon
  sleep 0.2
  echo "scenario=idle_start $(rss_fields "$daemon_pid")" | tee -a "$raw" >&2
  sweep daemon
  key_rounds
  record many_daemon daemon_run --body "$work/req-openai.json" --clients 64 --count "$many" \
    --warmup 0 --expect "$expect_reply"
  sleep 1
  echo "scenario=idle_after requests=$many $(rss_fields "$daemon_pid")" | tee -a "$raw" >&2
  stop_daemon

  # The HTTP door (on the UNIX socket and on a TCP listener), a streamed answer and log mode on
  # a fresh daemon, so that the idle figures above keep their meaning; the log-mode daemon
  # takes turns with it.
  daemon_args=(--listen "$tcp_addr")
  start_daemon
  daemon_args=()
  start_log_daemon
  door_rounds
  stream_rounds
  log_rounds
  stop_log_daemon
  # Every chat request to the log-mode daemon must have left its audit line in the file.
  log_requests=$(awk -v w="$log_warmups" '/^scenario=log_logmode_/ {
      for (i = 1; i <= NF; i++) if ($i ~ /^(ok|errors)=/) { split($i, kv, "="); n += kv[2] }
    } END { print n + w }' "$raw")
  echo "scenario=log_audit requests=$log_requests lines=$(grep -c '^{' "$audit_log" || true)" \
    "bytes=$(grep '^{' "$audit_log" | wc -c)" | tee -a "$raw" >&2
  proc_census census_rounds
  peer_rounds
  stop_daemon

  # 1000 clients in flight at once against the slow answer. The warm-up opens the provider
  # connection; the peak is measured from there.
  start_daemon
  daemon_run --body "$work/req-openai.json" --clients 1 --count 1 >/dev/null
  echo 5 >"/proc/$daemon_pid/clear_refs"
  record in_flight_daemon daemon_run --body "$work/req-slow.json" --clients 1000 --count 1000 \
    --time-limit 120 --expect "$answer"
  stop_daemon

  # Large bodies, each on a fresh daemon so that one's memory does not hide the other's.
  start_daemon
  daemon_run --body "$work/req-openai.json" --clients 1 --count 1 >/dev/null
  echo 5 >"/proc/$daemon_pid/clear_refs"
  record big_request_daemon daemon_run --body "$work/req-big.json" --clients 1 --count 5 \
    --expect "$expect_reply"
  stop_daemon
  start_daemon
  echo 5 >"/proc/$daemon_pid/clear_refs"
  record pass_through_daemon daemon_run --body "$work/req-own.json" --clients 1 --count 5 \
    --expect '{"content":"bbbb'
  stop_daemon

  # Start-up to the ready line (foreground, log mode) and to the first accepted connection
  # (daemon mode: detaching included).
  record startup_foreground env -i PATH=/usr/bin:/bin HOME="$work/home" SSL_CERT_FILE="$ca" \
    "$gen" startup --socket "$sock" --runs "$starts" --wait-line "Duvuzo ready on" -- "$bin" -g
  record startup_daemon env -i PATH=/usr/bin:/bin HOME="$work/home" SSL_CERT_FILE="$ca" \
    "$gen" startup --socket "$sock" --runs "$starts" -- "$bin"
fi

count_runs
write_report
