// duvuzo_bench: load generator for the daemon and for the provider requests it makes.
//
//   duvuzo_bench daemon  --socket PATH --body FILE [workload options] [--pid PID]
//   duvuzo_bench http    --socket PATH | --tcp HOST:PORT --body FILE [--header H]...
//                        [--path PATH] [--keep-alive] [workload options] [--pid PID]
//   duvuzo_bench direct  --url URL --body FILE [--header H]... [--cacert FILE]
//                        [--max-host-connections N] [workload options]
//   duvuzo_bench startup --socket PATH [--runs N] [--wait-line TEXT] -- PROGRAM [ARGS...]
//   duvuzo_bench pid     --socket PATH [--time-limit SECONDS]
//   duvuzo_bench floor   --socket PATH --reply TEXT [--time-limit SECONDS]
//   duvuzo_bench version
//
// Workload options: --clients N, --count N or --duration SECONDS, --warmup N,
// --time-limit SECONDS, --expect TEXT. Each run prints one line of key=value figures.
// `http` is `daemon` through the HTTP door: BODY is sent in a POST to --path (by default
// /v1/chat/completions, the chat door; /openai/v1/responses and the like pass through to a
// provider's own API) with the --header lines; with --tcp, to a TCP listener of the daemon,
// whose address is also the Host (the daemon's process id comes from --pid, or from --socket
// when given too); with --keep-alive each client keeps its connection (TCP only: the UNIX
// socket's door closes every connection).
#include <curl/curl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "loadgen/loadgen.h"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: duvuzo_bench daemon --socket PATH --body FILE [options]\n"
               "       duvuzo_bench http --socket PATH | --tcp HOST:PORT --body FILE "
               "[--header H]... [--path PATH] [--keep-alive] [options]\n"
               "       duvuzo_bench direct --url URL --body FILE [--header H]... [--cacert F]\n"
               "       duvuzo_bench startup --socket PATH [--runs N] [--wait-line TEXT] -- "
               "PROGRAM [ARGS...]\n"
               "       duvuzo_bench floor --socket PATH --reply TEXT\n"
               "       duvuzo_bench pid --socket PATH\n"
               "       duvuzo_bench version\n"
               "options: --clients N --count N | --duration S --warmup N --time-limit S "
               "--expect TEXT --pid PID --max-host-connections N\n");
  return 2;
}

bool read_file(const std::string& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  *out = s.str();
  return true;
}

// Each client holds a descriptor: make room for a thousand and more.
void raise_descriptor_limit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string mode = argv[1];
  workload w;
  direct_target target;
  std::string socket_path, tcp, body_file, wait_line, reply;
  std::string path = daemon_door{}.path;
  pid_t pid = 0;
  int runs = 10;
  bool keep_alive = false;
  std::vector<std::string> program;
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--") {
      program.assign(argv + i + 1, argv + argc);
      break;
    }
    if (a == "--keep-alive") {
      keep_alive = true;
      continue;
    }
    if (i + 1 >= argc) return usage();
    const char* v = argv[++i];
    if (a == "--socket") {
      socket_path = v;
    } else if (a == "--tcp") {
      tcp = v;
    } else if (a == "--path") {
      path = v;
    } else if (a == "--body") {
      body_file = v;
    } else if (a == "--clients") {
      w.clients = std::atoi(v);
    } else if (a == "--count") {
      w.count = std::atol(v);
    } else if (a == "--duration") {
      w.duration = std::atof(v);
    } else if (a == "--warmup") {
      w.warmup = std::atol(v);
    } else if (a == "--time-limit") {
      w.time_limit = std::atof(v);
    } else if (a == "--expect") {
      w.expect = v;
    } else if (a == "--pid") {
      pid = std::atoi(v);
    } else if (a == "--url") {
      target.url = v;
    } else if (a == "--header") {
      target.headers.emplace_back(v);
    } else if (a == "--cacert") {
      target.ca_file = v;
    } else if (a == "--max-host-connections") {
      target.max_host_connections = std::atol(v);
    } else if (a == "--runs") {
      runs = std::atoi(v);
    } else if (a == "--reply") {
      reply = v;
    } else if (a == "--wait-line") {
      wait_line = v;
    } else {
      return usage();
    }
  }
  raise_descriptor_limit();
  if (mode == "version") {
    std::printf("%s\n", curl_version());
    return 0;
  }
  if (mode == "pid") {
    // Waits for the listener to accept, then prints its process id.
    if (socket_path.empty()) return usage();
    const std::uint64_t give_up = now_ns() + static_cast<std::uint64_t>(w.time_limit * 1e9);
    pid_t listener = 0;
    while ((listener = listener_pid(socket_path)) == 0 && now_ns() < give_up) usleep(1000);
    std::printf("%d\n", static_cast<int>(listener));
    return listener > 0 ? 0 : 1;
  }
  if (mode == "floor") {
    if (socket_path.empty()) return usage();
    return run_floor_server(socket_path, reply, w.time_limit);
  }
  if (mode == "startup") {
    if (socket_path.empty() || program.empty() || runs < 1) return usage();
    return run_startup(socket_path, wait_line, runs, program);
  }
  if (w.clients < 1 || (w.count <= 0 && w.duration <= 0) || body_file.empty()) return usage();
  if (!read_file(body_file, &w.body)) {
    std::fprintf(stderr, "duvuzo_bench: cannot read %s\n", body_file.c_str());
    return 1;
  }
  run_result r;
  if (mode == "daemon" || mode == "http") {
    const bool http = mode == "http";
    if (socket_path.empty() && (!http || tcp.empty())) return usage();
    if (!http && !tcp.empty()) return usage();  // TCP serves only the HTTP door
    if (path.empty() || path.front() != '/') return usage();
    const daemon_door door{http, target.headers, tcp, path, keep_alive};
    r = run_daemon_clients(w, socket_path, pid, door);
  } else if (mode == "direct") {
    if (target.url.empty()) return usage();
    r = run_direct_clients(w, target);
  } else {
    return usage();
  }
  print_result(mode.c_str(), w, r);
  return r.errors == 0 && !r.timed_out ? 0 : 1;
}
