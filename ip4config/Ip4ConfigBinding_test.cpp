// The driver binding of Ip4NicConfig on hosted ports: what Start installs
// and deletes, what each kind of Stop lets go of, and unload.
#include <gtest/gtest.h>

#include "ip4config/Ip4ConfigTestFixture.h"
#include "lib/net/NicHandles.h"

namespace {

using ip4_test::RecordFields;

// Exercises the driver binding on hosted ports, both by calling its entries directly and by
// letting the firmware's DisconnectController reach Stop. A test adds a port, starts the driver on
// it, and then checks the private context, the published interface and the stored record. Stops
// are aimed at different handles, because Stop decides what to tear down from the handle it is
// given.
class Ip4ConfigBindingTest : public ip4_test::Ip4ConfigTest {
 protected:
  bool Carries(EFI_HANDLE h, const EFI_GUID& guid) {
    VOID* i = nullptr;
    return !EFI_ERROR(bs()->HandleProtocol(h, &guid, &i));
  }
};

TEST_F(Ip4ConfigBindingTest, SupportedIsAnyManagedNetworkPortAndASecondStartIsRefused) {
  hosted::NetworkPort& port = AddPort();
  EXPECT_EQ(Ip4ConfigDriverBinding.Supported(&Ip4ConfigDriverBinding, port.Handle(), nullptr), EFI_SUCCESS);
  EXPECT_NE(Ip4ConfigDriverBinding.Supported(&Ip4ConfigDriverBinding, port.PciHandle(), nullptr), EFI_SUCCESS);
  ASSERT_EQ(Start(port), EFI_SUCCESS);
  // Supported only tests for the service binding, and Start holds nothing BY_DRIVER on the
  // controller, so the answer stays the same after a start. The refusal below comes from Start
  // finding the configuration interface already installed.
  EXPECT_EQ(Ip4ConfigDriverBinding.Supported(&Ip4ConfigDriverBinding, port.Handle(), nullptr), EFI_SUCCESS);
  EXPECT_EQ(Start(port), EFI_ALREADY_STARTED);

  IP4_CONFIG_PORT_CONTEXT* c = ContextOf(port);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->Signature, IP4_CONFIG_PORT_SIGNATURE);
  EXPECT_EQ(c->Controller, port.Handle());
  // Start's own body assigns neither Outcome nor LinkUp; the context begins as a copy of
  // Ip4ConfigPortTemplate.
  EXPECT_EQ(c->Outcome, EFI_NOT_READY);
  EXPECT_EQ(c->LinkUp, 1);
  EXPECT_EQ(c->NicIdentity.AddressLength, 6);
  EXPECT_EQ(c->NicIdentity.InterfaceType.Get(), 1);
  EXPECT_EQ(std::memcmp(c->NicIdentity.MacAddress.Addr, nic_ip4_test::kPortMac.data(), 6), 0);
  // The record's name is the MAC address as upper-case hex without separators, so six bytes give
  // twelve characters.
  EXPECT_EQ(std::u16string(c->VariableName), u"001B210ABCDE");
  // The same lookup Stop uses to get from the managed-network child back to its port.
  EXPECT_EQ(FindNicController(c->MnpChild, &EFI_MANAGED_NETWORK_PROTOCOL_GUID), port.Handle());
  EXPECT_NE(c->MediaTimer, nullptr);
  ASSERT_NE(c->FormChildHandle, nullptr);
  EXPECT_TRUE(Carries(c->FormChildHandle, EFI_HII_CONFIG_ACCESS_PROTOCOL_GUID));
  EXPECT_NE(c->PackageListHandle, nullptr);
}

TEST_F(Ip4ConfigBindingTest, StartDeletesANonPersistentRecordAndKeepsAPersistentOneEvenWhenInvalid) {
  struct Case {
    const char* name;
    UINT8 persistent;
    bool valid;
    bool kept;
  };
  // Only the persistent flag decides the outcome: Start does not validate the record, so both
  // invalid rows end like their valid partners.
  const Case cases[] = {
      {"non-persistent", 0, true, false},
      {"non-persistent and invalid", 0, false, false},
      {"persistent", 1, true, true},
      {"persistent and invalid", 1, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordFields r;
    r.persistent = c.persistent;
    if (!c.valid) r.origin = 2;
    Seed(r);
    hosted::NetworkPort& port = AddPort();
    ASSERT_EQ(Start(port), EFI_SUCCESS);
    EXPECT_EQ(Stored().has_value(), c.kept);
    EXPECT_EQ(StopPort(port), EFI_SUCCESS);
    ports_.clear();
    EXPECT_EQ(Stored().has_value(), c.kept) << "Stop leaves the store alone";
    // A persistent record survives the round, so it is deleted by a write of size zero before the
    // next case seeds the same name.
    const std::u16string name = NameOf(nic_ip4_test::kPortMac);
    (void)rt()->SetVariable(name.c_str(), &NIC_IP4_SETTINGS_GUID, NIC_IP4_SETTINGS_ATTRIBUTES, 0, nullptr);
  }
}

// The controller is neither a DHCP4 nor a managed-network child, so both lookups in Stop find
// nothing and it returns success without touching the port.
TEST_F(Ip4ConfigBindingTest, StopOnTheControllerItselfChangesNothing) {
  hosted::NetworkPort& port = AddPort();
  ASSERT_EQ(Start(port), EFI_SUCCESS);
  EXPECT_EQ(Ip4ConfigDriverBinding.Stop(&Ip4ConfigDriverBinding, port.Handle(), 0, nullptr), EFI_SUCCESS);
  EXPECT_NE(InterfaceOf(port), nullptr);
  EXPECT_EQ(StopPort(port), EFI_SUCCESS);
  EXPECT_EQ(InterfaceOf(port), nullptr);
  EXPECT_EQ(Start(port), EFI_SUCCESS) << "a stopped port can be started again";
}

TEST_F(Ip4ConfigBindingTest, StopOnTheDhcpChildAbortsTheAcquisitionAndTellsTheConsumer) {
  hosted::NetworkPort& port = AddPort();
  ip4_test::ScriptedDhcp4& dhcp = AddScriptedDhcp(port);
  ASSERT_EQ(Start(port), EFI_SUCCESS);
  EFI_IP4_CONFIG_PROTOCOL* p = InterfaceOf(port);
  ASSERT_EQ(ConfigStart(p), EFI_SUCCESS);
  ASSERT_EQ(dhcp.ChildCount(), 1u);
  EFI_HANDLE child = dhcp.Only()->handle;
  // Stop tries this DHCP4 lookup before the managed-network one, and a match ends only the
  // acquisition.
  EXPECT_EQ(FindNicController(child, &EFI_DHCP4_PROTOCOL_GUID), port.Handle());

  // The DHCP4 driver takes its child away, as when its own port stops.
  ASSERT_EQ(bs()->DisconnectController(child, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ(dhcp.ChildCount(), 0u);
  // Stop signals the consumer's DoneEvent itself, as the acquisition can no longer finish on its
  // own.
  EXPECT_EQ(done_.signals, 1);
  IP4_CONFIG_PORT_CONTEXT* c = ContextOf(port);
  EXPECT_EQ(c->Phase, CONFIG_FINISHED);
  UINTN size = 64;
  // The error is the Outcome that Stop stored, handed on to the consumer by GetData.
  EXPECT_EQ(GetData(p, &size), EFI_DEVICE_ERROR);
  EXPECT_EQ(c->DhcpDoneEvent, nullptr);
  EXPECT_NE(InterfaceOf(port), nullptr) << "the port itself stays";
}

TEST_F(Ip4ConfigBindingTest, UnloadStopsEveryPortEvenMidAcquisition) {
  hosted::NetworkPort& first = AddPort();
  hosted::NetworkPortOptions o;
  // Differs from the default address in the last byte, so the second port has a record name of its
  // own.
  o.macAddress = {0x00, 0x1B, 0x21, 0x0A, 0xBC, 0xDF};
  hosted::NetworkPort& second = AddPort(o);
  ip4_test::ScriptedDhcp4& dhcp = AddScriptedDhcp(first);
  ASSERT_EQ(Start(first), EFI_SUCCESS);
  ASSERT_EQ(Start(second), EFI_SUCCESS);
  // Only the first port is mid-acquisition, so unload has to handle a busy and an idle port in one
  // pass.
  ASSERT_EQ(ConfigStart(InterfaceOf(first)), EFI_SUCCESS);
  ASSERT_EQ(dhcp.ChildCount(), 1u);
  Unload();
  EXPECT_EQ(dhcp.ChildCount(), 0u);
  EXPECT_EQ(InterfaceOf(first), nullptr);
  EXPECT_EQ(InterfaceOf(second), nullptr);
  // The teardown checks that nothing else is left.
}

TEST_F(Ip4ConfigBindingTest, APortThatGoesAwayStopsTheDriverOnIt) {
  hosted::NetworkPort& port = AddPort();
  ASSERT_EQ(Start(port), EFI_SUCCESS);
  // Disconnecting the parent PCI handle takes down the port's network service, and this driver has
  // to let go of its child for that to succeed.
  ASSERT_EQ(bs()->DisconnectController(port.PciHandle(), nullptr, nullptr), EFI_SUCCESS);
  EXPECT_FALSE(port.Up());
}

}  // namespace
