// fwhost's fault injector: a TCP proxy on loopback between the hosted
// initiator and a target, which passes bytes through unchanged and, once
// armed, now and then breaks the path as networks and targets do:
//
//   reset      every connection reset at both ends (an RST to each)
//   half-close the target's direction closed toward the initiator (a FIN),
//              the rest reset a second later
//   delay      nothing passes either way for a while (a stalled path)
//   restart    every connection reset and new ones reset at once for a
//              while, as a target that is restarting answers
//
// The kinds asked for take turns. The proxy runs on a thread of its own; the initiator's machine never
// sees it except through its sockets.
#pragma once
#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

namespace fwhost {

struct FaultPlan {
  bool resets = false;
  bool halfCloses = false;
  bool delays = false;
  bool restarts = false;
  // Time between two faults, drawn evenly from this range.
  int minGapMs = 2000;
  int maxGapMs = 6000;
  // A delay's length, drawn evenly from this range, and a restart's.
  int minDelayMs = 50;
  int maxDelayMs = 800;
  int restartMs = 1500;
  // Every piece of data waits this long before it is passed on (a slow
  // link; 0: none). Not a fault: it holds from the start.
  int linkDelayMs = 0;
  std::uint64_t seed = 1;

  bool Any() const { return resets || halfCloses || delays || restarts; }
};

// What was injected so far.
struct FaultCounts {
  unsigned resets = 0, halfCloses = 0, delays = 0, restarts = 0;
  unsigned connections = 0;  // accepted from the initiator
  unsigned Total() const { return resets + halfCloses + delays + restarts; }
};

class FaultProxy {
 public:
  // Listens on 127.0.0.1 (a free port) and passes each connection on to
  // upstreamHost:upstreamPort.
  FaultProxy(const std::string& upstreamHost, std::uint16_t upstreamPort, FaultPlan plan);
  ~FaultProxy();
  FaultProxy(const FaultProxy&) = delete;
  FaultProxy& operator=(const FaultProxy&) = delete;

  bool Ok() const { return listener_ >= 0; }
  const std::string& Error() const { return error_; }
  std::uint16_t Port() const { return port_; }

  // Faults start from here (the first one a gap from now); before, the
  // proxy only passes bytes, so a machine can boot through it undisturbed.
  void Arm() { armed_ = true; }
  // Faults stop (a fault under way still ends as it would).
  void Disarm() { armed_ = false; }
  FaultCounts Injected() const;

 private:
  void Run();

  std::string upstreamHost_;
  std::uint16_t upstreamPort_;
  FaultPlan plan_;
  int listener_ = -1;
  int wake_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::string error_;
  std::atomic<bool> armed_{false};
  std::atomic<bool> stopping_{false};
  std::atomic<unsigned> resets_{0}, halfCloses_{0}, delays_{0}, restarts_{0}, connections_{0};
  std::thread thread_;
};

}  // namespace fwhost
