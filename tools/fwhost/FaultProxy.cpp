/*
 * Relays TCP connections from a loopback port to an upstream IPv4 address and, while armed, breaks
 * or delays them on a random schedule. The constructor opens the listener and starts one thread;
 * Run, on that thread, owns every link and does all the socket work in a single poll loop. Each
 * round injects a fault if one is due, retires finished links, polls, accepts new connections and
 * then moves bytes. Data read from one end waits in the other end's queue until it is due. The
 * destructor stops the thread before it closes the descriptors the loop uses.
 */
#include "tools/fwhost/FaultProxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <memory>
#include <random>
#include <vector>

namespace fwhost {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Data held for one side beyond this is not read from the other side
// until it drains, so a slow side never makes the proxy hoard.
constexpr std::size_t kHeldBytesLimit = 4u << 20;
// How long a half-closed link lives on before it is reset, unless both sides finish sooner.
constexpr int kHalfCloseLingerMs = 1000;

// One read's worth of bytes with the time it may be passed on. sent marks how far a partial send
// got, so the next one resumes there.
struct Chunk {
  Clock::time_point due;
  std::string bytes;
  std::size_t sent = 0;
};

// One end of a proxied connection: its socket, whether it has said all it
// will, and what waits to be written to it.
struct End {
  int fd = -1;
  bool readDone = false;   // it sent a FIN
  bool writeShut = false;  // we sent it a FIN (or half-closed it)
  std::deque<Chunk> out;
  // Unsent bytes across all of out. It must move together with out, since the limit on reading
  // from the other side rests on it.
  std::size_t held = 0;
};

struct Link {
  End initiator, target;
  bool halfClosed = false;
  Clock::time_point killAt{};
  bool dead = false;
};

void ResetClose(int& fd) {
  if (fd < 0) return;
  // Lingering for zero seconds makes close send a reset and drop unsent data, where a plain close
  // would end with a FIN.
  linger l{1, 0};
  (void)setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  (void)close(fd);
  // Marks the descriptor as gone, so a second reset of the same link does nothing and cannot close
  // a number that has been reused.
  fd = -1;
}

void Reset(Link& link) {
  ResetClose(link.initiator.fd);
  ResetClose(link.target.fd);
  link.dead = true;
}

// Non-blocking mode matters because one thread serves every socket and reads until there is
// nothing left. TCP_NODELAY keeps small PDUs from being held back on top of the planned delay.
void Prepare(int fd) {
  (void)fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  int one = 1;
  (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// A loopback connect is answered at once: refused or made.
int ConnectUpstream(const sockaddr_in& to) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    (void)close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

FaultProxy::FaultProxy(const std::string& upstreamHost, std::uint16_t upstreamPort, FaultPlan plan)
    : upstreamHost_(upstreamHost), upstreamPort_(upstreamPort), plan_(plan) {
  in_addr address{};
  if (inet_pton(AF_INET, upstreamHost_.c_str(), &address) != 1) {
    error_ = "the target's host " + upstreamHost_ + " is not an IPv4 address";
    return;
  }
  if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
    error_ = std::string("no pipe: ") + std::strerror(errno);
    return;
  }
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays 0, so the kernel picks a free one; getsockname then writes it back into sa for
  // port_.
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof sa;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(fd, 16) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &length) != 0) {
    error_ = std::string("no listening socket on loopback: ") + std::strerror(errno);
    if (fd >= 0) (void)close(fd);
    return;
  }
  // The accept loop in Run goes on until accept4 fails, so a blocking listener would hang the
  // thread after the last waiting connection.
  Prepare(fd);
  listener_ = fd;
  port_ = ntohs(sa.sin_port);
  // Started last, because Run uses the pipe and the listener from its first round.
  thread_ = std::thread([this] { Run(); });
}

FaultProxy::~FaultProxy() {
  // Set before the byte is written, so the woken loop sees it. The join must come before the
  // closes, as the thread still polls these descriptors. The checks cover a constructor that
  // returned early with error_ set.
  stopping_ = true;
  if (wake_[1] >= 0) (void)write(wake_[1], "x", 1);
  if (thread_.joinable()) thread_.join();
  if (listener_ >= 0) (void)close(listener_);
  for (int& fd : wake_) {
    if (fd >= 0) (void)close(fd);
  }
}

FaultCounts FaultProxy::Injected() const {
  FaultCounts c;
  c.resets = resets_;
  c.halfCloses = halfCloses_;
  c.delays = delays_;
  c.restarts = restarts_;
  c.connections = connections_;
  return c;
}

void FaultProxy::Run() {
  sockaddr_in upstream{};
  upstream.sin_family = AF_INET;
  upstream.sin_port = htons(upstreamPort_);
  (void)inet_pton(AF_INET, upstreamHost_.c_str(), &upstream.sin_addr);
  // The same seed gives the same sequence of gaps and delays, though what traffic each fault hits
  // still depends on timing.
  std::mt19937_64 random(plan_.seed);
  auto between = [&](int low, int high) { return milliseconds(std::uniform_int_distribution<int>(low, high)(random)); };
  std::vector<std::unique_ptr<Link>> links;
  bool wasArmed = false;
  Clock::time_point nextFault{}, stalledUntil{}, restartingUntil{};
  unsigned turn = 0;

  // Each count goes up before its fault acts, so whoever sees the fault
  // sees it counted.
  auto inject = [&](Clock::time_point now) {
    std::vector<int> kinds;
    if (plan_.resets) kinds.push_back(0);
    if (plan_.halfCloses) kinds.push_back(1);
    if (plan_.delays) kinds.push_back(2);
    if (plan_.restarts) kinds.push_back(3);
    if (kinds.empty()) return;
    // In turn, from a random first one: every kind asked for comes soon.
    if (turn == 0) turn = 1 + std::uniform_int_distribution<unsigned>(0, 3)(random);
    // With only resets and delays asked for, kinds is {0, 2}; a turn of 3 picks the delay, 4 the
    // reset, 5 the delay again.
    switch (kinds[turn++ % kinds.size()]) {
      case 0:
        ++resets_;
        for (auto& l : links) Reset(*l);
        break;
      case 1:
        ++halfCloses_;
        for (auto& l : links) {
          if (l->dead || l->halfClosed) continue;
          (void)shutdown(l->initiator.fd, SHUT_WR);
          // From here the target's data is read and thrown away, because readInto queues nothing
          // for an end with writeShut set. The initiator's own data still reaches the target until
          // killAt.
          l->initiator.writeShut = true;
          l->initiator.out.clear();
          l->initiator.held = 0;
          l->halfClosed = true;
          l->killAt = now + milliseconds(kHalfCloseLingerMs);
        }
        break;
      case 2:
        ++delays_;
        // Nothing is dropped during a stall: the loop just stops asking for reads and writes, and
        // the bytes wait in the queues and the kernel.
        stalledUntil = now + between(plan_.minDelayMs, plan_.maxDelayMs);
        break;
      default:
        ++restarts_;
        // Until then the listener stays open, but each new connection is accepted and reset at
        // once, with no attempt to reach the target.
        restartingUntil = now + milliseconds(plan_.restartMs);
        for (auto& l : links) Reset(*l);
        break;
    }
  };

  // Moves what `from` sent into `to`'s queue; false when the link broke.
  auto readInto = [&](End& from, End& to, Clock::time_point now) {
    char buffer[65536];
    for (;;) {
      ssize_t got = read(from.fd, buffer, sizeof buffer);
      if (got > 0) {
        if (!to.writeShut) {
          to.out.push_back({now + milliseconds(plan_.linkDelayMs), std::string(buffer, std::size_t(got))});
          to.held += std::size_t(got);
        }
        // Checked after each read of up to 64K, so held can pass the limit by less than one
        // buffer. POLLIN is then left off until writeDue has drained the queue.
        if (to.held >= kHeldBytesLimit) return true;
        continue;
      }
      if (got == 0) {
        from.readDone = true;
        return true;
      }
      // These errors only mean there is nothing to read for now; any other makes the caller reset
      // both sides.
      return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    }
  };
  auto writeDue = [&](End& to, Clock::time_point now) {
    while (!to.out.empty() && to.out.front().due <= now) {
      Chunk& c = to.out.front();
      // MSG_NOSIGNAL turns a write to a closed peer into an error return, where SIGPIPE would end
      // the process.
      ssize_t put = send(to.fd, c.bytes.data() + c.sent, c.bytes.size() - c.sent, MSG_NOSIGNAL);
      if (put < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
      c.sent += std::size_t(put);
      to.held -= std::size_t(put);
      // A short send means the socket is full, so the rest waits for the next POLLOUT.
      if (c.sent < c.bytes.size()) return true;
      to.out.pop_front();
    }
    return true;
  };

  while (!stopping_) {
    Clock::time_point now = Clock::now();
    // Only the change from unarmed to armed sets the first gap, so arming never causes a fault at
    // once unless the gap drawn is 0.
    if (armed_ && !wasArmed) nextFault = now + between(plan_.minGapMs, plan_.maxGapMs);
    wasArmed = armed_;
    if (wasArmed && plan_.Any() && now >= nextFault) {
      inject(now);
      nextFault = now + between(plan_.minGapMs, plan_.maxGapMs);
    }
    for (auto& l : links) {
      if (!l->dead && l->halfClosed && now >= l->killAt) Reset(*l);
      // A side that said all it will, once its words are passed on, is
      // closed toward the other side too.
      for (auto [from, to] : {std::pair{&l->initiator, &l->target}, std::pair{&l->target, &l->initiator}}) {
        if (!l->dead && from->readDone && to->out.empty() && !to->writeShut) {
          (void)shutdown(to->fd, SHUT_WR);
          to->writeShut = true;
        }
      }
      // Both directions have carried their FIN by now, so a plain close is enough and no reset is
      // sent.
      if (!l->dead && l->initiator.readDone && l->target.readDone && l->initiator.writeShut && l->target.writeShut) {
        (void)close(l->initiator.fd);
        (void)close(l->target.fd);
        l->initiator.fd = l->target.fd = -1;
        l->dead = true;
      }
    }
    // The only place links are freed, and it comes before owners is built, so the raw pointers
    // there stay valid for the round.
    links.erase(std::remove_if(links.begin(), links.end(), [](const auto& l) { return l->dead; }), links.end());

    const bool stalled = now < stalledUntil;
    // Caps the sleep at 100 ms, so a change of armed_ is noticed even when no traffic wakes the
    // loop.
    Clock::time_point wakeAt = now + milliseconds(100);
    if (wasArmed && plan_.Any()) wakeAt = std::min(wakeAt, nextFault);
    if (stalled) wakeAt = std::min(wakeAt, stalledUntil);
    std::vector<pollfd> fds = {{wake_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
    std::vector<std::pair<Link*, End*>> owners;
    for (auto& l : links) {
      if (l->halfClosed) wakeAt = std::min(wakeAt, l->killAt);
      for (auto [self, other] : {std::pair{&l->initiator, &l->target}, std::pair{&l->target, &l->initiator}}) {
        short events = 0;
        if (!stalled && !self->readDone && other->held < kHeldBytesLimit) events |= POLLIN;
        if (!stalled && !self->out.empty()) {
          if (self->out.front().due <= now) {
            events |= POLLOUT;
          } else {
            wakeAt = std::min(wakeAt, self->out.front().due);
          }
        }
        // A socket that has said all it will reports a hang-up for ever;
        // it is only looked at while something waits to be written to it.
        fds.push_back({self->readDone && events == 0 ? -1 : self->fd, events, 0});
        owners.push_back({l.get(), self});
      }
    }
    const int waitMs =
        int(std::max<std::int64_t>(0, std::chrono::duration_cast<milliseconds>(wakeAt - now).count()));
    if (poll(fds.data(), fds.size(), waitMs) < 0 && errno != EINTR) break;
    now = Clock::now();
    if (fds[0].revents & POLLIN) {
      char drain[16];
      while (read(wake_[0], drain, sizeof drain) > 0) {
      }
    }
    if (fds[1].revents & POLLIN) {
      for (;;) {
        int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) break;
        // Counted before the upstream is tried, so connections turned away during a restart are
        // included.
        ++connections_;
        int up = now < restartingUntil ? -1 : ConnectUpstream(upstream);
        if (up < 0) {
          ResetClose(fd);
          continue;
        }
        Prepare(fd);
        Prepare(up);
        auto l = std::make_unique<Link>();
        l->initiator.fd = fd;
        l->target.fd = up;
        links.push_back(std::move(l));
      }
    }
    // owners[i] belongs to fds[i + 2], after the pipe and the listener. Links accepted just above
    // have no entry yet and are first polled in the next round.
    for (std::size_t i = 0; i < owners.size(); ++i) {
      auto [link, self] = owners[i];
      // Both ends of a link are listed, so the first one's failure may already have closed the
      // second's descriptor.
      if (link->dead) continue;
      End* other = self == &link->initiator ? &link->target : &link->initiator;
      const short revents = fds[i + 2].revents;
      bool fine = true;
      // Hang-ups and errors go through read as well, which tells an orderly end (0) from a broken
      // connection.
      if (revents & (POLLIN | POLLHUP | POLLERR)) fine = readInto(*self, *other, now);
      if (fine && (revents & POLLOUT)) fine = writeDue(*self, now);
      // A side that reset its connection resets the other side's as well.
      if (!fine) Reset(*link);
    }
  }
  // Links still open at shutdown are reset, not drained, so whatever was queued is lost.
  for (auto& l : links) Reset(*l);
}

}  // namespace fwhost
