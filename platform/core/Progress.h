// Idle progress: how a waiting firmware caller lets the outside world move.
//
// Boot services are single-threaded, so while a driver polls CheckEvent or
// blocks in WaitForEvent nothing else runs unless the platform lets it. A
// ProgressSource is anything outside the event system that can make progress
// on its own: typically a host socket behind an emulated network device. The
// event system asks every registered source to make progress whenever a
// caller waits for an event that is not signalled:
//
//   - CheckEvent on an unsignalled event (one short step per call),
//   - WaitForEvent while none of its events is signalled (repeatedly),
//   - Stall (virtual mode: one step without waiting; real mode: the stall's
//     time is spent waiting in the sources instead of sleeping),
//   - EventSystem::Idle(), for platform services that a caller polls in a
//     loop (a network Poll, for instance).
//
// Virtual time. In ClockMode::Virtual the clock stands still unless a test
// advances it or the platform jumps it. The event system jumps the clock to
// the earliest timer deadline still in the future, which fires that timer,
// once the waiting caller has been idle "long enough":
//
//   - at least EventSystem::IdleChecksBeforeJump() idle steps in a row with
//     no source making progress, no movement of the clock and no wait ending
//     with a signal taken (so a single CheckEvent on a fresh timer still
//     answers EFI_NOT_READY), and
//   - when any source is registered, also at least
//     EventSystem::IdleGracePeriod() of real time spent waiting since the
//     last progress (time the caller is busy between looks, beyond a polling
//     loop's usual gap, does not count), so a real peer in another process is
//     given time to answer before a firmware time-out runs out (one second
//     by default). With no source registered, or none that awaits anything
//     outside (a DHCP exchange on a port with no link, a connect to a host
//     that is not reachable), nothing outside can happen, so no real time
//     is spent at all.
//
// A WaitForEvent that meets those conditions with no timer pending can never
// end: it reports that on stderr and answers EFI_DEVICE_ERROR instead of
// hanging.
//
// Real time. In ClockMode::Real time moves by itself and nothing jumps. An
// idle step waits in the host, in one poll() over the descriptors of every
// source. A single look (CheckEvent, a network Poll) waits no longer than
// its caller asked (a CheckEvent one millisecond), and less when no source
// has anything to wait on: the caller may have its own progress to see (a
// token that has just completed). A caller that is known to wait blocks
// instead, until the earliest armed timer deadline or a descriptor's event
// (at most EventSystem::kLongestIdleWaitMs, so that nothing the platform
// cannot see is left unlooked at for long), and a source with nothing to
// wait on does not cut that short: WaitForEvent, the platform's own waits,
// and a CheckEvent that finds the same event unsignalled as the previous
// CheckEvent did with nothing moved in between (a polling loop: check the
// time-out, poll the network, again). Such a loop never spins.
#pragma once

#include <poll.h>

#include <cstddef>
#include <vector>

namespace hosted {

class ProgressSource {
 public:
  virtual ~ProgressSource() = default;
  // Make whatever progress is possible now, waiting at most maxWaitMs of
  // real time for outside activity; true if anything happened.
  virtual bool Progress(int maxWaitMs) = 0;
  // Whether Progress(n) makes, without waiting, all the progress that
  // Progress(0) would make: its wait ends as soon as there is anything to
  // do. Such a source, when it is the only one, is asked once with the
  // whole wait instead of first without waiting (one look at the host
  // instead of two).
  virtual bool WaitEndsAtProgress() const { return false; }
  // Whether the source's waits are all on host descriptors that it states
  // through AddWaitDescriptors. Such sources are waited for together, in
  // one poll(), and may be waited for as long as the idle step needs; any
  // other source is given a share of a short wait through Progress.
  virtual bool WaitsOnDescriptors() const { return false; }
  // Appends the descriptors (and the events) on which the source would make
  // progress now; none when nothing outside can move it.
  virtual void AddWaitDescriptors(std::vector<pollfd>& /*fds*/) {}
  // Whether anything outside may still move the source: a peer that can
  // answer, even one whose answer is not waited for yet (data held back).
  // When no source has one, the virtual clock jumps without a grace period.
  virtual bool AwaitsOutside() const { return true; }
};

// The registered sources, polled in registration order. A source may remove
// itself (or another) from within Progress.
class ProgressSources {
 public:
  void Add(ProgressSource* source);
  void Remove(ProgressSource* source);
  bool Empty() const { return sources_.empty(); }
  std::size_t Count() const { return sources_.size(); }

  // Every source once without waiting; when none progressed and maxWaitMs is
  // positive, the sources are waited for: in one poll() of their
  // descriptors, or, when one of them waits in its own way, with the wait
  // shared out among them. True if any progressed. It may return before the
  // wait is over with nothing done (no source had anything to wait on).
  bool PollAll(int maxWaitMs);
  // Every source waits on descriptors, so a long wait holds up none.
  bool AllWaitOnDescriptors() const;
  // Whether any source awaits something outside.
  bool OutsideCanAnswer() const;

 private:
  bool Contains(ProgressSource* source) const;
  bool PollOnce(int maxWaitMs);
  std::vector<ProgressSource*> sources_;
  std::vector<pollfd> fds_;  // kept, so a wait does not allocate
  bool polling_ = false;
};

}  // namespace hosted
