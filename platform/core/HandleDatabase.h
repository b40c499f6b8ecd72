// The protocol database of the hosted platform: handles, the interfaces
// installed on them, the opens that record who uses each interface, and the
// driver-model services (connect and disconnect) built on those opens.
//
// An EFI_HANDLE is the address of a HandleRecord. Records of handles that lost
// their last protocol are kept (retired) until the database is torn down, so
// a stale handle never aliases a newer one and is always refused.
#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/Platform.h"
#include "uefi/protocol/DriverBinding.h"

namespace hosted {

class HandleDatabase {
 public:
  // Introspection records for tests and the handle listing.
  struct OpenInfo {
    EFI_HANDLE agent = nullptr;
    EFI_HANDLE controller = nullptr;
    UINT32 attributes = 0;
    UINT32 openCount = 0;
  };
  struct ProtocolInfo {
    EFI_GUID guid{};
    VOID* interface = nullptr;
    std::vector<OpenInfo> opens;
  };
  struct HandleInfo {
    EFI_HANDLE handle = nullptr;
    std::size_t serial = 0;  // 1 for the first handle this platform created
    std::vector<ProtocolInfo> protocols;
  };

  explicit HandleDatabase(Platform& platform);
  ~HandleDatabase();
  HandleDatabase(const HandleDatabase&) = delete;
  HandleDatabase& operator=(const HandleDatabase&) = delete;

  static void Install(EFI_BOOT_SERVICES& bs);

  std::size_t HandleCount() const;
  std::size_t ProtocolCount() const;
  std::size_t OpenCount() const;

  bool IsHandle(EFI_HANDLE handle) const;
  // Drops every open whose agent is `agent`, on every handle (after an image
  // unloads, nothing it opened may keep an interface pinned).
  void CloseAllOpensBy(EFI_HANDLE agent);
  std::vector<HandleInfo> Snapshot() const;
  // One block per live handle: its protocols and their opens.
  std::string Describe() const;
  static std::string GuidText(const EFI_GUID& guid);
  // A readable name for a protocol in the listing; other platform code
  // names the protocols it provides.
  void NameProtocol(const EFI_GUID& guid, std::string name);
  std::string ProtocolName(const EFI_GUID& guid) const;

  // The services, with the semantics of the boot-services table.
  EFI_STATUS InstallProtocolInterface(EFI_HANDLE* handle, const EFI_GUID* protocol, EFI_INTERFACE_TYPE type,
                                      VOID* interface);
  EFI_STATUS UninstallProtocolInterface(EFI_HANDLE handle, const EFI_GUID* protocol, VOID* interface);
  EFI_STATUS ReinstallProtocolInterface(EFI_HANDLE handle, const EFI_GUID* protocol, VOID* oldInterface,
                                        VOID* newInterface);
  struct Pair {
    const EFI_GUID* protocol;
    VOID* interface;
  };
  EFI_STATUS InstallMultiple(EFI_HANDLE* handle, const std::vector<Pair>& pairs);
  EFI_STATUS UninstallMultiple(EFI_HANDLE handle, const std::vector<Pair>& pairs);

  EFI_STATUS HandleProtocol(EFI_HANDLE handle, const EFI_GUID* protocol, VOID** interface);
  EFI_STATUS LocateHandle(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID* protocol, VOID* searchKey,
                          UINTN* bufferSize, EFI_HANDLE* buffer);
  EFI_STATUS LocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID* protocol, VOID* searchKey,
                                UINTN* count, EFI_HANDLE** buffer, const void* caller);
  EFI_STATUS LocateProtocol(const EFI_GUID* protocol, VOID* registration, VOID** interface);
  EFI_STATUS LocateDevicePath(const EFI_GUID* protocol, EFI_DEVICE_PATH_PROTOCOL** devicePath,
                              EFI_HANDLE* device);
  EFI_STATUS ProtocolsPerHandle(EFI_HANDLE handle, EFI_GUID*** buffer, UINTN* count, const void* caller);

  EFI_STATUS OpenProtocol(EFI_HANDLE handle, const EFI_GUID* protocol, VOID** interface, EFI_HANDLE agent,
                          EFI_HANDLE controller, UINT32 attributes);
  EFI_STATUS CloseProtocol(EFI_HANDLE handle, const EFI_GUID* protocol, EFI_HANDLE agent, EFI_HANDLE controller);
  EFI_STATUS OpenProtocolInformation(EFI_HANDLE handle, const EFI_GUID* protocol,
                                     EFI_OPEN_PROTOCOL_INFORMATION_ENTRY** entries, UINTN* count,
                                     const void* caller);

  EFI_STATUS ConnectController(EFI_HANDLE controller, EFI_HANDLE* driverImageHandles,
                               EFI_DEVICE_PATH_PROTOCOL* remainingDevicePath, BOOLEAN recursive);
  EFI_STATUS DisconnectController(EFI_HANDLE controller, EFI_HANDLE driverImageHandle, EFI_HANDLE childHandle);

 private:
  struct OpenRecord {
    EFI_HANDLE agent;
    EFI_HANDLE controller;
    UINT32 attributes;
    UINT32 openCount;
  };
  struct ProtocolRecord {
    const EFI_GUID* guid;  // into guids_, so ProtocolsPerHandle can hand it out
    VOID* interface;
    std::uint64_t serial;  // install order across the whole database
    std::vector<OpenRecord> opens;
  };
  struct HandleRecord {
    std::uint64_t signature;
    std::size_t serial;
    bool live;
    std::vector<std::unique_ptr<ProtocolRecord>> protocols;  // in install order
  };
  struct Binding {
    EFI_HANDLE handle;
    EFI_DRIVER_BINDING_PROTOCOL* binding;
    std::uint64_t serial;
  };

  HandleRecord* Live(EFI_HANDLE handle) const;
  static ProtocolRecord* Find(const HandleRecord* record, const EFI_GUID& protocol);
  static ProtocolRecord* FindExact(const HandleRecord* record, const EFI_GUID& protocol, const VOID* interface);
  const EFI_GUID* InternGuid(const EFI_GUID& guid);
  HandleRecord* NewRecord();
  ProtocolRecord* Attach(HandleRecord* record, const EFI_GUID& protocol, VOID* interface, std::uint64_t serial);
  void Detach(HandleRecord* record, ProtocolRecord* protocol);
  // Disconnects the drivers that hold the interface BY_DRIVER and drops the
  // GET/TEST/BY_HANDLE opens; EFI_ACCESS_DENIED (with the drivers connected
  // again) when some open cannot be released.
  EFI_STATUS ReleaseUsers(HandleRecord* record, const EFI_GUID& protocol, const VOID* interface);
  std::vector<EFI_HANDLE> LiveHandles(const EFI_GUID* protocol) const;
  std::vector<Binding> AllBindings() const;
  EFI_DRIVER_BINDING_PROTOCOL* BindingOf(EFI_HANDLE handle) const;
  std::vector<EFI_HANDLE> ChildrenOf(EFI_HANDLE controller, EFI_HANDLE agent) const;
  EFI_STATUS ConnectOne(EFI_HANDLE controller, EFI_HANDLE* driverImageHandles,
                        EFI_DEVICE_PATH_PROTOCOL* remainingDevicePath);
  // `byImage` also lets `driver` name the image that installed a binding; the
  // database's own callers name the agent that holds an open and must not stop
  // that image's other bindings with it.
  EFI_STATUS Disconnect(EFI_HANDLE controller, EFI_HANDLE driver, EFI_HANDLE childHandle, bool byImage);

  // The services as the table carries them.
  static EFI_STATUS EFIAPI InstallProtocolInterfaceService(EFI_HANDLE*, const EFI_GUID*, EFI_INTERFACE_TYPE, VOID*);
  static EFI_STATUS EFIAPI ReinstallProtocolInterfaceService(EFI_HANDLE, const EFI_GUID*, VOID*, VOID*);
  static EFI_STATUS EFIAPI UninstallProtocolInterfaceService(EFI_HANDLE, const EFI_GUID*, VOID*);
  static EFI_STATUS EFIAPI InstallMultipleService(EFI_HANDLE* handle, ...);
  static EFI_STATUS EFIAPI UninstallMultipleService(EFI_HANDLE handle, ...);
  static EFI_STATUS EFIAPI HandleProtocolService(EFI_HANDLE, const EFI_GUID*, VOID**);
  static EFI_STATUS EFIAPI LocateHandleService(EFI_LOCATE_SEARCH_TYPE, const EFI_GUID*, VOID*, UINTN*, EFI_HANDLE*);
  static EFI_STATUS EFIAPI LocateHandleBufferService(EFI_LOCATE_SEARCH_TYPE, const EFI_GUID*, VOID*, UINTN*,
                                                     EFI_HANDLE**);
  static EFI_STATUS EFIAPI LocateProtocolService(const EFI_GUID*, VOID*, VOID**);
  static EFI_STATUS EFIAPI LocateDevicePathService(const EFI_GUID*, EFI_DEVICE_PATH_PROTOCOL**, EFI_HANDLE*);
  static EFI_STATUS EFIAPI ProtocolsPerHandleService(EFI_HANDLE, EFI_GUID***, UINTN*);
  static EFI_STATUS EFIAPI OpenProtocolService(EFI_HANDLE, const EFI_GUID*, VOID**, EFI_HANDLE, EFI_HANDLE, UINT32);
  static EFI_STATUS EFIAPI CloseProtocolService(EFI_HANDLE, const EFI_GUID*, EFI_HANDLE, EFI_HANDLE);
  static EFI_STATUS EFIAPI OpenProtocolInformationService(EFI_HANDLE, const EFI_GUID*,
                                                          EFI_OPEN_PROTOCOL_INFORMATION_ENTRY**, UINTN*);
  static EFI_STATUS EFIAPI ConnectControllerService(EFI_HANDLE, EFI_HANDLE*, EFI_DEVICE_PATH_PROTOCOL*, BOOLEAN);
  static EFI_STATUS EFIAPI DisconnectControllerService(EFI_HANDLE, EFI_HANDLE, EFI_HANDLE);

  // Runs an operation so that no host exception crosses into firmware code:
  // an allocation failure inside the host containers becomes
  // EFI_OUT_OF_RESOURCES.
  template <typename F>
  static EFI_STATUS Guarded(F&& f) {
    try {
      return f();
    } catch (...) {
      return EFI_OUT_OF_RESOURCES;
    }
  }

  Platform& platform_;
  std::vector<std::unique_ptr<HandleRecord>> records_;  // creation order, retired ones included
  std::unordered_set<const void*> live_;
  std::deque<EFI_GUID> guids_;                 // every protocol GUID ever installed; addresses stay put
  std::unordered_set<const void*> connecting_;  // controllers inside a recursive connect
  std::uint64_t nextProtocolSerial_ = 1;
  std::vector<std::pair<EFI_GUID, std::string>> protocolNames_;
};

}  // namespace hosted
