// The fault injector between a client socket and an echo server of the
// test's own: bytes pass unchanged, and each kind of fault reaches the
// client as a network or a restarting target would make it.
#include "tools/fwhost/FaultProxy.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Echoes every connection back until the test ends.
class EchoServer {
 public:
  // Port 0 in the zeroed address lets the kernel choose a free port, and getsockname reads back
  // which one it was. If a step fails, port_ stays 0. The thread starts last, because Run uses
  // listener_ from its first round.
  EchoServer() {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof sa;
    if (bind(listener_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 && listen(listener_, 8) == 0 &&
        getsockname(listener_, reinterpret_cast<sockaddr*>(&sa), &length) == 0) {
      port_ = ntohs(sa.sin_port);
    }
    thread_ = std::thread([this] { Run(); });
  }
  // Run looks at the flag at least every 20 ms, when its poll times out. The join comes before the
  // close, so Run never polls a descriptor that is already closed.
  ~EchoServer() {
    stopping_ = true;
    thread_.join();
    (void)close(listener_);
  }
  std::uint16_t Port() const { return port_; }

 private:
  void Run() {
    std::vector<int> peers;
    while (!stopping_) {
      // Built anew each round: slot 0 is the listener, the peers follow from slot 1. A peer
      // accepted below is not in this round's set and is first read in the next one.
      std::vector<pollfd> fds = {{listener_, POLLIN, 0}};
      for (int p : peers) fds.push_back({p, POLLIN, 0});
      if (poll(fds.data(), fds.size(), 20) <= 0) continue;
      if (fds[0].revents & POLLIN) peers.push_back(accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC));
      for (std::size_t i = 1; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        char buffer[65536];
        ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
        if (got <= 0) {
          (void)close(fds[i].fd);
          // The loop walks fds, a copy of the descriptors, so shrinking peers here skips nobody.
          peers.erase(std::find(peers.begin(), peers.end(), fds[i].fd));
          continue;
        }
        // send may take only part of the buffer, so the rest is offered again from where it
        // stopped. MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE
        // that would end the test process.
        for (ssize_t sent = 0; sent < got;) {
          ssize_t put = send(fds[i].fd, buffer + sent, std::size_t(got - sent), MSG_NOSIGNAL);
          if (put <= 0) break;
          sent += put;
        }
      }
    }
    for (int p : peers) (void)close(p);
  }

  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

int Connect(std::uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    (void)close(fd);
    return -1;
  }
  return fd;
}

// What the next read brings within `ms`: the bytes, or "eof", "reset",
// "timeout".
std::string ReadSome(int fd, std::size_t want, int ms = 3000) {
  std::string got;
  // One deadline for the whole call, not one per read. Bytes that came before a timeout or an end
  // of stream are returned as they are, so the words appear only when nothing was read; a read
  // error is reported even after some bytes.
  const auto until = Clock::now() + std::chrono::milliseconds(ms);
  while (got.size() < want) {
    const int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count());
    pollfd p{fd, POLLIN, 0};
    if (left <= 0 || poll(&p, 1, left) <= 0) return got.empty() ? "timeout" : got;
    char buffer[65536];
    ssize_t n = read(fd, buffer, std::min(sizeof buffer, want - got.size()));
    if (n == 0) return got.empty() ? "eof" : got;
    if (n < 0) return errno == ECONNRESET ? "reset" : "error";
    got.append(buffer, std::size_t(n));
  }
  return got;
}

bool Send(int fd, const std::string& bytes) {
  return send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size());
}

TEST(FaultProxy, PassesBytesUnchangedUntilArmed) {
  EchoServer echo;
  fwhost::FaultPlan plan;
  plan.resets = true;
  plan.minGapMs = plan.maxGapMs = 100;
  fwhost::FaultProxy proxy("127.0.0.1", echo.Port(), plan);
  ASSERT_TRUE(proxy.Ok()) << proxy.Error();
  int fd = Connect(proxy.Port());
  ASSERT_GE(fd, 0);
  std::string big(1 << 20, '\0');
  // The i * 7 part repeats every 256 bytes and i / 4096 adds one per 4096-byte block: byte 0 is 0,
  // byte 4096 is 1. All 256 blocks of the MiB differ, so a lost or swapped block shows.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = char(i * 7 + i / 4096);
  // Sending runs beside the reading: a MiB can be more than the socket buffers on the way hold,
  // and a blocking send would then wait for a reader that has not started.
  std::thread writer([&] { EXPECT_TRUE(Send(fd, big)); });
  EXPECT_EQ(ReadSome(fd, big.size()), big);
  writer.join();
  // Three times the 100 ms gap: an unarmed proxy that injected anyway would have done so by now.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(Send(fd, "still here"));
  EXPECT_EQ(ReadSome(fd, 10), "still here");
  EXPECT_EQ(proxy.Injected().Total(), 0u);
  (void)close(fd);
}

TEST(FaultProxy, EachFaultReachesTheClientAsItShould) {
  EchoServer echo;
  struct Row {
    const char* name;
    void (*plan)(fwhost::FaultPlan&);
    const char* seen;  // what the client's next read brings after the fault
  };
  const Row rows[] = {
      {"reset", [](fwhost::FaultPlan& p) { p.resets = true; }, "reset"},
      {"half-close", [](fwhost::FaultPlan& p) { p.halfCloses = true; }, "eof"},
      {"restart", [](fwhost::FaultPlan& p) { p.restarts = true; }, "reset"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fwhost::FaultPlan plan;
    row.plan(plan);
    plan.minGapMs = plan.maxGapMs = 200;
    plan.restartMs = 1000;
    fwhost::FaultProxy proxy("127.0.0.1", echo.Port(), plan);
    ASSERT_TRUE(proxy.Ok()) << proxy.Error();
    int fd = Connect(proxy.Port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(Send(fd, "ping"));
    ASSERT_EQ(ReadSome(fd, 4), "ping");
    proxy.Arm();
    EXPECT_EQ(ReadSome(fd, 4, 2000), row.seen);
    (void)close(fd);
    // The read returned when the fault arrived, so this comes well within the next 200 ms gap and
    // the count stays at one.
    proxy.Disarm();
    EXPECT_EQ(proxy.Injected().Total(), 1u);
    if (std::string(row.name) == "restart") {
      // While it restarts, a new connection is reset at once.
      int again = Connect(proxy.Port());
      ASSERT_GE(again, 0);
      EXPECT_EQ(ReadSome(again, 4), "reset");
      (void)close(again);
      // The restart began before this sleep and lasts restartMs, 1000 ms, so it is over when the
      // sleep ends.
      std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    }
    // Afterwards the path works again.
    int next = Connect(proxy.Port());
    ASSERT_GE(next, 0);
    ASSERT_TRUE(Send(next, "pong"));
    EXPECT_EQ(ReadSome(next, 4), "pong");
    (void)close(next);
  }
}

TEST(FaultProxy, ADelayHoldsEverythingForAWhileAndLosesNothing) {
  EchoServer echo;
  fwhost::FaultPlan plan;
  plan.delays = true;
  plan.minGapMs = plan.maxGapMs = 100;
  plan.minDelayMs = plan.maxDelayMs = 600;
  fwhost::FaultProxy proxy("127.0.0.1", echo.Port(), plan);
  ASSERT_TRUE(proxy.Ok()) << proxy.Error();
  int fd = Connect(proxy.Port());
  ASSERT_GE(fd, 0);
  proxy.Arm();
  // Waits until the delay has begun, looking about every millisecond; the gap before it is 100 ms.
  for (int i = 0; i < 300 && proxy.Injected().delays == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  proxy.Disarm();
  ASSERT_GE(proxy.Injected().delays, 1u);
  const auto sent = Clock::now();
  ASSERT_TRUE(Send(fd, "held"));
  EXPECT_EQ(ReadSome(fd, 4), "held");
  // The delay is 600 ms but started a little before the send. Half of it is asked for, which
  // leaves room for a slow machine.
  EXPECT_GE(Clock::now() - sent, std::chrono::milliseconds(300));
  (void)close(fd);
}

}  // namespace
