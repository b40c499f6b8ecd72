// A real TCP peer for tests of the hosted TCP4 service: a listening socket on
// 127.0.0.1 with an ephemeral port, and one accepted connection served by a
// std::thread running the test's script. Every blocking step of the peer is
// bounded in real time, so a firmware-side fault fails the test instead of
// hanging it.
#pragma once
#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace hosted::testing {

inline constexpr int kPeerPatienceMs = 10000;

// Waits until the other side has acknowledged everything written on the
// socket, at most patienceMs of real time; false when it never did.
inline bool WaitUntilDelivered(int fd, int patienceMs) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(patienceMs);
  for (;;) {
    int queued = 0;  // written but not yet acknowledged
    if (ioctl(fd, SIOCOUTQ, &queued) != 0) return false;
    if (queued == 0) return true;
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

class PeerConnection {
 public:
  explicit PeerConnection(int fd) : fd_(fd) {}
  int Fd() const { return fd_; }

  // Reads exactly n bytes; false on time-out, end of stream or error.
  bool ReadExactly(void* buffer, std::size_t n) {
    auto* p = static_cast<std::uint8_t*>(buffer);
    while (n > 0) {
      if (!WaitFor(POLLIN)) return false;
      ssize_t got = recv(fd_, p, n, 0);
      if (got <= 0) return false;
      p += got;
      n -= static_cast<std::size_t>(got);
    }
    return true;
  }
  std::vector<std::uint8_t> Read(std::size_t n) {
    std::vector<std::uint8_t> data(n);
    if (!ReadExactly(data.data(), n)) data.clear();
    return data;
  }
  bool Write(const void* data, std::size_t n) {
    auto* p = static_cast<const std::uint8_t*>(data);
    while (n > 0) {
      if (!WaitFor(POLLOUT)) return false;
      ssize_t put = send(fd_, p, n, MSG_NOSIGNAL);
      if (put <= 0) return false;
      p += put;
      n -= static_cast<std::size_t>(put);
    }
    return true;
  }
  bool Write(const std::string& text) { return Write(text.data(), text.size()); }

  // What the next read sees: "data", "eof" (orderly close), "reset" or
  // "timeout".
  std::string NextEvent() {
    if (!WaitFor(POLLIN)) return "timeout";
    std::uint8_t byte;
    ssize_t got = recv(fd_, &byte, 1, MSG_PEEK);
    if (got > 0) return "data";
    if (got == 0) return "eof";
    return errno == ECONNRESET ? "reset" : "error";
  }

  // Reads and drops everything until the stream ends: "eof" (orderly
  // close), "reset", or "timeout" when nothing came for the peer's
  // patience. Data still unread when a reset arrives is read first.
  std::string DrainToEnd() {
    std::uint8_t scratch[65536];
    for (;;) {
      if (!WaitFor(POLLIN)) return "timeout";
      ssize_t got = recv(fd_, scratch, sizeof scratch, 0);
      if (got > 0) continue;
      if (got == 0) return "eof";
      return errno == ECONNRESET ? "reset" : "error";
    }
  }

  void CloseWrite() { (void)shutdown(fd_, SHUT_WR); }
  // Closes with a reset instead of a FIN, once what was written has been
  // delivered: the reset throws away whatever is still queued here.
  void Reset() {
    (void)WaitUntilDelivered(fd_, kPeerPatienceMs);
    linger l{1, 0};
    (void)setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    Close();
  }
  void Close() {
    if (fd_ >= 0) (void)close(fd_);
    fd_ = -1;
  }

 private:
  bool WaitFor(short events) {
    pollfd p{fd_, events, 0};
    return poll(&p, 1, kPeerPatienceMs) > 0;
  }
  int fd_;
};

class LoopbackPeer {
 public:
  // A receiveBuffer above 0 bounds the accepted connection's receive
  // buffer (and with it the window it offers), so a peer that stops reading
  // closes its window after a few kilobytes instead of megabytes.
  explicit LoopbackPeer(int receiveBuffer = 0) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Set before listen: the accepted socket inherits it, and the window is
    // scaled for it during the handshake.
    if (receiveBuffer > 0) (void)setsockopt(listener_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)bind(listener_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    (void)listen(listener_, 4);
    socklen_t length = sizeof sa;
    (void)getsockname(listener_, reinterpret_cast<sockaddr*>(&sa), &length);
    port_ = ntohs(sa.sin_port);
  }
  ~LoopbackPeer() {
    Join();
    if (listener_ >= 0) (void)close(listener_);
  }
  LoopbackPeer(const LoopbackPeer&) = delete;
  LoopbackPeer& operator=(const LoopbackPeer&) = delete;

  std::uint16_t Port() const { return port_; }

  // Accepts one connection on a thread and runs the script on it; the
  // connection is closed when the script returns.
  void Serve(std::function<void(PeerConnection&)> script) {
    thread_ = std::thread([this, script = std::move(script)] {
      pollfd p{listener_, POLLIN, 0};
      if (poll(&p, 1, kPeerPatienceMs) <= 0) {
        accepted_ = false;
        return;
      }
      int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      accepted_ = fd >= 0;
      if (fd < 0) return;
      PeerConnection connection(fd);
      script(connection);
      connection.Close();
      done_ = true;
    });
  }
  void Join() {
    if (thread_.joinable()) thread_.join();
  }
  bool Accepted() const { return accepted_; }
  bool Done() const { return done_; }

  // A loopback port on which nothing listens: connecting to it is refused.
  static std::uint16_t ClosedPort() {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t length = sizeof sa;
    (void)getsockname(s, reinterpret_cast<sockaddr*>(&sa), &length);
    (void)close(s);
    return ntohs(sa.sin_port);
  }

 private:
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<bool> accepted_{false};
  std::atomic<bool> done_{false};
};

// A flag the test thread raises for the peer thread, waited for with a bound.
class PeerGate {
 public:
  void Open() { open_ = true; }
  bool Wait() const {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPeerPatienceMs);
    while (!open_) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

 private:
  std::atomic<bool> open_{false};
};

// Peers that misbehave at the transport level, as scripts for Serve. Each
// holds its connection open until `release` opens (or its patience runs
// out), then stores in *ending how the connection ended from its side:
// "eof", "reset" or "timeout" (see PeerConnection::DrainToEnd).

// Reads `bytes` and then nothing more: once its receive buffer is full the
// window closes and the other side's sends stall.
inline std::function<void(PeerConnection&)> StopsReadingAfter(std::size_t bytes, PeerGate& release,
                                                               std::string* ending) {
  return [bytes, &release, ending](PeerConnection& c) {
    if (bytes > 0 && c.Read(bytes).size() != bytes) {
      *ending = "short";
      return;
    }
    (void)release.Wait();
    *ending = c.DrainToEnd();
  };
}

// Goes silent right after the connect: it neither reads nor writes, so a
// receive waits for data that never comes and, once the window is full, a
// send stalls too.
inline std::function<void(PeerConnection&)> GoesSilent(PeerGate& release, std::string* ending) {
  return StopsReadingAfter(0, release, ending);
}

// Reads `bytes` of a transfer, then resets the connection in its middle.
inline std::function<void(PeerConnection&)> ResetsAfterReading(std::size_t bytes) {
  return [bytes](PeerConnection& c) {
    if (c.Read(bytes).size() == bytes) c.Reset();
  };
}

}  // namespace hosted::testing
