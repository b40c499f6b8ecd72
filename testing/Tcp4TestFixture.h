// Fixture for tests of the hosted TCP4 service: a port handle with a device
// path, the service on it, token events that count their signals, and the
// waiting loop of the iSCSI transport (Poll, and CheckEvent on an armed
// timer).
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "platform/core/Clock.h"
#include "platform/core/Events.h"
#include "platform/core/HandleDatabase.h"
#include "platform/net/Tcp4Service.h"
#include "testing/Tcp4TestPeer.h"
#include "testing/PlatformFixture.h"
#include "uefi/DevicePath.h"

namespace hosted::testing {

inline constexpr UINT64 kSecond = 10000000;

// A token event (EVT_NOTIFY_SIGNAL at TPL_NOTIFY) that counts its signals.
class TokenEvent {
 public:
  explicit TokenEvent(EFI_BOOT_SERVICES* bs) : bs_(bs) {
    EXPECT_EQ(bs_->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, &TokenEvent::Count, this, &event_), EFI_SUCCESS);
  }
  ~TokenEvent() { (void)bs_->CloseEvent(event_); }
  TokenEvent(const TokenEvent&) = delete;
  TokenEvent& operator=(const TokenEvent&) = delete;
  EFI_EVENT Event() const { return event_; }
  const int& Signals() const { return signals_; }

 private:
  static VOID EFIAPI Count(EFI_EVENT, VOID* context) { ++static_cast<TokenEvent*>(context)->signals_; }
  EFI_BOOT_SERVICES* bs_;
  EFI_EVENT event_ = nullptr;
  int signals_ = 0;
};

// One receive of up to `room` bytes into `buffer`, completing on its own event.
struct Receiver {
  explicit Receiver(EFI_BOOT_SERVICES* bs) : done(bs) {}
  EFI_STATUS Post(EFI_TCP4_PROTOCOL* tcp, UINT8* buffer, UINT32 room) {
    rx = {};
    rx.DataLength = room;
    rx.FragmentCount = 1;
    rx.FragmentTable[0] = {room, buffer};
    token = {};
    token.CompletionToken.Event = done.Event();
    token.Packet.RxData = &rx;
    return tcp->Receive(tcp, &token);
  }
  TokenEvent done;
  EFI_TCP4_RECEIVE_DATA rx{};
  EFI_TCP4_IO_TOKEN token{};
};

// One open, completing on its own event.
struct Connector {
  explicit Connector(EFI_BOOT_SERVICES* bs) : done(bs) {}
  EFI_STATUS Post(EFI_TCP4_PROTOCOL* tcp) {
    token = {};
    token.CompletionToken.Event = done.Event();
    return tcp->Connect(tcp, &token);
  }
  TokenEvent done;
  EFI_TCP4_CONNECTION_TOKEN token{};
};

inline EFI_IPv4_ADDRESS Ip(UINT8 a, UINT8 b, UINT8 c, UINT8 d) { return EFI_IPv4_ADDRESS{{a, b, c, d}}; }

class Tcp4Test : public testing_support::PlatformTest {
 protected:
  void SetUp() override {
    PlatformTest::SetUp();
    SetUpPort();
  }
  // The port handle and the service on the current platform.
  void SetUpPort() {
    BuildNicPath();
    ASSERT_EQ(bs()->InstallProtocolInterface(&nic_, &EFI_DEVICE_PATH_PROTOCOL_GUID, EFI_NATIVE_INTERFACE,
                                             nicPath_.data()),
              EFI_SUCCESS);
    StartService();
  }
  void TearDown() override {
    service_.reset();
    if (nic_ != nullptr && platform().handles().IsHandle(nic_)) {
      EXPECT_EQ(bs()->UninstallProtocolInterface(nic_, &EFI_DEVICE_PATH_PROTOCOL_GUID, nicPath_.data()),
                EFI_SUCCESS);
    }
    PlatformTest::TearDown();
  }

  void StartService(const Tcp4ServiceOptions& options = {}) {
    service_.reset();
    service_ = std::make_unique<Tcp4Service>(platform(), nic_, options);
    ASSERT_EQ(service_->Status(), EFI_SUCCESS);
  }

  EFI_SERVICE_BINDING_PROTOCOL* Binding() {
    VOID* sb = nullptr;
    EXPECT_EQ(bs()->HandleProtocol(nic_, &EFI_TCP4_SERVICE_BINDING_PROTOCOL_GUID, &sb), EFI_SUCCESS);
    return static_cast<EFI_SERVICE_BINDING_PROTOCOL*>(sb);
  }
  EFI_HANDLE CreateChild() {
    EFI_HANDLE child = nullptr;
    EXPECT_EQ(Binding()->CreateChild(Binding(), &child), EFI_SUCCESS);
    return child;
  }
  void DestroyChild(EFI_HANDLE child) { EXPECT_EQ(Binding()->DestroyChild(Binding(), child), EFI_SUCCESS); }
  EFI_TCP4_PROTOCOL* Tcp(EFI_HANDLE child) {
    VOID* tcp = nullptr;
    EXPECT_EQ(bs()->HandleProtocol(child, &EFI_TCP4_PROTOCOL_GUID, &tcp), EFI_SUCCESS);
    return static_cast<EFI_TCP4_PROTOCOL*>(tcp);
  }

  // An active open from 127.0.0.1 (any port) to 127.0.0.1:port.
  EFI_TCP4_CONFIG_DATA ActiveConfig(UINT16 port, EFI_TCP4_OPTION* option = nullptr) {
    EFI_TCP4_CONFIG_DATA config{};
    config.TypeOfService = 8;
    config.TimeToLive = 255;
    config.AccessPoint.UseDefaultAddress = FALSE;
    config.AccessPoint.StationAddress = Ip(127, 0, 0, 1);
    config.AccessPoint.SubnetMask = Ip(255, 0, 0, 0);
    config.AccessPoint.RemoteAddress = Ip(127, 0, 0, 1);
    config.AccessPoint.RemotePort = port;
    config.AccessPoint.ActiveFlag = TRUE;
    config.ControlOption = option;
    return config;
  }

  // The transport's loop: until the token's event has been signalled, check
  // the timer and poll. The flag is looked at once more in the pass in which
  // the timer is seen to have fired. True when the token finished in time.
  bool WaitFor(EFI_TCP4_PROTOCOL* tcp, const int& signals, UINT64 timeout = 16 * kSecond) {
    EFI_EVENT timer = nullptr;
    EXPECT_EQ(bs()->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &timer), EFI_SUCCESS);
    EXPECT_EQ(bs()->SetTimer(timer, TimerRelative, timeout), EFI_SUCCESS);
    bool finished = false;
    for (;;) {
      if (signals != 0) {
        finished = true;
        break;
      }
      if (bs()->CheckEvent(timer) == EFI_SUCCESS) {
        finished = signals != 0;
        break;
      }
      (void)tcp->Poll(tcp);
    }
    (void)bs()->CloseEvent(timer);
    return finished;
  }

  // A child connected to the peer (which must be serving already).
  EFI_HANDLE ConnectedChild(UINT16 port, EFI_TCP4_OPTION* option = nullptr) {
    EFI_HANDLE child = CreateChild();
    EFI_TCP4_PROTOCOL* tcp = Tcp(child);
    EFI_TCP4_CONFIG_DATA config = ActiveConfig(port, option);
    EXPECT_EQ(tcp->Configure(tcp, &config), EFI_SUCCESS);
    Connector open(bs());
    EXPECT_EQ(open.Post(tcp), EFI_SUCCESS);
    EXPECT_TRUE(WaitFor(tcp, open.done.Signals()));
    EXPECT_EQ(open.token.CompletionToken.Status, EFI_SUCCESS);
    return child;
  }

  UINT64 Now() { return platform().clock().Now(); }

  EFI_HANDLE nic_ = nullptr;
  std::vector<UINT8> nicPath_;
  std::unique_ptr<Tcp4Service> service_;

 private:
  // PciRoot(0)/Pci(3,0): enough of a port's path to see it copied.
  void BuildNicPath() {
    ACPI_HID_DEVICE_PATH root{};
    root.Header = {ACPI_DEVICE_PATH, ACPI_DP, {sizeof root, 0}};
    root.HID = 0x0A0341D0;
    PCI_DEVICE_PATH pci{};
    pci.Header = {HARDWARE_DEVICE_PATH, HW_PCI_DP, {sizeof pci, 0}};
    pci.Device = 3;
    EFI_DEVICE_PATH_PROTOCOL end{END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {4, 0}};
    auto put = [this](const void* p, std::size_t n) {
      const auto* b = static_cast<const UINT8*>(p);
      nicPath_.insert(nicPath_.end(), b, b + n);
    };
    put(&root, sizeof root);
    put(&pci, sizeof pci);
    put(&end, sizeof end);
  }
};

// The same port and service on a fresh platform on the real clock: for
// waits that must pass in real time with real peers.
class Tcp4RealClockTest : public Tcp4Test {
 protected:
  void SetUp() override {
    testing_support::PlatformTest::SetUp();
    StopPlatform();
    PlatformOptions options;
    options.clock = ClockMode::Real;
    StartPlatform(options);
    Tcp4Test::SetUpPort();
  }
};

}  // namespace hosted::testing
