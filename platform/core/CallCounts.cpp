/*
 * Counts calls by name in one process-wide table and turns the counts into costs per command.
 * CountCall adds to the table unless a PlatformOwnCalls object is alive. TakeCallCounts copies the
 * table, CallCountsSince subtracts an earlier copy from a later one, and PerCommandCostOf sorts
 * that difference into averages.
 */
#include "platform/core/CallCounts.h"

#include <unordered_map>

namespace hosted {
namespace {

// Keyed by the entry's literal: one name may have several addresses (two
// translation units spelling it), which the snapshot adds up.
std::unordered_map<const char*, std::uint64_t>& Counts() {
  static std::unordered_map<const char*, std::uint64_t> counts;
  return counts;
}

constexpr const char kTcp4Prefix[] = "EFI_TCP4_PROTOCOL.";

// Boot services are single-threaded.
unsigned gOwnCallDepth = 0;

}  // namespace

void CountCall(const char* name) {
  // A depth rather than a flag, so when scopes nest, the end of the inner one does not resume
  // counting.
  if (gOwnCallDepth == 0) ++Counts()[name];
}

PlatformOwnCalls::PlatformOwnCalls() { ++gOwnCallDepth; }
PlatformOwnCalls::~PlatformOwnCalls() { --gOwnCallDepth; }

CallCountSnapshot TakeCallCounts() {
  CallCountSnapshot snapshot;
  for (const auto& [name, count] : Counts()) snapshot[name] += count;
  return snapshot;
}

CallCountSnapshot CallCountsSince(const CallCountSnapshot& before, const CallCountSnapshot& after) {
  CallCountSnapshot delta;
  for (const auto& [name, count] : after) {
    auto it = before.find(name);
    std::uint64_t earlier = it == before.end() ? 0 : it->second;
    // Names missing from the earlier snapshot start at 0. The test drops unchanged names and keeps
    // the unsigned subtraction from wrapping.
    if (count > earlier) delta[name] = count - earlier;
  }
  return delta;
}

PerCommandCost PerCommandCostOf(const CallCountSnapshot& delta, std::uint64_t commands, std::uint64_t dataInPdus) {
  std::uint64_t calls = 0, polls = 0, allocations = 0, events = 0, tcp4 = 0;
  for (const auto& [name, count] : delta) {
    const bool isTcp4 = name.compare(0, sizeof kTcp4Prefix - 1, kTcp4Prefix) == 0;
    if (name == "CheckEvent" || name == "EFI_TCP4_PROTOCOL.Poll") {
      polls += count;
      // Skipping the rest keeps Poll out of the TCP4 sum too, although its name has the prefix.
      continue;
    }
    calls += count;
    if (name == "AllocatePool") allocations += count;
    if (name == "CreateEvent" || name == "CreateEventEx") events += count;
    if (isTcp4) tcp4 += count;
  }
  PerCommandCost cost;
  if (commands == 0) return cost;
  const double n = double(commands);
  cost.calls = double(calls) / n;
  cost.waitPolls = double(polls) / n;
  cost.poolAllocations = double(allocations) / n;
  cost.eventsCreated = double(events) / n;
  cost.tcp4Calls = double(tcp4) / n;
  cost.tcp4CallsPerDataIn = dataInPdus == 0 ? 0 : double(tcp4) / double(dataInPdus);
  return cost;
}

}  // namespace hosted
