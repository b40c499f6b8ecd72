// Test fixture for a hosted port on the client side of a private DHCP
// network: the network is made before each test (which skips where the
// namespaces cannot be made) and removed after the ports, whose addresses
// must come off its interface first. A DHCP4 child made here is destroyed
// before the ports go.
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "platform/core/Events.h"
#include "testing/DnsmasqNetwork.h"
#include "testing/NetworkPortFixture.h"
#include "uefi/protocol/Dhcp4.h"
#include "uefi/protocol/ServiceBinding.h"

namespace testing_support {

class DhcpNetworkPortTest : public NetworkPortTest {
 protected:
  // A derived SetUp returns at once when IsSkipped().
  void SetUp() override {
    NetworkPortTest::SetUp();
    network_ = std::make_unique<DhcpTestNetwork>();
    if (!network_->Ok()) GTEST_SKIP() << network_->Reason();
    // Short enough that a test with a silent server takes little real
    // time, long enough for a server in the next namespace to answer.
    platform().events().SetIdleGracePeriod(std::chrono::milliseconds(500));
  }

  void TearDown() override {
    if (dhcpChild_ != nullptr) {
      EXPECT_EQ(dhcpBinding_->DestroyChild(dhcpBinding_, dhcpChild_), EFI_SUCCESS);
    }
    dhcpChild_ = nullptr;
    NetworkPortTest::TearDown();
    network_.reset();  // after the port: its addresses go first
  }

  // The port on the network's client link, kept in port_.
  hosted::NetworkPort& LinkedPort() {
    port_ = &MakePort({.dhcp4 = hosted::Dhcp4ServiceOptions{.link = network_->ClientLink()}});
    return *port_;
  }

  // A child of port_'s DHCP4 service.
  EFI_DHCP4_PROTOCOL* DhcpChild() {
    VOID* sb = nullptr;
    EXPECT_EQ(bs()->HandleProtocol(port_->Handle(), &EFI_DHCP4_SERVICE_BINDING_PROTOCOL_GUID, &sb), EFI_SUCCESS);
    dhcpBinding_ = static_cast<EFI_SERVICE_BINDING_PROTOCOL*>(sb);
    EXPECT_EQ(dhcpBinding_->CreateChild(dhcpBinding_, &dhcpChild_), EFI_SUCCESS);
    VOID* iface = nullptr;
    EXPECT_EQ(bs()->HandleProtocol(dhcpChild_, &EFI_DHCP4_PROTOCOL_GUID, &iface), EFI_SUCCESS);
    return static_cast<EFI_DHCP4_PROTOCOL*>(iface);
  }

  std::unique_ptr<DhcpTestNetwork> network_;
  hosted::NetworkPort* port_ = nullptr;
  EFI_SERVICE_BINDING_PROTOCOL* dhcpBinding_ = nullptr;
  EFI_HANDLE dhcpChild_ = nullptr;
};

}  // namespace testing_support
