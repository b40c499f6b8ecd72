// What the hosted network services refuse as firmware's would: a call inside
// an exit-boot-services notification or after ExitBootServices, a call
// through a destroyed child's interface, and a token completed after its
// event was closed. Each stops the test; the rows break each rule on
// purpose.
#include <cstring>
#include <functional>
#include <vector>

#include "platform/core/Events.h"
#include "platform/net/Tcp4Service.h"
#include "testing/NetworkPortFixture.h"
#include "testing/Tcp4TestFixture.h"
#include "uefi/protocol/Dhcp4.h"
#include "uefi/protocol/ManagedNetwork.h"
#include "uefi/protocol/VlanConfig.h"

namespace hosted {
namespace {

using testing::Ip;

class NetworkServiceCallTest : public testing_support::NetworkPortTest {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    NetworkPortTest::SetUp();
    platform().events().SetIdleGracePeriod(std::chrono::milliseconds(1));
    port_ = &MakePort({.dhcp4 = Dhcp4ServiceOptions{}});
    tcpService_ = std::make_unique<Tcp4Service>(platform(), port_->Handle());
    ASSERT_EQ(tcpService_->Status(), EFI_SUCCESS);
  }
  void TearDown() override {
    for (auto& [binding, child] : children_) (void)binding->DestroyChild(binding, child);
    tcpService_.reset();
    NetworkPortTest::TearDown();
  }

  template <typename Interface>
  Interface* Protocol(EFI_HANDLE handle, const EFI_GUID& guid) {
    VOID* iface = nullptr;
    EXPECT_EQ(bs()->HandleProtocol(handle, &guid, &iface), EFI_SUCCESS);
    return static_cast<Interface*>(iface);
  }
  EFI_SERVICE_BINDING_PROTOCOL* Binding(const EFI_GUID& guid) {
    return Protocol<EFI_SERVICE_BINDING_PROTOCOL>(port_->Handle(), guid);
  }
  // A child of the service, destroyed at the end unless the test does.
  template <typename Interface>
  Interface* Child(const EFI_GUID& bindingGuid, const EFI_GUID& guid, EFI_HANDLE* handle = nullptr) {
    EFI_SERVICE_BINDING_PROTOCOL* binding = Binding(bindingGuid);
    EFI_HANDLE child = nullptr;
    EXPECT_EQ(binding->CreateChild(binding, &child), EFI_SUCCESS);
    children_.push_back({binding, child});
    if (handle != nullptr) *handle = child;
    return Protocol<Interface>(child, guid);
  }
  void Destroy(const EFI_GUID& bindingGuid, EFI_HANDLE child) {
    EFI_SERVICE_BINDING_PROTOCOL* binding = Binding(bindingGuid);
    ASSERT_EQ(binding->DestroyChild(binding, child), EFI_SUCCESS);
    std::erase_if(children_, [&](const auto& c) { return c.second == child; });
  }

  EFI_TCP4_PROTOCOL* Tcp4Child(EFI_HANDLE* handle = nullptr) {
    return Child<EFI_TCP4_PROTOCOL>(EFI_TCP4_SERVICE_BINDING_PROTOCOL_GUID, EFI_TCP4_PROTOCOL_GUID, handle);
  }
  // Configured for an open that is never answered, so tokens stay queued;
  // the open's token completes on `event`.
  EFI_TCP4_PROTOCOL* OpeningTcp4Child(EFI_EVENT event) {
    EFI_TCP4_PROTOCOL* tcp = Tcp4Child();
    EFI_TCP4_CONFIG_DATA config{};
    config.TimeToLive = 64;
    config.AccessPoint.StationAddress = Ip(127, 0, 0, 1);
    config.AccessPoint.SubnetMask = Ip(255, 0, 0, 0);
    config.AccessPoint.RemoteAddress = Ip(127, 0, 0, 1);
    config.AccessPoint.RemotePort = 9;
    config.AccessPoint.ActiveFlag = TRUE;
    EXPECT_EQ(tcp->Configure(tcp, &config), EFI_SUCCESS);
    tcpService_->Faults().connectMode = Tcp4Faults::ConnectMode::Never;
    open_ = {};
    open_.CompletionToken.Event = event;
    EXPECT_EQ(tcp->Connect(tcp, &open_), EFI_SUCCESS);
    return tcp;
  }

  // ExitBootServices with the current map's key, as a loader calls it.
  EFI_STATUS ExitBootServices() {
    UINTN size = 0, key = 0, descriptorSize = 0;
    UINT32 version = 0;
    (void)bs()->GetMemoryMap(&size, nullptr, &key, &descriptorSize, &version);
    map_.assign(size, 0);
    EFI_STATUS status = bs()->GetMemoryMap(&size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(map_.data()), &key,
                                           &descriptorSize, &version);
    return EFI_ERROR(status) ? status : bs()->ExitBootServices(&image_, key);
  }

  NetworkPort* port_ = nullptr;
  std::unique_ptr<Tcp4Service> tcpService_;
  std::vector<std::pair<EFI_SERVICE_BINDING_PROTOCOL*, EFI_HANDLE>> children_;
  std::vector<UINT8> map_;
  int image_ = 0;
  EFI_TCP4_CONNECTION_TOKEN open_{};
};

std::function<void()> gInExitNotification;
VOID EFIAPI RunInExitNotification(EFI_EVENT, VOID*) { gInExitNotification(); }

// Every network service a driver can reach, by one member each. Before the
// exit each answers as usual; inside an exit-boot-services notification
// (where the caller of ExitBootServices holds the memory map) and after
// ExitBootServices each stops the test, naming the member.
TEST_F(NetworkServiceCallTest, EveryNetworkServiceStopsTheTestInAndAfterTheExitFromBootServices) {
  EFI_TCP4_PROTOCOL* tcp = Tcp4Child();
  EFI_HANDLE mnpHandle = nullptr;
  auto* mnp = Child<EFI_MANAGED_NETWORK_PROTOCOL>(EFI_MANAGED_NETWORK_SERVICE_BINDING_PROTOCOL_GUID,
                                                  EFI_MANAGED_NETWORK_PROTOCOL_GUID, &mnpHandle);
  auto* dhcp = Child<EFI_DHCP4_PROTOCOL>(EFI_DHCP4_SERVICE_BINDING_PROTOCOL_GUID, EFI_DHCP4_PROTOCOL_GUID);
  EFI_SIMPLE_NETWORK_PROTOCOL* snp = port_->SimpleNetworkProtocol();
  auto* vlan = Protocol<EFI_VLAN_CONFIG_PROTOCOL>(port_->Handle(), EFI_VLAN_CONFIG_PROTOCOL_GUID);
  EFI_SERVICE_BINDING_PROTOCOL* tcpBinding = Binding(EFI_TCP4_SERVICE_BINDING_PROTOCOL_GUID);
  EFI_SERVICE_BINDING_PROTOCOL* mnpBinding = Binding(EFI_MANAGED_NETWORK_SERVICE_BINDING_PROTOCOL_GUID);
  EFI_SERVICE_BINDING_PROTOCOL* dhcpBinding = Binding(EFI_DHCP4_SERVICE_BINDING_PROTOCOL_GUID);
  ASSERT_EQ(snp->Start(snp), EFI_SUCCESS);
  ASSERT_EQ(snp->Initialize(snp, 0, 0), EFI_SUCCESS);

  struct Row {
    const char* member;
    EFI_STATUS before;  // the answer outside the exit
    std::function<EFI_STATUS()> call;
  };
  const Row rows[] = {
      {"EFI_TCP4_PROTOCOL.Poll", EFI_NOT_STARTED, [&] { return tcp->Poll(tcp); }},
      {"EFI_TCP4_SERVICE_BINDING_PROTOCOL.DestroyChild", EFI_UNSUPPORTED,
       [&] { return tcpBinding->DestroyChild(tcpBinding, port_->Handle()); }},
      {"EFI_MANAGED_NETWORK_PROTOCOL.GetModeData", EFI_NOT_STARTED,
       [&] { return mnp->GetModeData(mnp, nullptr, nullptr); }},
      {"EFI_MANAGED_NETWORK_SERVICE_BINDING_PROTOCOL.CreateChild", EFI_INVALID_PARAMETER,
       [&] { return mnpBinding->CreateChild(mnpBinding, nullptr); }},
      {"EFI_DHCP4_PROTOCOL.Stop", EFI_SUCCESS, [&] { return dhcp->Stop(dhcp); }},
      {"EFI_DHCP4_SERVICE_BINDING_PROTOCOL.CreateChild", EFI_INVALID_PARAMETER,
       [&] { return dhcpBinding->CreateChild(dhcpBinding, nullptr); }},
      {"EFI_SIMPLE_NETWORK_PROTOCOL.GetStatus", EFI_SUCCESS, [&] { return snp->GetStatus(snp, nullptr, nullptr); }},
      {"EFI_VLAN_CONFIG_PROTOCOL.Remove", EFI_NOT_FOUND, [&] { return vlan->Remove(vlan, 7); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.member);
    EXPECT_EQ(row.call(), row.before);
    EXPECT_DEATH(
        {
          gInExitNotification = [&] { (void)row.call(); };
          EFI_EVENT event = nullptr;
          (void)bs()->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, RunInExitNotification, nullptr,
                                    &EFI_EVENT_GROUP_EXIT_BOOT_SERVICES, &event);
          (void)ExitBootServices();
        },
        std::string(row.member) + " called in an exit-boot-services notification: a network service allocates");
    EXPECT_DEATH(
        {
          (void)ExitBootServices();
          (void)row.call();
        },
        std::string(row.member) + " called after ExitBootServices");
  }
  (void)mnpHandle;
  ASSERT_EQ(snp->Shutdown(snp), EFI_SUCCESS);
  ASSERT_EQ(snp->Stop(snp), EFI_SUCCESS);
}

// A destroyed child's memory is gone on firmware: a driver that kept its
// interface and calls through it stops the test, which names the member
// and the child. A pointer that never was an interface is still only
// refused.
TEST_F(NetworkServiceCallTest, ACallThroughADestroyedChildsInterfaceStopsTheTest) {
  struct Row {
    const char* child;
    const EFI_GUID* bindingGuid;
    std::function<void*(EFI_HANDLE*)> create;
    std::function<EFI_STATUS(void*)> call;
    const char* member;
    std::size_t size;  // of the interface
  };
  const Row rows[] = {
      {"a TCP4 child", &EFI_TCP4_SERVICE_BINDING_PROTOCOL_GUID, [&](EFI_HANDLE* h) { return (void*)Tcp4Child(h); },
       [](void* p) {
         auto* tcp = static_cast<EFI_TCP4_PROTOCOL*>(p);
         return tcp->Poll(tcp);
       },
       "EFI_TCP4_PROTOCOL.Poll", sizeof(EFI_TCP4_PROTOCOL)},
      {"a managed-network child", &EFI_MANAGED_NETWORK_SERVICE_BINDING_PROTOCOL_GUID,
       [&](EFI_HANDLE* h) {
         return (void*)Child<EFI_MANAGED_NETWORK_PROTOCOL>(EFI_MANAGED_NETWORK_SERVICE_BINDING_PROTOCOL_GUID,
                                                            EFI_MANAGED_NETWORK_PROTOCOL_GUID, h);
       },
       [](void* p) {
         auto* mnp = static_cast<EFI_MANAGED_NETWORK_PROTOCOL*>(p);
         EFI_SIMPLE_NETWORK_MODE mode{};
         return mnp->GetModeData(mnp, nullptr, &mode);
       },
       "EFI_MANAGED_NETWORK_PROTOCOL.GetModeData", sizeof(EFI_MANAGED_NETWORK_PROTOCOL)},
      {"a DHCP4 child", &EFI_DHCP4_SERVICE_BINDING_PROTOCOL_GUID,
       [&](EFI_HANDLE* h) {
         return (void*)Child<EFI_DHCP4_PROTOCOL>(EFI_DHCP4_SERVICE_BINDING_PROTOCOL_GUID, EFI_DHCP4_PROTOCOL_GUID, h);
       },
       [](void* p) {
         auto* dhcp = static_cast<EFI_DHCP4_PROTOCOL*>(p);
         return dhcp->Stop(dhcp);
       },
       "EFI_DHCP4_PROTOCOL.Stop", sizeof(EFI_DHCP4_PROTOCOL)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.child);
    EFI_HANDLE handle = nullptr;
    void* iface = row.create(&handle);
    ASSERT_NE(iface, nullptr);
    EXPECT_NE(row.call(iface), EFI_INVALID_PARAMETER) << "a live child answers";
    // A copy of the member table is no interface of the service's.
    alignas(16) UINT8 foreign[128] = {};
    ASSERT_LE(row.size, sizeof foreign);
    std::memcpy(foreign, iface, row.size);
    EXPECT_EQ(row.call(foreign), EFI_INVALID_PARAMETER);
    Destroy(*row.bindingGuid, handle);
    EXPECT_DEATH((void)row.call(iface), std::string(row.member) + " called through 0x[0-9a-f]+, the interface of " +
                                            row.child + " that was destroyed");
  }
}

struct Closer {
  EFI_BOOT_SERVICES* bs;
  EFI_EVENT target;
  static VOID EFIAPI Notify(EFI_EVENT, VOID* context) {
    auto* self = static_cast<Closer*>(context);
    (void)self->bs->CloseEvent(self->target);
  }
};

// A driver that closes a token's event has given the token up; completing
// it then writes into memory the driver may have freed and signals an event
// that is gone. Each row closes an event too early and then makes the
// service complete the token.
TEST_F(NetworkServiceCallTest, ATokenCompletedAfterItsEventWasClosedStopsTheTest) {
  const char* const kTcp = "a TCP4 token completes with its event 0x[0-9a-f]+ already closed";
  const char* const kDhcp = "a DHCP4 exchange completes with its event 0x[0-9a-f]+ already closed";
  UINT8 buffer[16];
  struct Row {
    const char* name;
    const char* message;
    std::function<void()> breakIt;
  };
  const Row rows[] = {
      {"a queued receive, then the instance reset", kTcp,
       [&] {
         testing::TokenEvent open(bs());
         EFI_TCP4_PROTOCOL* tcp = OpeningTcp4Child(open.Event());
         testing::Receiver receive(bs());
         (void)receive.Post(tcp, buffer, sizeof buffer);
         (void)bs()->CloseEvent(receive.done.Event());
         (void)tcp->Configure(tcp, nullptr);
       }},
      {"an open never answered, then cancelled", kTcp,
       [&] {
         testing::TokenEvent open(bs());
         EFI_TCP4_PROTOCOL* tcp = OpeningTcp4Child(open.Event());
         (void)bs()->CloseEvent(open.Event());
         (void)tcp->Cancel(tcp, nullptr);
       }},
      // Both tokens complete in the same reset and the open's is signalled
      // first: its notification closes the receive's event.
      {"an earlier completion's notification closes a later token's event", kTcp,
       [&] {
         testing::Receiver receive(bs());
         Closer closer{bs(), receive.done.Event()};
         EFI_EVENT openEvent = nullptr;
         (void)bs()->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, &Closer::Notify, &closer, &openEvent);
         EFI_TCP4_PROTOCOL* tcp = OpeningTcp4Child(openEvent);
         (void)receive.Post(tcp, buffer, sizeof buffer);
         (void)tcp->Configure(tcp, nullptr);
       }},
      {"an exchange started with an event, the event closed, then stopped", kDhcp,
       [&] {
         auto* dhcp = Child<EFI_DHCP4_PROTOCOL>(EFI_DHCP4_SERVICE_BINDING_PROTOCOL_GUID, EFI_DHCP4_PROTOCOL_GUID);
         EFI_DHCP4_CONFIG_DATA config{};
         (void)dhcp->Configure(dhcp, &config);
         testing::TokenEvent done(bs());
         (void)dhcp->Start(dhcp, done.Event());
         (void)bs()->CloseEvent(done.Event());
         (void)dhcp->Stop(dhcp);
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_DEATH(row.breakIt(), row.message);
  }
}

}  // namespace
}  // namespace hosted
