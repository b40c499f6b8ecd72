// Small drivers for the handle-database tests: a binding that opens one
// protocol of its controller BY_DRIVER (or exclusively), optionally creates
// child handles that it opens BY_CHILD_CONTROLLER, and logs every call.
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "uefi/protocol/DriverBinding.h"

namespace driver_model_fakes {

// What a controller handle carries.
inline constexpr EFI_GUID kBusProtocol = {0x6b0e3d6a, 0x1c2f, 0x4a55, {0x9d, 0x10, 0x33, 0x42, 0x51, 0x60, 0x7f, 0x81}};
// What a bus driver puts on each child it creates.
inline constexpr EFI_GUID kChildProtocol = {0x6b0e3d6b, 0x1c2f, 0x4a55, {0x9d, 0x10, 0x33, 0x42, 0x51, 0x60, 0x7f, 0x82}};
// A protocol a driver may add to its controller when it starts.
inline constexpr EFI_GUID kAddedProtocol = {0x6b0e3d6c, 0x1c2f, 0x4a55, {0x9d, 0x10, 0x33, 0x42, 0x51, 0x60, 0x7f, 0x83}};

struct FakeDriver {
  EFI_DRIVER_BINDING_PROTOCOL binding{};  // first member: This leads back to the driver
  EFI_BOOT_SERVICES* bs = nullptr;
  std::string name;
  std::vector<std::string>* log = nullptr;
  EFI_GUID consumes = kBusProtocol;
  UINT32 openAttributes = EFI_OPEN_PROTOCOL_BY_DRIVER;
  int childrenToCreate = 0;
  bool addsProtocol = false;  // installs kAddedProtocol on the controller in Start
  bool refuseStop = false;
  std::vector<EFI_HANDLE> children;
  std::vector<int*> childSlots;            // the interface on each child, in step with children
  std::vector<EFI_HANDLE> started;         // controllers it manages
  VOID* interfaceSeen = nullptr;           // what its last Start opened
  EFI_DEVICE_PATH_PROTOCOL* remainingSeen = nullptr;
  int childInterfaces[8] = {};
  int nextSlot = 0;
  int addedInterface = 0;

  FakeDriver(EFI_BOOT_SERVICES* services, std::string driverName, std::vector<std::string>* callLog,
             UINT32 version = 0x10)
      : bs(services), name(std::move(driverName)), log(callLog) {
    binding.Supported = Supported;
    binding.Start = Start;
    binding.Stop = Stop;
    binding.Version = version;
  }
  FakeDriver(const FakeDriver&) = delete;
  FakeDriver& operator=(const FakeDriver&) = delete;

  // The binding goes on a handle of its own, which is also the image handle.
  void Install() {
    EFI_HANDLE h = nullptr;
    ASSERT_EQ(bs->InstallProtocolInterface(&h, &EFI_DRIVER_BINDING_PROTOCOL_GUID, EFI_NATIVE_INTERFACE, &binding),
              EFI_SUCCESS);
    binding.DriverBindingHandle = h;
    binding.ImageHandle = h;
  }
  void Uninstall() {
    ASSERT_EQ(bs->UninstallProtocolInterface(binding.DriverBindingHandle, &EFI_DRIVER_BINDING_PROTOCOL_GUID, &binding),
              EFI_SUCCESS);
  }
  EFI_HANDLE handle() const { return binding.DriverBindingHandle; }
  bool Manages(EFI_HANDLE controller) const {
    for (EFI_HANDLE h : started)
      if (h == controller) return true;
    return false;
  }

  static FakeDriver* Of(EFI_DRIVER_BINDING_PROTOCOL* This) { return reinterpret_cast<FakeDriver*>(This); }
  void Log(const std::string& what) {
    if (log != nullptr) log->push_back(name + "." + what);
  }

  static EFI_STATUS EFIAPI Supported(EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE controller,
                                     EFI_DEVICE_PATH_PROTOCOL*) {
    FakeDriver* d = Of(This);
    if (d->Manages(controller)) return EFI_ALREADY_STARTED;
    VOID* i = nullptr;
    return d->bs->OpenProtocol(controller, &d->consumes, &i, d->handle(), controller, EFI_OPEN_PROTOCOL_TEST_PROTOCOL);
  }

  static EFI_STATUS EFIAPI Start(EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE controller,
                                 EFI_DEVICE_PATH_PROTOCOL* remaining) {
    FakeDriver* d = Of(This);
    d->remainingSeen = remaining;
    VOID* i = nullptr;
    EFI_STATUS status = d->bs->OpenProtocol(controller, &d->consumes, &i, d->handle(), controller, d->openAttributes);
    d->Log("Start(" + std::string(EFI_ERROR(status) ? "refused" : "ok") + ")");
    if (EFI_ERROR(status)) return status;
    d->interfaceSeen = i;
    d->started.push_back(controller);
    for (int k = 0; k < d->childrenToCreate; ++k) {
      EFI_HANDLE child = nullptr;
      int* slot = &d->childInterfaces[d->nextSlot++ % 8];
      EXPECT_EQ(d->bs->InstallProtocolInterface(&child, &kChildProtocol, EFI_NATIVE_INTERFACE, slot), EFI_SUCCESS);
      VOID* parent = nullptr;
      EXPECT_EQ(d->bs->OpenProtocol(controller, &d->consumes, &parent, d->handle(), child,
                                    EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER),
                EFI_SUCCESS);
      d->children.push_back(child);
      d->childSlots.push_back(slot);
    }
    if (d->addsProtocol) {
      EFI_HANDLE h = controller;
      EXPECT_EQ(d->bs->InstallProtocolInterface(&h, &kAddedProtocol, EFI_NATIVE_INTERFACE, &d->addedInterface),
                EFI_SUCCESS);
    }
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI Stop(EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE controller, UINTN count,
                                EFI_HANDLE* childList) {
    FakeDriver* d = Of(This);
    d->Log("Stop(" + std::to_string(count) + ")");
    if (d->refuseStop) return EFI_DEVICE_ERROR;
    EFI_STATUS result = EFI_SUCCESS;
    for (UINTN k = 0; k < count; ++k) {
      EFI_HANDLE child = childList[k];
      std::size_t slot = 0;
      while (slot < d->children.size() && d->children[slot] != child) ++slot;
      if (slot == d->children.size()) {
        result = EFI_DEVICE_ERROR;
        continue;
      }
      EXPECT_EQ(d->bs->CloseProtocol(controller, &d->consumes, d->handle(), child), EFI_SUCCESS);
      EFI_STATUS status = d->bs->UninstallProtocolInterface(child, &kChildProtocol, d->childSlots[slot]);
      if (EFI_ERROR(status)) {
        // The child's own driver would not let go: it stays this driver's child.
        VOID* parent = nullptr;
        (void)d->bs->OpenProtocol(controller, &d->consumes, &parent, d->handle(), child,
                                  EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
        result = EFI_DEVICE_ERROR;
        continue;
      }
      d->children.erase(d->children.begin() + static_cast<std::ptrdiff_t>(slot));
      d->childSlots.erase(d->childSlots.begin() + static_cast<std::ptrdiff_t>(slot));
    }
    if (count != 0) return result;
    if (d->addsProtocol) {
      EXPECT_EQ(d->bs->UninstallProtocolInterface(controller, &kAddedProtocol, &d->addedInterface), EFI_SUCCESS);
    }
    EXPECT_EQ(d->bs->CloseProtocol(controller, &d->consumes, d->handle(), controller), EFI_SUCCESS);
    std::erase(d->started, controller);
    return EFI_SUCCESS;
  }
};

}  // namespace driver_model_fakes
