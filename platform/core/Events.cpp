#include "platform/core/Events.h"

#include <cstdio>
#include <new>

#include "platform/core/Clock.h"
#include "platform/core/Pool.h"
#include "platform/core/ServiceCall.h"

namespace hosted {
namespace {

// Handles are this tag plus 16 times the serial: never a host address, never
// reused, and never null.
constexpr UINT64 kHandleTag = 0xE7E0000000000000ull;
// Bits 4 to 47 hold the serial, which leaves it 44 bits. Serial 3 gives the handle
// 0xE7E0000000000030.
constexpr UINT64 kHandleSerialMask = 0x0000FFFFFFFFFFF0ull;

constexpr UINT32 kNotifyBits = EVT_NOTIFY_WAIT | EVT_NOTIFY_SIGNAL;
// The bits a caller may combine freely. EVT_SIGNAL_EXIT_BOOT_SERVICES is 0x201, whose lowest bit
// is outside this set, so CreateRecord has to compare such types as whole values before it applies
// the mask.
constexpr UINT32 kPlainBits = EVT_TIMER | EVT_RUNTIME | kNotifyBits;

EFI_STATUS EFIAPI CreateEventService(UINT32 type, EFI_TPL tpl, EFI_EVENT_NOTIFY notify, VOID* context,
                                     EFI_EVENT* event) {
  ServiceCall call("CreateEvent", TPL_NOTIFY);
  // The return address is taken here, not deeper down, so that it points into the code that called
  // the boot service; Create passes it on to the pool with the record's allocation.
  return Platform::Current().events().Create(type, tpl, notify, context, nullptr, event,
                                             __builtin_return_address(0));
}

EFI_STATUS EFIAPI CreateEventExService(UINT32 type, EFI_TPL tpl, EFI_EVENT_NOTIFY notify, const VOID* context,
                                       const EFI_GUID* group, EFI_EVENT* event) {
  ServiceCall call("CreateEventEx", TPL_NOTIFY);
  // Those two types name their group themselves; with CreateEventEx the
  // group GUID is the way to ask for it.
  if (group != nullptr && (type == EVT_SIGNAL_EXIT_BOOT_SERVICES || type == EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE))
    return EFI_INVALID_PARAMETER;
  return Platform::Current().events().Create(type, tpl, notify, context, group, event,
                                             __builtin_return_address(0));
}

// Interrupt handlers signal events, so SignalEvent is allowed at every
// level; the services that allocate or free an event's record, and those
// that look at timers, stop at TPL_NOTIFY.
EFI_STATUS EFIAPI SignalEventService(EFI_EVENT event) {
  ServiceCall call("SignalEvent", TPL_HIGH_LEVEL);
  return Platform::Current().events().Signal(event);
}
EFI_STATUS EFIAPI CheckEventService(EFI_EVENT event) {
  ServiceCall call("CheckEvent", TPL_NOTIFY);
  return Platform::Current().events().Check(event, /*timersJustLooked=*/true);
}
EFI_STATUS EFIAPI CloseEventService(EFI_EVENT event) {
  ServiceCall call("CloseEvent", TPL_NOTIFY);
  return Platform::Current().events().Close(event);
}
// Above TPL_APPLICATION WaitForEvent answers EFI_UNSUPPORTED, as UEFI
// defines, so a caller may fall back to polling.
EFI_STATUS EFIAPI WaitForEventService(UINTN count, EFI_EVENT* events, UINTN* index) {
  ServiceCall call("WaitForEvent", TPL_HIGH_LEVEL);
  return Platform::Current().events().Wait(count, events, index);
}
EFI_STATUS EFIAPI SetTimerService(EFI_EVENT event, EFI_TIMER_DELAY type, UINT64 trigger) {
  ServiceCall call("SetTimer", TPL_NOTIFY);
  return Platform::Current().events().SetTimer(event, type, trigger);
}
EFI_TPL EFIAPI RaiseTplService(EFI_TPL tpl) {
  ServiceCall call("RaiseTPL", TPL_HIGH_LEVEL);
  return Platform::Current().events().RaiseTpl(tpl);
}
VOID EFIAPI RestoreTplService(EFI_TPL tpl) {
  ServiceCall call("RestoreTPL", TPL_HIGH_LEVEL);
  Platform::Current().events().RestoreTpl(tpl);
}
EFI_STATUS EFIAPI ExitBootServicesService(EFI_HANDLE image, UINTN mapKey) {
  ServiceCall call("ExitBootServices", TPL_APPLICATION);
  return Platform::Current().events().ExitBootServices(image, mapKey);
}

}  // namespace

EventSystem::EventSystem(Platform& platform) : platform_(platform) {
  idleSince_ = std::chrono::steady_clock::now();
}

EventSystem::~EventSystem() {
  // Events a test left open: the account has already reported them.
  for (auto& [serial, e] : events_) FreeRecord(e);
}

// The record was built by placement new, so it is destroyed by hand and its memory then returned
// to where it came from. The flag is copied first, as it cannot be read once the destructor has
// run.
void EventSystem::FreeRecord(Event* e) {
  bool platformOwned = e->platformOwned;
  e->~Event();
  if (platformOwned)
    ::operator delete(e);
  else
    (void)platform_.pool().Free(e);
}

// The table entries are plain functions that look up Platform::Current() on each call, so the
// table holds no pointer to this object. Entries not named here keep their values.
void EventSystem::Install(EFI_BOOT_SERVICES& bs) {
  bs.RaiseTPL = RaiseTplService;
  bs.RestoreTPL = RestoreTplService;
  bs.CreateEvent = CreateEventService;
  bs.CreateEventEx = CreateEventExService;
  bs.SetTimer = SetTimerService;
  bs.WaitForEvent = WaitForEventService;
  bs.SignalEvent = SignalEventService;
  bs.CloseEvent = CloseEventService;
  bs.CheckEvent = CheckEventService;
  bs.ExitBootServices = ExitBootServicesService;
}

EventSystem::Event* EventSystem::Find(EFI_EVENT handle) const {
  UINT64 value = reinterpret_cast<UINT64>(handle);
  // Checks the tag and the low four bits together, so null, a misaligned value or an ordinary
  // address is refused before any search. The bare tag passes but means serial 0, which is never
  // given out.
  if ((value & ~kHandleSerialMask) != kHandleTag) return nullptr;
  return FindSerial((value & kHandleSerialMask) >> 4);
}

EventSystem::Event* EventSystem::FindSerial(UINT64 serial) const {
  auto it = events_.find(serial);
  return it == events_.end() ? nullptr : it->second;
}

EFI_EVENT EventSystem::HandleOf(const Event& e) const {
  return reinterpret_cast<EFI_EVENT>(kHandleTag | (e.serial << 4));
}

EFI_STATUS EventSystem::Create(UINT32 type, EFI_TPL tpl, EFI_EVENT_NOTIFY notify, const VOID* context,
                               const EFI_GUID* group, EFI_EVENT* event, const void* caller) {
  return CreateRecord(type, tpl, notify, context, group, event, caller, false);
}

EFI_STATUS EventSystem::CreatePlatformEvent(UINT32 type, EFI_TPL tpl, EFI_EVENT_NOTIFY notify, VOID* context,
                                            EFI_EVENT* event) {
  return CreateRecord(type, tpl, notify, context, nullptr, event, nullptr, true);
}

EFI_STATUS EventSystem::CreateRecord(UINT32 type, EFI_TPL tpl, EFI_EVENT_NOTIFY notify, const VOID* context,
                                     const EFI_GUID* group, EFI_EVENT* event, const void* caller,
                                     bool platformOwned) {
  if (event == nullptr) return EFI_INVALID_PARAMETER;
  bool special = type == EVT_SIGNAL_EXIT_BOOT_SERVICES || type == EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE;
  if (!special && (type & ~kPlainBits) != 0) return EFI_INVALID_PARAMETER;
  if ((type & kNotifyBits) == kNotifyBits) return EFI_INVALID_PARAMETER;
  // A notification runs at TPL_CALLBACK or TPL_NOTIFY, the only levels
  // firmware accepts for one: TPL_APPLICATION would let it interrupt
  // nothing, and TPL_HIGH_LEVEL and the levels between are the firmware's own.
  if ((type & kNotifyBits) != 0) {
    if (notify == nullptr || (tpl != TPL_CALLBACK && tpl != TPL_NOTIFY)) return EFI_INVALID_PARAMETER;
  }
  if (nextSerial_ > (kHandleSerialMask >> 4)) return EFI_OUT_OF_RESOURCES;

  VOID* memory = nullptr;
  if (platformOwned)
    memory = ::operator new(sizeof(Event));
  else if (platform_.pool().Allocate(EfiBootServicesData, sizeof(Event), &memory, caller) != EFI_SUCCESS)
    return EFI_OUT_OF_RESOURCES;
  // Room for the entry, and for the event among the armed timers, before
  // anything is set up: a failure leaves nothing to undo but the record.
  auto entry = events_.end();
  try {
    entry = events_.emplace(nextSerial_, nullptr).first;
    if (armed_.capacity() < events_.size()) armed_.reserve(2 * events_.size());
  } catch (const std::bad_alloc&) {
    if (entry != events_.end()) events_.erase(entry);
    if (platformOwned)
      ::operator delete(memory);
    else
      (void)platform_.pool().Free(memory);
    return EFI_OUT_OF_RESOURCES;
  }
  Event* e = new (memory) Event{};
  e->platformOwned = platformOwned;
  if (platformOwned) ++platformEvents_;
  e->serial = nextSerial_++;
  e->type = type;
  if ((type & kNotifyBits) != 0) {
    e->notifyTpl = tpl;
    e->notify = notify;
    e->context = const_cast<VOID*>(context);
  }
  if (type == EVT_SIGNAL_EXIT_BOOT_SERVICES) {
    e->inGroup = true;
    e->group = EFI_EVENT_GROUP_EXIT_BOOT_SERVICES;
  } else if (type == EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE) {
    e->inGroup = true;
    e->group = EFI_EVENT_GROUP_VIRTUAL_ADDRESS_CHANGE;
  } else if (group != nullptr) {
    e->inGroup = true;
    e->group = *group;
  }
  entry->second = e;
  *event = HandleOf(*e);
  return EFI_SUCCESS;
}

EFI_STATUS EventSystem::Close(EFI_EVENT handle) {
  Event* e = Find(handle);
  if (e == nullptr) return EFI_INVALID_PARAMETER;
  Unqueue(*e);
  Disarm(*e);
  events_.erase(e->serial);
  if (e->platformOwned) --platformEvents_;
  FreeRecord(e);
  return EFI_SUCCESS;
}

EFI_STATUS EventSystem::Signal(EFI_EVENT handle) {
  Event* e = Find(handle);
  if (e == nullptr) return EFI_INVALID_PARAMETER;
  if (e->inGroup) {
    SignalGroup(e->group);
    return EFI_SUCCESS;
  }
  SignalOne(*e);
  DispatchPending();
  return EFI_SUCCESS;
}

void EventSystem::SignalGroup(const EFI_GUID& group) {
  std::vector<Event*> members;
  for (auto& [serial, member] : events_)
    if (member->inGroup && member->group == group) members.push_back(member);
  for (Event* e : members) SignalOne(*e);
  DispatchPending();
}

void EventSystem::SignalOne(Event& e) {
  // Signals do not add up: a second one before the first is consumed changes nothing and queues
  // nothing.
  if (e.signaled) return;
  e.signaled = true;
  if ((e.type & EVT_NOTIFY_SIGNAL) != 0) QueueNotify(e);
}

EFI_STATUS EventSystem::TakeSignal(Event& e) {
  if (!e.signaled && (e.type & EVT_NOTIFY_WAIT) != 0) {
    QueueNotify(e);
    DispatchPending();
  }
  if (!e.signaled) return EFI_NOT_READY;
  e.signaled = false;
  // The caller's wait has ended; the idle looks it took must not count
  // toward the next wait, whose first look at a fresh timer answers "not yet".
  ResetIdleStreak();
  return EFI_SUCCESS;
}

EFI_STATUS EventSystem::Check(EFI_EVENT handle, bool timersJustLooked) {
  Event* e = Find(handle);
  if (e == nullptr || (e->type & EVT_NOTIFY_SIGNAL) != 0) return EFI_INVALID_PARAMETER;
  // A wait on a timer that can no longer fire would never end.
  if (timersStopped_ && e->timerArmed && !e->signaled)
    PlatformFault("CheckEvent on a timer that can never fire: ExitBootServices has stopped the timers");
  if (!timersJustLooked) {
    ProcessTimers();
    // A notification that ran may have closed the event.
    if ((e = Find(handle)) == nullptr) return EFI_INVALID_PARAMETER;
  }
  if (TakeSignal(*e) == EFI_SUCCESS) return EFI_SUCCESS;
  // A caller that finds its event unsignalled is most likely polling: let
  // the outside world move before answering. Found unsignalled a second
  // time with nothing moved in between, it is certainly polling: the look
  // then blocks until something can move.
  const UINT64 serial = e->serial;
  const bool again = unsignalledLook_ == serial;
  const IdleResult idle = Idle(1, again);
  if ((e = Find(handle)) == nullptr) return EFI_INVALID_PARAMETER;
  if (!e->signaled) {
    if (idle != IdleResult::Progressed) unsignalledLook_ = serial;
    return EFI_NOT_READY;
  }
  e->signaled = false;
  ResetIdleStreak();
  return EFI_SUCCESS;
}

EFI_STATUS EventSystem::Wait(UINTN count, EFI_EVENT* handles, UINTN* index) {
  if (count == 0 || handles == nullptr || index == nullptr) return EFI_INVALID_PARAMETER;
  if (currentTpl_ != TPL_APPLICATION) return EFI_UNSUPPORTED;
  for (;;) {
    ProcessTimers();
    bool anyWaitNotify = false;
    for (UINTN i = 0; i < count; ++i) {
      Event* e = Find(handles[i]);
      if (e == nullptr || (e->type & EVT_NOTIFY_SIGNAL) != 0) {
        *index = i;
        return EFI_INVALID_PARAMETER;
      }
      anyWaitNotify = anyWaitNotify || (e->type & EVT_NOTIFY_WAIT) != 0;
      if (TakeSignal(*e) == EFI_SUCCESS) {
        *index = i;
        return EFI_SUCCESS;
      }
    }
    IdleResult r = Idle(kDefaultIdleWaitMs, /*block=*/true);
    bool virtualClock = platform_.clock().Mode() == ClockMode::Virtual;
    if (r == IdleResult::NothingPending && (virtualClock || !anyWaitNotify)) {
      // Re-check once: the idle step itself may have signalled something.
      for (UINTN i = 0; i < count; ++i) {
        Event* e = Find(handles[i]);
        if (e != nullptr && e->signaled && (e->type & EVT_NOTIFY_SIGNAL) == 0) {
          e->signaled = false;
          ResetIdleStreak();
          *index = i;
          return EFI_SUCCESS;
        }
      }
      std::fprintf(stderr,
                   "hosted platform: WaitForEvent on %zu event(s) that nothing can signal "
                   "(no timer pending, no outside activity); answering EFI_DEVICE_ERROR\n",
                   static_cast<std::size_t>(count));
      return EFI_DEVICE_ERROR;
    }
  }
}

}  // namespace hosted
