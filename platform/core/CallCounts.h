// How often each firmware service and protocol member was called, so that a
// test or a tool can see what a driver asks of the firmware per operation.
// Every boot and runtime service counts at its ServiceCall, every member of
// the network interfaces at EnterNetworkService; the key is the name the
// entry gives ("AllocatePool", "EFI_TCP4_PROTOCOL.Receive"). Host code that
// reaches a subsystem directly is not counted, so while a driver runs the
// counts are the calls that driver makes.
//
// The counts only grow, for the life of the process; a caller takes a
// snapshot before and after what it measures.
#pragma once
#include <cstdint>
#include <map>
#include <string>

namespace hosted {

using CallCountSnapshot = std::map<std::string, std::uint64_t>;

// `name` must live as long as the process (a string literal).
void CountCall(const char* name);

// The platform's own services call boot services through the table, as a
// firmware driver does (a TCP4 instance signals a token's event, arms its
// retransmission timer). Those calls are the service's work, not its
// caller's: they are made under a PlatformOwnCalls and not counted, nor is
// anything a notification they run calls.
class PlatformOwnCalls {
 public:
  PlatformOwnCalls();
  ~PlatformOwnCalls();
  PlatformOwnCalls(const PlatformOwnCalls&) = delete;
  PlatformOwnCalls& operator=(const PlatformOwnCalls&) = delete;
};
// Every name called so far with its count.
CallCountSnapshot TakeCallCounts();
// What `after` has more than `before`, names that did not change left out.
CallCountSnapshot CallCountsSince(const CallCountSnapshot& before, const CallCountSnapshot& after);

// What one command cost, from the counts of a run of commands. The polls of
// a wait (TCP4 Poll, and CheckEvent, which a driver calls on its time-out
// timer) follow the peer's timing and are kept apart from the other calls.
struct PerCommandCost {
  double calls = 0;  // every other call into the firmware: boot services and protocol members
  double waitPolls = 0;
  double poolAllocations = 0;
  double eventsCreated = 0;
  double tcp4Calls = 0;           // TCP4 members other than Poll
  double tcp4CallsPerDataIn = 0;  // tcp4Calls of the whole run over dataInPdus; 0 without any
};
// `delta` is CallCountsSince around `commands` commands that received
// `dataInPdus` Data-In PDUs in all.
PerCommandCost PerCommandCostOf(const CallCountSnapshot& delta, std::uint64_t commands, std::uint64_t dataInPdus);

}  // namespace hosted
