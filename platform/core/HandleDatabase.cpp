// Handles and the interfaces installed on them: install, uninstall and
// reinstall of single interfaces, the accounting, and the service table.
#include "platform/core/HandleDatabase.h"

#include <algorithm>
#include <cstdio>

#include "platform/core/Pool.h"
#include "platform/core/ServiceCall.h"
#include "uefi/protocol/ComponentName.h"
#include "uefi/protocol/LoadedImage.h"

namespace hosted {
namespace {

// Stored little-endian, the lowest byte comes first, so the bytes in memory read in the order of
// the text.
constexpr std::uint64_t kHandleSignature = 0x454c444e41484f48ull;  // "HOHANDLE"

}  // namespace

// These names serve only the text that Describe produces; lookups go by GUID. A protocol without a
// name is shown by its GUID.
HandleDatabase::HandleDatabase(Platform& platform) : platform_(platform) {
  NameProtocol(EFI_DEVICE_PATH_PROTOCOL_GUID, "DevicePath");
  NameProtocol(EFI_DRIVER_BINDING_PROTOCOL_GUID, "DriverBinding");
  NameProtocol(EFI_LOADED_IMAGE_PROTOCOL_GUID, "LoadedImage");
  NameProtocol(EFI_COMPONENT_NAME_PROTOCOL_GUID, "ComponentName");
  NameProtocol(EFI_COMPONENT_NAME2_PROTOCOL_GUID, "ComponentName2");
}

HandleDatabase::~HandleDatabase() = default;

// The table holds plain function pointers, which carry no object, so the entries are static
// functions that find the database through Platform::Current().
void HandleDatabase::Install(EFI_BOOT_SERVICES& bs) {
  bs.InstallProtocolInterface = InstallProtocolInterfaceService;
  bs.ReinstallProtocolInterface = ReinstallProtocolInterfaceService;
  bs.UninstallProtocolInterface = UninstallProtocolInterfaceService;
  bs.HandleProtocol = HandleProtocolService;
  bs.LocateHandle = LocateHandleService;
  bs.LocateDevicePath = LocateDevicePathService;
  bs.ConnectController = ConnectControllerService;
  bs.DisconnectController = DisconnectControllerService;
  bs.OpenProtocol = OpenProtocolService;
  bs.CloseProtocol = CloseProtocolService;
  bs.OpenProtocolInformation = OpenProtocolInformationService;
  bs.ProtocolsPerHandle = ProtocolsPerHandleService;
  bs.LocateHandleBuffer = LocateHandleBufferService;
  bs.LocateProtocol = LocateProtocolService;
  bs.InstallMultipleProtocolInterfaces = InstallMultipleService;
  bs.UninstallMultipleProtocolInterfaces = UninstallMultipleService;
}

// --- records -----------------------------------------------------------------

HandleDatabase::HandleRecord* HandleDatabase::Live(EFI_HANDLE handle) const {
  // Membership is checked before the cast, so a stale or foreign pointer is compared but not
  // dereferenced. A handle is the address of its record, and a retired record does not count as
  // live.
  if (handle == nullptr || live_.count(handle) == 0) return nullptr;
  return static_cast<HandleRecord*>(handle);
}

bool HandleDatabase::IsHandle(EFI_HANDLE handle) const { return Live(handle) != nullptr; }

// InstallProtocolInterface refuses a protocol the handle already carries, so the first match is
// the only one. The record must not be null.
HandleDatabase::ProtocolRecord* HandleDatabase::Find(const HandleRecord* record, const EFI_GUID& protocol) {
  for (auto& p : record->protocols)
    if (*p->guid == protocol) return p.get();
  return nullptr;
}

// Matches only if the interface pointer agrees as well. Null is an ordinary value here: it matches
// an interface that was installed as null.
HandleDatabase::ProtocolRecord* HandleDatabase::FindExact(const HandleRecord* record, const EFI_GUID& protocol,
                                                          const VOID* interface) {
  ProtocolRecord* p = Find(record, protocol);
  return p != nullptr && p->interface == interface ? p : nullptr;
}

// Gives equal GUIDs one shared address. Protocol records keep that pointer, so guids_ must not
// move its elements when it grows.
const EFI_GUID* HandleDatabase::InternGuid(const EFI_GUID& guid) {
  for (const EFI_GUID& known : guids_)
    if (known == guid) return &known;
  guids_.push_back(guid);
  return &guids_.back();
}

// The record joins live_ while it still has no protocol. The caller must attach one at once, since
// a live handle is expected to have at least one interface.
HandleDatabase::HandleRecord* HandleDatabase::NewRecord() {
  auto record = std::make_unique<HandleRecord>();
  record->signature = kHandleSignature;
  // Numbers start at 1 and stay unique only as long as retired records remain in records_.
  record->serial = records_.size() + 1;
  record->live = true;
  HandleRecord* raw = record.get();
  records_.push_back(std::move(record));
  live_.insert(raw);
  return raw;
}

// Adds the interface, reviving a retired record (an undo of an uninstall puts
// interfaces back on the very handle they came from). Interfaces stay sorted
// by serial so an undo restores the original order as well.
HandleDatabase::ProtocolRecord* HandleDatabase::Attach(HandleRecord* record, const EFI_GUID& protocol,
                                                       VOID* interface, std::uint64_t serial) {
  auto p = std::make_unique<ProtocolRecord>();
  p->guid = InternGuid(protocol);
  p->interface = interface;
  // Zero asks for the next number; any other value is one handed out before, passed in to put an
  // interface back in its old place.
  p->serial = serial != 0 ? serial : nextProtocolSerial_++;
  ProtocolRecord* raw = p.get();
  // Finds the first interface with a higher serial. With 4 and 7 in the list, a returning 5 goes
  // in before 7, while a new 8 finds none higher and goes to the end.
  auto at = std::find_if(record->protocols.begin(), record->protocols.end(),
                         [&](const auto& q) { return q->serial > raw->serial; });
  record->protocols.insert(at, std::move(p));
  // From here on Live accepts the old handle value again.
  if (!record->live) {
    record->live = true;
    live_.insert(record);
  }
  return raw;
}

// Erasing destroys the protocol record together with its opens, so the pointer passed in must not
// be used afterwards. The match is by address.
void HandleDatabase::Detach(HandleRecord* record, ProtocolRecord* protocol) {
  auto& list = record->protocols;
  list.erase(std::remove_if(list.begin(), list.end(), [&](const auto& p) { return p.get() == protocol; }),
             list.end());
  // Removing the last interface ends the handle. The record itself stays in records_, so its
  // address cannot come back as a different handle, and Attach can revive it.
  if (list.empty()) {
    record->live = false;
    live_.erase(record);
  }
}

std::size_t HandleDatabase::HandleCount() const { return live_.size(); }

std::size_t HandleDatabase::ProtocolCount() const {
  std::size_t n = 0;
  // Retired records have no protocols and add nothing, so there is no need to test for live ones.
  for (auto& r : records_) n += r->protocols.size();
  return n;
}

// Counts open records, not opens: a record whose openCount is 3 adds one.
std::size_t HandleDatabase::OpenCount() const {
  std::size_t n = 0;
  for (auto& r : records_)
    for (auto& p : r->protocols) n += p->opens.size();
  return n;
}

// Drops each record of this agent whatever its attributes or count. Only the accounting changes;
// no driver is disconnected.
void HandleDatabase::CloseAllOpensBy(EFI_HANDLE agent) {
  for (auto& r : records_)
    for (auto& p : r->protocols)
      p->opens.erase(std::remove_if(p->opens.begin(), p->opens.end(),
                                    [&](const OpenRecord& o) { return o.agent == agent; }),
                     p->opens.end());
}

// --- introspection -----------------------------------------------------------

std::vector<HandleDatabase::HandleInfo> HandleDatabase::Snapshot() const {
  // The list holds copies, so it can be read while the database changes. The handles and
  // interfaces in it are bare addresses and may go stale. Handles appear in the order they were
  // created.
  std::vector<HandleInfo> list;
  for (auto& r : records_) {
    if (!r->live) continue;
    HandleInfo h;
    h.handle = r.get();
    h.serial = r->serial;
    for (auto& p : r->protocols) {
      ProtocolInfo info;
      info.guid = *p->guid;
      info.interface = p->interface;
      for (auto& o : p->opens) info.opens.push_back({o.agent, o.controller, o.attributes, o.openCount});
      h.protocols.push_back(std::move(info));
    }
    list.push_back(std::move(h));
  }
  return list;
}

std::string HandleDatabase::GuidText(const EFI_GUID& g) {
  // The text takes 36 characters and a terminator, 37 bytes in all.
  char text[40];
  std::snprintf(text, sizeof text, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", g.Data1, g.Data2, g.Data3,
                g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return text;
}

void HandleDatabase::NameProtocol(const EFI_GUID& guid, std::string name) {
  // A GUID that already has a name gets the new one in place, so each GUID appears once in the
  // list.
  for (auto& [known, text] : protocolNames_)
    if (known == guid) {
      text = std::move(name);
      return;
    }
  protocolNames_.emplace_back(guid, std::move(name));
}

std::string HandleDatabase::ProtocolName(const EFI_GUID& guid) const {
  for (auto& [known, text] : protocolNames_)
    if (known == guid) return text;
  return GuidText(guid);
}

std::string HandleDatabase::Describe() const {
  // Compares addresses without dereferencing h, because an agent or controller noted in an open
  // may no longer be a live handle. Searching the retired records too lets it print "#3 (gone)"
  // for a handle that has ended; a pointer it does not know is printed as such.
  auto name = [this](EFI_HANDLE h) -> std::string {
    if (h == nullptr) return "none";
    for (auto& r : records_)
      if (r.get() == h) return "#" + std::to_string(r->serial) + (r->live ? "" : " (gone)");
    char text[32];
    std::snprintf(text, sizeof text, "%p", h);
    return text;
  };
  std::string text;
  for (const HandleInfo& h : Snapshot()) {
    text += "handle " + name(h.handle) + "\n";
    for (const ProtocolInfo& p : h.protocols) {
      char line[160];
      std::snprintf(line, sizeof line, "  %s at %p\n", ProtocolName(p.guid).c_str(), p.interface);
      text += line;
      for (const OpenInfo& o : p.opens) {
        std::snprintf(line, sizeof line, "    open by %s for %s, attributes 0x%02X, count %u\n",
                      name(o.agent).c_str(), name(o.controller).c_str(), o.attributes, o.openCount);
        text += line;
      }
    }
  }
  return text;
}

// --- install, uninstall, reinstall -------------------------------------------

EFI_STATUS HandleDatabase::InstallProtocolInterface(EFI_HANDLE* handle, const EFI_GUID* protocol,
                                                    EFI_INTERFACE_TYPE type, VOID* interface) {
  // Native is the only interface type accepted.
  if (handle == nullptr || protocol == nullptr || type != EFI_NATIVE_INTERFACE) return EFI_INVALID_PARAMETER;
  HandleRecord* record = nullptr;
  if (*handle != nullptr) {
    // A handle passed in must be live and must not carry the protocol yet; otherwise nothing is
    // changed.
    record = Live(*handle);
    if (record == nullptr || Find(record, *protocol) != nullptr) return EFI_INVALID_PARAMETER;
  }
  // A new handle and the interface's record are two allocations on
  // firmware; both are asked for before anything changes, so a failure
  // leaves no handle without a protocol behind.
  Pool& pool = platform_.pool();
  if (record == nullptr && pool.AttemptFails("a handle-database record")) return EFI_OUT_OF_RESOURCES;
  // A new handle makes two attempts and an existing one only this one. If the second of two fails,
  // no record exists yet and the caller's handle is still null.
  if (pool.AttemptFails("a handle-database record")) return EFI_OUT_OF_RESOURCES;
  if (record == nullptr) record = NewRecord();
  Attach(record, *protocol, interface, 0);
  *handle = record;
  return EFI_SUCCESS;
}

// Clears the way for removing or replacing an interface: drivers are disconnected one at a time,
// then the opens that are left decide. On success the interface is still installed, with no opens,
// and the caller must finish the job. EFI_NOT_FOUND means it vanished while a driver was being
// stopped.
EFI_STATUS HandleDatabase::ReleaseUsers(HandleRecord* record, const EFI_GUID& protocol, const VOID* interface) {
  EFI_HANDLE handle = record;
  // Agents whose driver open outlasted a disconnect. Passing over them lets the loop end instead
  // of asking the same driver again and again.
  std::vector<EFI_HANDLE> refused;
  bool disconnected = false;
  for (;;) {
    // A Stop may change anything, so the interface is looked up afresh.
    ProtocolRecord* p = FindExact(record, protocol, interface);
    if (p == nullptr) return EFI_NOT_FOUND;
    EFI_HANDLE agent = nullptr;
    // Scans from the start in each round, because a disconnect may have changed the list of opens.
    // The scan must be over before Disconnect is called.
    for (const OpenRecord& o : p->opens)
      if ((o.attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) != 0 &&
          std::find(refused.begin(), refused.end(), o.agent) == refused.end()) {
        agent = o.agent;
        break;
      }
    // No driver is left that has not been asked.
    if (agent == nullptr) break;
    (void)Disconnect(handle, agent, nullptr, false);
    disconnected = true;
    p = FindExact(record, protocol, interface);
    if (p == nullptr) return EFI_NOT_FOUND;
    // The status of Disconnect is ignored; whether the agent still holds its driver open is what
    // counts.
    for (const OpenRecord& o : p->opens)
      if ((o.attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) != 0 && o.agent == agent) {
        refused.push_back(agent);
        break;
      }
  }
  // Cannot be null: the loop ends only right after a successful lookup, with no driver call in
  // between.
  ProtocolRecord* p = FindExact(record, protocol, interface);
  constexpr UINT32 kDroppable =
      EFI_OPEN_PROTOCOL_GET_PROTOCOL | EFI_OPEN_PROTOCOL_TEST_PROTOCOL | EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL;
  // A single bit outside the droppable set is enough to block. The set is 0x07, so an open with
  // 0x02 leaves nothing and may go, while 0x10, a driver that would not stop, remains and refuses
  // the removal.
  bool blocked = std::any_of(p->opens.begin(), p->opens.end(),
                             [&](const OpenRecord& o) { return (o.attributes & ~kDroppable) != 0; });
  if (blocked) {
    // Nothing is dropped on refusal: the GET opens keep their interface and
    // the drivers that were stopped get their controller back.
    if (disconnected && Live(handle) != nullptr) (void)ConnectController(handle, nullptr, nullptr, TRUE);
    return EFI_ACCESS_DENIED;
  }
  // Only droppable opens are left at this point, and they end without notice to their agents.
  p->opens.clear();
  return EFI_SUCCESS;
}

EFI_STATUS HandleDatabase::UninstallProtocolInterface(EFI_HANDLE handle, const EFI_GUID* protocol,
                                                      VOID* interface) {
  if (protocol == nullptr) return EFI_INVALID_PARAMETER;
  HandleRecord* record = Live(handle);
  if (record == nullptr) return EFI_INVALID_PARAMETER;
  // Checked before any driver is disconnected, so a wrong interface pointer costs no driver its
  // controller.
  if (FindExact(record, *protocol, interface) == nullptr) return EFI_NOT_FOUND;
  EFI_STATUS status = ReleaseUsers(record, *protocol, interface);
  if (EFI_ERROR(status)) return status;
  // Looked up again because stopping drivers may have replaced the record found earlier; the
  // success of ReleaseUsers means the lookup finds it. If this was the last interface, the handle
  // ends here.
  Detach(record, FindExact(record, *protocol, interface));
  return EFI_SUCCESS;
}

// Swaps the pointer inside the existing record, so the interface keeps its serial and its place on
// the handle. The old and new pointers may be equal, which still stops the drivers and connects
// them again.
EFI_STATUS HandleDatabase::ReinstallProtocolInterface(EFI_HANDLE handle, const EFI_GUID* protocol,
                                                      VOID* oldInterface, VOID* newInterface) {
  if (protocol == nullptr) return EFI_INVALID_PARAMETER;
  HandleRecord* record = Live(handle);
  if (record == nullptr) return EFI_INVALID_PARAMETER;
  if (FindExact(record, *protocol, oldInterface) == nullptr) return EFI_NOT_FOUND;
  EFI_STATUS status = ReleaseUsers(record, *protocol, oldInterface);
  // On refusal the old interface stays installed.
  if (EFI_ERROR(status)) return status;
  FindExact(record, *protocol, oldInterface)->interface = newInterface;
  // Drivers that were stopped, and any that now support the new interface,
  // are given the controller.
  (void)ConnectController(handle, nullptr, nullptr, TRUE);
  // The outcome of the connect is not reported: the interface has been replaced whether or not a
  // driver takes the controller.
  return EFI_SUCCESS;
}

// --- service table entries ---------------------------------------------------

EFI_STATUS EFIAPI HandleDatabase::InstallProtocolInterfaceService(EFI_HANDLE* handle, const EFI_GUID* protocol,
                                                                  EFI_INTERFACE_TYPE type, VOID* interface) {
  // The call object lives until the function returns, so it spans the whole operation.
  ServiceCall call("InstallProtocolInterface", TPL_NOTIFY);
  return Guarded([&] { return Platform::Current().handles().InstallProtocolInterface(handle, protocol, type, interface); });
}

EFI_STATUS EFIAPI HandleDatabase::ReinstallProtocolInterfaceService(EFI_HANDLE handle, const EFI_GUID* protocol,
                                                                    VOID* oldInterface, VOID* newInterface) {
  // Drivers are stopped and started while this object is alive, so the services they call are
  // nested inside this call.
  ServiceCall call("ReinstallProtocolInterface", TPL_NOTIFY);
  return Guarded([&] {
    return Platform::Current().handles().ReinstallProtocolInterface(handle, protocol, oldInterface, newInterface);
  });
}

EFI_STATUS EFIAPI HandleDatabase::UninstallProtocolInterfaceService(EFI_HANDLE handle, const EFI_GUID* protocol,
                                                                    VOID* interface) {
  // Takes the same path as the other two entries: the status of the member function,
  // EFI_ACCESS_DENIED included, is handed back through Guarded.
  ServiceCall call("UninstallProtocolInterface", TPL_NOTIFY);
  return Guarded([&] { return Platform::Current().handles().UninstallProtocolInterface(handle, protocol, interface); });
}

}  // namespace hosted
