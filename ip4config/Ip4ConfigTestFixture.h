// Fixture for Ip4NicConfig as the firmware drives it: a platform with HII,
// the deferred-call service, the driver entered in-process through its image
// handle, hosted ports, and a consumer's two events that count their
// signals. A scripted DHCP4 service (ScriptedDhcp4) stands in for a DHCP
// server where a test needs a lease of its own choosing; dnsmasq tests use
// the hosted DHCP4 service instead. The teardown unloads the driver, takes
// the ports and services down and checks the account.
#pragma once
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ip4config/Ip4ConfigDriver.h"
#include "ip4config/Ip4ConfigForm.h"
#include "ip4config/Ip4ConfigPort.h"
#include "ip4config/NicIp4Purge.h"
#include "ip4config/NicIp4TestFixture.h"
#include "lib/driver/DriverEntry.h"
#include "lib/driver/LibGlobals.h"
#include "lib/hii/HiiConfig.h"
#include "platform/core/Clock.h"
#include "platform/core/Variables.h"
#include "platform/net/DeferredCallService.h"
#include "platform/net/NetworkPort.h"
#include "testing/PlatformFixture.h"
#include "uefi/protocol/LoadedImage.h"
#include "uefi/protocol/ServiceBinding.h"

namespace ip4_test {

using nic_ip4_test::Addr;
using nic_ip4_test::Ip;
using nic_ip4_test::RecordFields;
using nic_ip4_test::Route;

// Clock and timer ticks are 100 ns long, so 10,000,000 of them make a second.
inline constexpr UINT64 kOneSecond = 10'000'000;

// A DHCP4 service binding whose children never touch a network: the test
// decides when and how each acquisition ends.
class ScriptedDhcp4 {
 public:
  struct Child {
    EFI_DHCP4_PROTOCOL protocol{};  // first: members find the child from This
    ScriptedDhcp4* owner = nullptr;
    EFI_HANDLE handle = nullptr;
    EFI_DHCP4_STATE state = Dhcp4Stopped;
    EFI_DHCP4_CONFIG_DATA config{};
    std::vector<std::vector<UINT8>> options;
    EFI_EVENT done = nullptr;
    UINT32 stops = 0;
  };

  // The service binding members are static functions and reach this object through live_, so one
  // service can be in use at a time. The binding is installed by address, which ties the interface
  // to this object's lifetime.
  ScriptedDhcp4(EFI_BOOT_SERVICES* bs, hosted::NetworkPort& port) : bs_(bs), port_(port) {
    binding_.CreateChild = &CreateChildMember;
    binding_.DestroyChild = &DestroyChildMember;
    live_ = this;
    EXPECT_EQ(port_.InstallOnHandle(EFI_DHCP4_SERVICE_BINDING_PROTOCOL_GUID, &binding_), EFI_SUCCESS);
  }
  ~ScriptedDhcp4() {
    // A child still here means the driver did not release it. That fails the test, and the loop
    // then removes the child so that its interface does not outlive its memory.
    EXPECT_TRUE(children_.empty()) << "a DHCP4 child was left";
    while (!children_.empty()) (void)Destroy(children_.back()->handle);
    EXPECT_EQ(port_.UninstallFromHandle(EFI_DHCP4_SERVICE_BINDING_PROTOCOL_GUID, &binding_), EFI_SUCCESS);
    live_ = nullptr;
  }

  // What the next child reports and does.
  bool boundAtCreation = false;
  EFI_STATUS startResult = EFI_SUCCESS;
  // Read when GetModeData is called, not copied into the child, so a test can fill them in while
  // the acquisition runs.
  EFI_IPv4_ADDRESS client{}, mask{}, router{};
  // A child's own settings, which the driver must keep.
  UINT32 discoverTries = 3;
  // A child's configuration carries a pointer to this array, so it lives in the service, which
  // outlasts its children.
  UINT32 discoverTimeouts[3] = {4, 8, 16};

  std::size_t ChildCount() const { return children_.size(); }
  Child* Only() { return children_.size() == 1 ? children_.front().get() : nullptr; }
  // Counts creations and is not lowered on destruction, so 0 proves that no child was made at all.
  std::size_t created = 0;

  // Ends the running acquisition: bound to the lease fields, or not.
  void Finish(bool bound) {
    Child* c = Only();
    ASSERT_NE(c, nullptr);
    ASSERT_NE(c->done, nullptr);
    // The state is set before the signal because the notification reads it through GetModeData to
    // tell a lease from a failure.
    c->state = bound ? Dhcp4Bound : Dhcp4Init;
    // The event is taken out and cleared first: the notification may destroy this child, so c is
    // not touched after SignalEvent.
    EFI_EVENT done = c->done;
    c->done = nullptr;
    ASSERT_EQ(bs_->SignalEvent(done), EFI_SUCCESS);
  }

 private:
  // Valid because protocol is the first member of Child, so both have the same address.
  static Child* Of(EFI_DHCP4_PROTOCOL* p) { return reinterpret_cast<Child*>(p); }

  static EFI_STATUS EFIAPI CreateChildMember(EFI_SERVICE_BINDING_PROTOCOL*, EFI_HANDLE* handle) {
    auto child = std::make_unique<Child>();
    child->owner = live_;
    child->protocol.GetModeData = &GetModeData;
    child->protocol.Configure = &Configure;
    child->protocol.Start = &Start;
    child->protocol.Stop = &Stop;
    child->state = live_->boundAtCreation ? Dhcp4Bound : Dhcp4Stopped;
    child->config.DiscoverTryCount = live_->discoverTries;
    child->config.DiscoverTimeout = live_->discoverTimeouts;
    // With a null *handle this creates a new handle for the child. On failure the unique_ptr frees
    // the child, which has not been added to children_ yet.
    EFI_STATUS s = live_->bs_->InstallProtocolInterface(handle, &EFI_DHCP4_PROTOCOL_GUID, EFI_NATIVE_INTERFACE,
                                                        &child->protocol);
    if (EFI_ERROR(s)) return s;
    child->handle = *handle;
    // Moving the unique_ptr leaves the Child at its address, so the interface just installed stays
    // valid.
    live_->children_.push_back(std::move(child));
    ++live_->created;
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI DestroyChildMember(EFI_SERVICE_BINDING_PROTOCOL*, EFI_HANDLE handle) {
    return live_->Destroy(handle);
  }
  EFI_STATUS Destroy(EFI_HANDLE handle) {
    for (auto it = children_.begin(); it != children_.end(); ++it) {
      if ((*it)->handle != handle) continue;
      // Uninstalled before the erase, which frees the memory the interface points to. If this
      // fails, the child is kept.
      EFI_STATUS s = bs_->UninstallProtocolInterface(handle, &EFI_DHCP4_PROTOCOL_GUID, &(*it)->protocol);
      if (EFI_ERROR(s)) return s;
      children_.erase(it);
      return EFI_SUCCESS;
    }
    return EFI_UNSUPPORTED;
  }
  static EFI_STATUS EFIAPI GetModeData(EFI_DHCP4_PROTOCOL* p, EFI_DHCP4_MODE_DATA* mode) {
    Child* c = Of(p);
    *mode = {};
    mode->State = c->state;
    mode->ConfigData = c->config;
    if (c->state == Dhcp4Bound) {
      mode->ClientAddress = c->owner->client;
      mode->SubnetMask = c->owner->mask;
      mode->RouterAddress = c->owner->router;
    }
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI Configure(EFI_DHCP4_PROTOCOL* p, EFI_DHCP4_CONFIG_DATA* config) {
    Child* c = Of(p);
    c->config = *config;
    c->options.clear();
    for (UINT32 i = 0; i < config->OptionCount; ++i) {
      // An option is laid out as code, length, data, so it takes 2 + o[1] bytes. For 55, 2, 1, 3
      // that is 4 bytes, copied because the caller's list need not outlive the call.
      const UINT8* o = &config->OptionList[i]->OpCode;
      c->options.emplace_back(o, o + 2 + o[1]);
    }
    // The pointers were the caller's: nothing here keeps them.
    c->config.OptionList = nullptr;
    c->state = Dhcp4Init;
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI Start(EFI_DHCP4_PROTOCOL* p, EFI_EVENT done) {
    Child* c = Of(p);
    if (EFI_ERROR(c->owner->startResult)) return c->owner->startResult;
    c->done = done;
    c->state = Dhcp4Selecting;
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI Stop(EFI_DHCP4_PROTOCOL* p) {
    Child* c = Of(p);
    ++c->stops;
    // Drops the event without signalling it: a stopped acquisition does not report an end.
    c->done = nullptr;
    c->state = Dhcp4Stopped;
    return EFI_SUCCESS;
  }

  static inline ScriptedDhcp4* live_ = nullptr;
  EFI_BOOT_SERVICES* bs_;
  hosted::NetworkPort& port_;
  EFI_SERVICE_BINDING_PROTOCOL binding_{};
  std::vector<std::unique_ptr<Child>> children_;
};

// A consumer's DoneEvent or ReconfigEvent: counts its notifications.
struct CountingEvent {
  // Its notification context is the address of this struct, which must therefore not move while
  // the event exists.
  EFI_EVENT event = nullptr;
  int signals = 0;
  static VOID EFIAPI Notify(EFI_EVENT, VOID* context) { ++static_cast<CountingEvent*>(context)->signals; }
};

class Ip4ConfigTest : public testing_support::PlatformTest {
 protected:
  // Builds from the bottom up: platform, deferred calls, the image handle with its loaded-image
  // interface, the driver entry and last the consumer's events. TearDown unloads the driver first,
  // while what it was given still exists.
  void SetUp() override {
    hosted::PlatformOptions options;
    options.hii = true;
    if (!storeFile_.empty()) options.variableStoreFile = storeFile_;
    StartPlatform(options);
    dpc_ = std::make_unique<hosted::DeferredCallService>(platform());
    ASSERT_EQ(dpc_->Status(), EFI_SUCCESS);
    loaded_.Revision = EFI_LOADED_IMAGE_PROTOCOL_REVISION;
    loaded_.SystemTable = st();
    loaded_.ImageCodeType = EfiBootServicesCode;
    loaded_.ImageDataType = EfiBootServicesData;
    ASSERT_EQ(bs()->InstallProtocolInterface(&image_, &EFI_LOADED_IMAGE_PROTOCOL_GUID, EFI_NATIVE_INTERFACE, &loaded_),
              EFI_SUCCESS);
    // The driver is linked into the test program, so its globals keep their values from one test
    // to the next and are reset by hand.
    NicSettingsPurged = FALSE;
    ASSERT_EQ(DriverImageEntry(image_, st()), EFI_SUCCESS);
    // Set after the entry succeeded, so that TearDown does not unload a driver that was not
    // entered.
    entered_ = true;
    for (CountingEvent* e : {&done_, &reconfig_})
      ASSERT_EQ(bs()->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CountingEvent::Notify, e, &e->event), EFI_SUCCESS);
  }
  void TearDown() override {
    Unload();
    for (CountingEvent* e : {&done_, &reconfig_}) {
      if (e->event == nullptr) continue;
      EXPECT_EQ(bs()->CloseEvent(e->event), EFI_SUCCESS);
    }
    // Before the ports: the service holds a reference to its port and uninstalls from it.
    dhcp_.reset();
    ports_.clear();
    dpc_.reset();
    EXPECT_EQ(bs()->UninstallProtocolInterface(image_, &EFI_LOADED_IMAGE_PROTOCOL_GUID, &loaded_), EFI_SUCCESS);
    NicSettingsPurged = FALSE;
    // The browser the image found belongs to this test's platform.
    LibFormBrowser2 = nullptr;
    PlatformTest::TearDown();
    LibImageHandle = nullptr;
    LibSystemTable = nullptr;
    LibBootServices = nullptr;
    LibRuntimeServices = nullptr;
  }

  void Unload() {
    if (!entered_) return;
    // SetUp leaves the Unload field empty; the driver's entry fills it in through the installed
    // loaded-image interface.
    EXPECT_EQ(loaded_.Unload(image_), EFI_SUCCESS);
    entered_ = false;
  }

  hosted::NetworkPort& AddPort(hosted::NetworkPortOptions options = {}) {
    // A port left at the default address gets kPortMac, the address that Stored and Seed assume by
    // default.
    if (options.macAddress == hosted::NetworkPortOptions{}.macAddress) options.macAddress = nic_ip4_test::kPortMac;
    options.pciDevice = UINT8(3 + ports_.size());
    ports_.push_back(std::make_unique<hosted::NetworkPort>(platform(), options));
    EXPECT_EQ(ports_.back()->Status(), EFI_SUCCESS);
    return *ports_.back();
  }
  ScriptedDhcp4& AddScriptedDhcp(hosted::NetworkPort& port) {
    // dhcp_ must be empty here: the new service sets live_ before the assignment destroys an old
    // one, whose destructor sets live_ to null.
    dhcp_ = std::make_unique<ScriptedDhcp4>(bs(), port);
    return *dhcp_;
  }

  EFI_STATUS Start(hosted::NetworkPort& port) {
    return Ip4ConfigDriverBinding.Start(&Ip4ConfigDriverBinding, port.Handle(), nullptr);
  }
  IP4_CONFIG_PORT_CONTEXT* ContextOf(hosted::NetworkPort& port) {
    EFI_IP4_CONFIG_PROTOCOL* p = InterfaceOf(port);
    return p == nullptr ? nullptr : PortContextFromIp4Interface(p);
  }
  EFI_IP4_CONFIG_PROTOCOL* InterfaceOf(hosted::NetworkPort& port) {
    VOID* i = nullptr;
    if (EFI_ERROR(bs()->HandleProtocol(port.Handle(), &EFI_IP4_CONFIG_PROTOCOL_GUID, &i))) return nullptr;
    return static_cast<EFI_IP4_CONFIG_PROTOCOL*>(i);
  }
  // As the firmware stops the port: through the managed-network child.
  EFI_STATUS StopPort(hosted::NetworkPort& port) {
    IP4_CONFIG_PORT_CONTEXT* c = ContextOf(port);
    if (c == nullptr) return EFI_NOT_FOUND;
    // The two null arguments ask for the disconnection of the drivers and children on that handle
    // without naming one.
    return bs()->DisconnectController(c->MnpChild, nullptr, nullptr);
  }

  EFI_STATUS ConfigStart(EFI_IP4_CONFIG_PROTOCOL* p) { return p->Start(p, done_.event, reconfig_.event); }
  // GetData into a buffer of `size` bytes; the bytes come back in `out`.
  EFI_STATUS GetData(EFI_IP4_CONFIG_PROTOCOL* p, UINTN* size, std::vector<UINT8>* out = nullptr) {
    // The pattern makes bytes the driver did not write stand out. A size of 0 leaves the vector
    // empty and turns the buffer argument into null.
    buffer_.assign(*size, 0xA5);
    EFI_STATUS s = p->GetData(p, size, buffer_.empty() ? nullptr : reinterpret_cast<EFI_IP4_IPCONFIG_DATA*>(buffer_.data()));
    if (out != nullptr) *out = buffer_;
    return s;
  }
  // Valid until the next GetData, which refills buffer_; after a success the route table pointer
  // leads into the same bytes.
  EFI_IP4_IPCONFIG_DATA* Data() { return reinterpret_cast<EFI_IP4_IPCONFIG_DATA*>(buffer_.data()); }

  // The port's record in the variable store, by its MAC-based name.
  static std::u16string NameOf(const hosted::MacBytes& mac) {
    static const char16_t digits[] = u"0123456789ABCDEF";
    std::u16string s;
    // High digit first: 0x1B becomes 1 and then B.
    for (UINT8 b : mac) s += {digits[b >> 4], digits[b & 15]};
    return s;
  }
  // Returns a copy, so a test can hold it and compare it with the store later. A missing variable
  // gives nullopt rather than an empty vector.
  std::optional<std::vector<UINT8>> Stored(const hosted::MacBytes& mac = nic_ip4_test::kPortMac) {
    auto v = platform().variables().Find(NameOf(mac), NIC_IP4_SETTINGS_GUID);
    if (!v) return std::nullopt;
    return std::vector<UINT8>(v->data.begin(), v->data.end());
  }
  // Writes to the store directly, past the driver, so nothing is announced and an invalid record
  // can be planted too.
  void Seed(const RecordFields& fields, const hosted::MacBytes& mac = nic_ip4_test::kPortMac) {
    ASSERT_EQ(platform().variables().Seed(NameOf(mac), NIC_IP4_SETTINGS_GUID, NIC_IP4_SETTINGS_ATTRIBUTES,
                                          fields.Bytes()),
              EFI_SUCCESS);
  }
  static const NIC_IP4_SETTINGS* AsRecord(const std::vector<UINT8>& bytes) {
    return reinterpret_cast<const NIC_IP4_SETTINGS*>(bytes.data());
  }

  void Elapse(UINT64 ticks) { platform().clock().Advance(ticks); }

  std::string storeFile_;  // set before SetUp to keep variables in a file
  std::unique_ptr<hosted::DeferredCallService> dpc_;
  // Held by pointer so that references from AddPort stay valid as the vector grows.
  std::vector<std::unique_ptr<hosted::NetworkPort>> ports_;
  std::unique_ptr<ScriptedDhcp4> dhcp_;
  CountingEvent done_, reconfig_;
  std::vector<UINT8> buffer_;
  EFI_LOADED_IMAGE_PROTOCOL loaded_{};
  EFI_HANDLE image_ = nullptr;
  bool entered_ = false;
};

inline std::array<UINT8, 4> Bytes4(const EFI_IPv4_ADDRESS& a) { return {a.Addr[0], a.Addr[1], a.Addr[2], a.Addr[3]}; }

}  // namespace ip4_test
