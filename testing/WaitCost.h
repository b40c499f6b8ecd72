// What a wait costs the host: the calling thread's CPU time, and a peer that
// never answers a connect, for tests that measure an unanswered wait.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace hosted::testing {

// In seconds; peers on other threads are not counted.
inline double ThreadCpuSeconds() {
  rusage usage{};
  if (getrusage(RUSAGE_THREAD, &usage) != 0) return 0;
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// A listener on loopback whose accept queue is full: the kernel drops every
// further SYN, so a connect to it is never answered. Port() is 0 when it
// could not be set up.
class FullBacklogListener {
 public:
  FullBacklogListener() {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener_, 0) != 0 || getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      return;
    // The one connection the queue holds, never accepted.
    filler_ = socket(AF_INET, SOCK_STREAM, 0);
    if (filler_ >= 0 && connect(filler_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
      port_ = ntohs(address.sin_port);
  }
  ~FullBacklogListener() {
    if (filler_ >= 0) close(filler_);
    if (listener_ >= 0) close(listener_);
  }
  FullBacklogListener(const FullBacklogListener&) = delete;
  FullBacklogListener& operator=(const FullBacklogListener&) = delete;
  std::uint16_t Port() const { return port_; }

 private:
  int listener_ = -1;
  int filler_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace hosted::testing
