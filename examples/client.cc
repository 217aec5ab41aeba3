// Sends one request to the duvuzo daemon and prints the reply payload as it came.
// Build: g++ -std=c++20 -o duvuzo-client client.cc
// Use:   ./duvuzo-client '{"provider":"ollama","messages":[{"role":"user","content":"Hi"}]}'
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

// Writes or reads exactly `n` bytes; false on an error or an early end of file.
static bool transfer_all(int fd, char* p, size_t n, bool writing) {
  while (n > 0) {
    ssize_t k = writing ? write(fd, p, n) : read(fd, p, n);
    if (k <= 0) return false;
    p += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s REQUEST-JSON\n", argv[0]);
    return 64;
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const char* home = std::getenv("HOME");
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s/.zarnu.sock", home ? home : "");
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    std::perror(addr.sun_path);
    return 3;
  }
  std::string frame = std::string(4, '\0') + argv[1];  // length prefix, then the request
  uint32_t n = static_cast<uint32_t>(frame.size() - 4);
  for (int i = 0; i < 4; ++i) frame[i] = static_cast<char>(n >> (24 - 8 * i));  // big-endian
  unsigned char prefix[4];
  std::string reply;
  bool ok = transfer_all(fd, frame.data(), frame.size(), true) &&
            transfer_all(fd, reinterpret_cast<char*>(prefix), 4, false);
  if (ok) {
    uint32_t len = 0;
    for (unsigned char byte : prefix) len = len << 8 | byte;
    reply.resize(len);
    ok = transfer_all(fd, reply.data(), reply.size(), false);
  }
  close(fd);
  if (!ok) {
    std::fprintf(stderr, "no reply\n");
    return 2;
  }
  std::fwrite(reply.data(), 1, reply.size(), stdout);
  std::putchar('\n');
  return 0;
}
