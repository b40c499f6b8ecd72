// Finding handles and interfaces: by protocol, by device path, per handle.
#include <algorithm>
#include <cstring>

#include "platform/core/HandleDatabase.h"
#include "platform/core/Pool.h"
#include "platform/core/ServiceCall.h"

namespace hosted {
namespace {

// Joins the two length bytes low byte first, so the result depends neither on the host's byte
// order nor on the node's alignment. Bytes 0x2C, 0x01 give 0x012C, which is 300.
std::size_t NodeLength(const EFI_DEVICE_PATH_PROTOCOL* node) {
  return static_cast<std::size_t>(node->Length[0]) | (static_cast<std::size_t>(node->Length[1]) << 8);
}

// Bytes of the path before its first end node. A node shorter than its own
// header ends the walk there: it would otherwise never advance.
std::size_t PathSizeBeforeEnd(const EFI_DEVICE_PATH_PROTOCOL* path) {
  const auto* bytes = reinterpret_cast<const UINT8*>(path);
  std::size_t size = 0;
  for (;;) {
    const auto* node = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(bytes + size);
    std::size_t length = NodeLength(node);
    // Only the type is tested, not the subtype, so the end of one instance in a multi-instance
    // path stops the walk just as the end of the whole path does. A 12-byte node, a 6-byte node
    // and an end node give 18; a path that starts with its end node gives 0.
    if (node->Type == END_DEVICE_PATH_TYPE || length < sizeof(EFI_DEVICE_PATH_PROTOCOL)) return size;
    size += length;
  }
}

}  // namespace

// A null protocol means no filter. The handles come out in the order of records_, and each one is
// the address of its HandleRecord, which LocateDevicePath relies on when it casts back.
std::vector<EFI_HANDLE> HandleDatabase::LiveHandles(const EFI_GUID* protocol) const {
  std::vector<EFI_HANDLE> list;
  for (auto& r : records_)
    if (r->live && (protocol == nullptr || Find(r.get(), *protocol) != nullptr)) list.push_back(r.get());
  return list;
}

// A plain lookup: unlike OpenProtocol it records no use of the interface. The output is cleared
// before the handle is checked, so later failures leave null there.
EFI_STATUS HandleDatabase::HandleProtocol(EFI_HANDLE handle, const EFI_GUID* protocol, VOID** interface) {
  if (interface == nullptr) return EFI_INVALID_PARAMETER;
  *interface = nullptr;
  HandleRecord* record = Live(handle);
  if (record == nullptr || protocol == nullptr) return EFI_INVALID_PARAMETER;
  ProtocolRecord* p = Find(record, *protocol);
  // A live handle without the protocol is told apart from a bad argument.
  if (p == nullptr) return EFI_UNSUPPORTED;
  *interface = p->interface;
  return EFI_SUCCESS;
}

// Sizes are in bytes. On entry *bufferSize is the room in the buffer, on return the room used or
// needed. With 8-byte handles and three matches, a size of 0 gives EFI_BUFFER_TOO_SMALL and 24; a
// second call with 24 copies the list.
EFI_STATUS HandleDatabase::LocateHandle(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID* protocol, VOID* searchKey,
                                        UINTN* bufferSize, EFI_HANDLE* buffer) {
  (void)searchKey;
  if (bufferSize == nullptr) return EFI_INVALID_PARAMETER;
  std::vector<EFI_HANDLE> found;
  switch (type) {
    case AllHandles:
      found = LiveHandles(nullptr);
      break;
    case ByProtocol:
      // LiveHandles would take a null protocol as a request for every handle, so it has to be
      // refused here.
      if (protocol == nullptr) return EFI_INVALID_PARAMETER;
      found = LiveHandles(protocol);
      break;
    case ByRegisterNotify:
      return EFI_UNSUPPORTED;  // no protocol-notify registrations exist here
    default:
      return EFI_INVALID_PARAMETER;
  }
  if (found.empty()) {
    *bufferSize = 0;
    return EFI_NOT_FOUND;
  }
  UINTN needed = found.size() * sizeof(EFI_HANDLE);
  if (*bufferSize < needed) {
    *bufferSize = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  // Checked only once the size is large enough, so that a size of 0 with a null buffer works as a
  // query. LocateHandleBuffer depends on this order.
  if (buffer == nullptr) return EFI_INVALID_PARAMETER;
  std::memcpy(buffer, found.data(), needed);
  *bufferSize = needed;
  return EFI_SUCCESS;
}

// Runs LocateHandle twice, first for the size and then to fill a pool block. On success the block
// belongs to the caller; on failure the outputs stay at zero and null, provided both pointers were
// given.
EFI_STATUS HandleDatabase::LocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID* protocol,
                                              VOID* searchKey, UINTN* count, EFI_HANDLE** buffer,
                                              const void* caller) {
  if (count == nullptr || buffer == nullptr) return EFI_INVALID_PARAMETER;
  *count = 0;
  *buffer = nullptr;
  UINTN size = 0;
  EFI_STATUS status = LocateHandle(type, protocol, searchKey, &size, nullptr);
  // With a size of 0, a non-empty result must come back as too small. Other statuses mean a bad
  // argument, an unsupported search or no match, and are passed on before anything is allocated.
  if (status != EFI_BUFFER_TOO_SMALL) return status;
  auto* list = static_cast<EFI_HANDLE*>(platform_.pool().AllocateForCaller(size, caller));
  if (list == nullptr) return EFI_OUT_OF_RESOURCES;
  status = LocateHandle(type, protocol, searchKey, &size, list);
  // The block has not been handed out yet, so it must be released here or it would be lost.
  if (EFI_ERROR(status)) {
    (void)platform_.pool().Free(list);
    return status;
  }
  *count = size / sizeof(EFI_HANDLE);
  *buffer = list;
  return EFI_SUCCESS;
}

// When several handles carry the protocol, the record with the lowest serial wins, whatever the
// order of the handles: of serials 7 and 3, the interface of 3 is returned.
EFI_STATUS HandleDatabase::LocateProtocol(const EFI_GUID* protocol, VOID* registration, VOID** interface) {
  if (interface == nullptr) return EFI_INVALID_PARAMETER;
  *interface = nullptr;
  if (protocol == nullptr) return EFI_INVALID_PARAMETER;
  // No registration can exist without protocol-notify support, so none has
  // seen a new interface.
  if (registration != nullptr) return EFI_NOT_FOUND;
  const ProtocolRecord* first = nullptr;
  for (auto& r : records_) {
    if (!r->live) continue;
    const ProtocolRecord* p = Find(r.get(), *protocol);
    if (p != nullptr && (first == nullptr || p->serial < first->serial)) first = p;
  }
  if (first == nullptr) return EFI_NOT_FOUND;
  *interface = first->interface;
  return EFI_SUCCESS;
}

// Finds the handle that carries the protocol and whose own device path is the longest prefix of
// the wanted one. The caller's pointer is then moved past the matched part, inside the same path,
// with nothing allocated. If the wanted path has 18 bytes before its end and handles match 12 and
// 18 of them, the second wins and the pointer lands on the end node.
EFI_STATUS HandleDatabase::LocateDevicePath(const EFI_GUID* protocol, EFI_DEVICE_PATH_PROTOCOL** devicePath,
                                            EFI_HANDLE* device) {
  if (protocol == nullptr || devicePath == nullptr || *devicePath == nullptr || device == nullptr)
    return EFI_INVALID_PARAMETER;
  const auto* wanted = reinterpret_cast<const UINT8*>(*devicePath);
  std::size_t wantedSize = PathSizeBeforeEnd(*devicePath);
  EFI_HANDLE best = nullptr;
  std::size_t bestSize = 0;
  for (EFI_HANDLE h : LiveHandles(protocol)) {
    // The requested protocol alone is not enough; a handle without a device path cannot be
    // compared and is passed over.
    const ProtocolRecord* path = Find(static_cast<HandleRecord*>(h), EFI_DEVICE_PATH_PROTOCOL_GUID);
    if (path == nullptr || path->interface == nullptr) continue;
    const auto* own = static_cast<const EFI_DEVICE_PATH_PROTOCOL*>(path->interface);
    // The size leaves out the end node, which would otherwise spoil a prefix match. It is compared
    // with wantedSize before memcmp runs, so the comparison stays within the wanted path.
    std::size_t size = PathSizeBeforeEnd(own);
    // Equal node headers walk both paths in step, so a byte prefix is also a
    // prefix of whole nodes.
    if (size > wantedSize || std::memcmp(own, wanted, size) != 0) continue;
    // The null test matters for an empty path: its size 0 matches everything but is not greater
    // than the initial bestSize. Among equal sizes the first handle found is kept.
    if (best == nullptr || size > bestSize) {
      best = h;
      bestSize = size;
    }
  }
  // Neither output has been written at this point, so a failed search leaves the caller's path
  // pointer where it was.
  if (best == nullptr) return EFI_NOT_FOUND;
  *device = best;
  *devicePath = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(const_cast<UINT8*>(wanted) + bestSize);
  return EFI_SUCCESS;
}

// Only the array of pointers is allocated for the caller; its entries point at the GUIDs the
// protocol records refer to, in the order of the record's list.
EFI_STATUS HandleDatabase::ProtocolsPerHandle(EFI_HANDLE handle, EFI_GUID*** buffer, UINTN* count,
                                              const void* caller) {
  if (buffer == nullptr || count == nullptr) return EFI_INVALID_PARAMETER;
  HandleRecord* record = Live(handle);
  if (record == nullptr) return EFI_INVALID_PARAMETER;
  std::size_t n = record->protocols.size();
  auto* list = static_cast<EFI_GUID**>(platform_.pool().AllocateForCaller(n * sizeof(EFI_GUID*), caller));
  if (list == nullptr) return EFI_OUT_OF_RESOURCES;
  // The GUIDs live as long as the database, so the caller may keep them.
  for (std::size_t i = 0; i < n; ++i) list[i] = const_cast<EFI_GUID*>(record->protocols[i]->guid);
  *buffer = list;
  *count = n;
  return EFI_SUCCESS;
}

// The service signature has no object argument, so this wrapper and those below reach the database
// through Platform::Current(). The ServiceCall object stays in scope until the guarded call has
// returned.
EFI_STATUS EFIAPI HandleDatabase::HandleProtocolService(EFI_HANDLE handle, const EFI_GUID* protocol,
                                                        VOID** interface) {
  ServiceCall call("HandleProtocol", TPL_NOTIFY);
  return Guarded([&] { return Platform::Current().handles().HandleProtocol(handle, protocol, interface); });
}

EFI_STATUS EFIAPI HandleDatabase::LocateHandleService(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID* protocol,
                                                      VOID* searchKey, UINTN* bufferSize, EFI_HANDLE* buffer) {
  ServiceCall call("LocateHandle", TPL_NOTIFY);
  return Guarded(
      [&] { return Platform::Current().handles().LocateHandle(type, protocol, searchKey, bufferSize, buffer); });
}

EFI_STATUS EFIAPI HandleDatabase::LocateHandleBufferService(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID* protocol,
                                                            VOID* searchKey, UINTN* count, EFI_HANDLE** buffer) {
  ServiceCall call("LocateHandleBuffer", TPL_NOTIFY);
  // Taken here and not inside the lambda, where it would name the lambda's own caller and not the
  // code that called the service.
  const void* caller = __builtin_return_address(0);
  return Guarded([&] {
    return Platform::Current().handles().LocateHandleBuffer(type, protocol, searchKey, count, buffer, caller);
  });
}

EFI_STATUS EFIAPI HandleDatabase::LocateProtocolService(const EFI_GUID* protocol, VOID* registration,
                                                        VOID** interface) {
  ServiceCall call("LocateProtocol", TPL_NOTIFY);
  return Guarded([&] { return Platform::Current().handles().LocateProtocol(protocol, registration, interface); });
}

EFI_STATUS EFIAPI HandleDatabase::LocateDevicePathService(const EFI_GUID* protocol,
                                                          EFI_DEVICE_PATH_PROTOCOL** devicePath,
                                                          EFI_HANDLE* device) {
  ServiceCall call("LocateDevicePath", TPL_NOTIFY);
  return Guarded([&] { return Platform::Current().handles().LocateDevicePath(protocol, devicePath, device); });
}

EFI_STATUS EFIAPI HandleDatabase::ProtocolsPerHandleService(EFI_HANDLE handle, EFI_GUID*** buffer,
                                                            UINTN* count) {
  ServiceCall call("ProtocolsPerHandle", TPL_NOTIFY);
  // Read outside the lambda for the same reason as in LocateHandleBufferService.
  const void* caller = __builtin_return_address(0);
  return Guarded([&] { return Platform::Current().handles().ProtocolsPerHandle(handle, buffer, count, caller); });
}

}  // namespace hosted
