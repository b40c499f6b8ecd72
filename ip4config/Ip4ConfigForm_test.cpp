// The IPv4 form of a started port: its strings, the two
// storages of its configuration access as another component reads and
// writes them through configuration routing, and sessions of the hosted
// form browser driven by scripts, pop-ups included.
#include <gtest/gtest.h>

#include "Ip4ConfigFormPackages.h"
#include "ip4config/Ip4ConfigTestFixture.h"
#include "lib/base/Pool.h"
#include "lib/devicepath/DevicePath.h"
#include "lib/hii/HiiConfig.h"
#include "lib/hii/HiiPackages.h"
#include "platform/console/Console.h"
#include "platform/hii/Browser.h"
#include "testing/FormBrowserFixture.h"
#include "platform/hii/Hii.h"
#include "uefi/protocol/HiiConfigRouting.h"

namespace {

using ip4_test::Ip;
using ip4_test::RecordFields;
using ip4_test::Route;

// The ids the driver relies on are those the description gives them.
static_assert(STR_HELP == IP4_CONFIG_STR_HELP && STR_MAC == IP4_CONFIG_STR_MAC);

// The stored RouteTable is the writer's memory reference and means nothing.
std::optional<std::vector<UINT8>> Unreferenced(std::optional<std::vector<UINT8>> bytes) {
  // Bytes 64 to 71 hold the pointer. A missing record, or one too short to contain it, passes
  // through unchanged, so that comparisons still see the difference.
  if (bytes && bytes->size() >= 72) std::fill(bytes->begin() + 64, bytes->begin() + 72, 0);
  return bytes;
}

// Adds to the port fixture the two ways into the form: configuration strings sent through the
// routing protocol, and browser scripts. Both end in the same stored record, which the tests read
// back with Stored().
class Ip4ConfigFormTest : public ip4_test::Ip4ConfigTest {
 protected:
  void TearDown() override {
    // The browser was built on platform(), so it has to go before the base class takes its state
    // down. Left to the member's destructor, it would outlive that.
    browser_.reset();
    ip4_test::Ip4ConfigTest::TearDown();
  }
  // Adds and starts one port and remembers it in port_. This starts the driver only; the port's
  // Ip4Interface stays in CONFIG_STOPPED until a test calls ConfigStart, so no consumer events are
  // registered yet.
  IP4_CONFIG_PORT_CONTEXT* StartedPort() {
    hosted::NetworkPort& port = AddPort();
    port_ = &port;
    EXPECT_EQ(Start(port), EFI_SUCCESS);
    return ContextOf(port);
  }
  EFI_HII_CONFIG_ROUTING_PROTOCOL* Routing() { return LibHiiConfigRouting; }
  // Both storages share the variable name and the form child's handle, so the GUID alone selects
  // which of them a request addresses. The pool string is copied and freed here.
  std::u16string Header(const EFI_GUID& guid, IP4_CONFIG_PORT_CONTEXT* c) {
    CHAR16* h = BuildConfigHeader(&guid, u"EfiNicIp4ConfigVariable", c->FormChildHandle);
    std::u16string s(h);
    PoolFree(h);
    return s;
  }
  // Through routing, as any other component reads it.
  EFI_STATUS Extract(const std::u16string& request, std::u16string* result) {
    EFI_STRING out = nullptr;
    const CHAR16* progress = nullptr;
    EFI_STATUS s = Routing()->ExtractConfig(Routing(), request.c_str(), &progress, &out);
    // *result is written only when routing returned a string. After a failure it still holds
    // whatever the caller had in it, so the status has to be checked first.
    if (out != nullptr) {
      *result = out;
      PoolFree(out);
    }
    return s;
  }
  // Inside the fixture this member hides ip4_test::Route, so an unqualified Route(...) in the
  // tests sends a configuration string.
  EFI_STATUS Route(const std::u16string& config) {
    const CHAR16* progress = nullptr;
    return Routing()->RouteConfig(Routing(), config.c_str(), &progress);
  }
  // The block starts out zeroed, so bytes the string doesn't cover read as 0. The size is a
  // by-value parameter because ConfigToBlock takes its address and may write a length back.
  std::vector<UINT8> ToBlock(const std::u16string& config, UINTN size) {
    std::vector<UINT8> block(size, 0);
    const CHAR16* progress = nullptr;
    EXPECT_EQ(Routing()->ConfigToBlock(Routing(), config.c_str(), block.data(), &size, &progress), EFI_SUCCESS);
    return block;
  }
  // The inverse of ToBlock: the request names offset and width, and the result is the same string
  // with the block's bytes added as VALUE, ready for Route.
  std::u16string FromBlock(const std::u16string& request, const std::vector<UINT8>& block) {
    EFI_STRING out = nullptr;
    const CHAR16* progress = nullptr;
    EXPECT_EQ(Routing()->BlockToConfig(Routing(), request.c_str(), block.data(), block.size(), &out, &progress),
              EFI_SUCCESS);
    std::u16string s(out == nullptr ? u"" : out);
    PoolFree(out);
    return s;
  }

  using Session = testing_support::BrowserSession;
  Session RunSetup(const std::string& script) {
    // Created on first use and kept for the rest of the test, so several scripts in one test run
    // against the same browser and see what earlier ones saved.
    if (!browser_) browser_ = std::make_unique<hosted::FormBrowser>(platform());
    return testing_support::RunBrowserScript(platform(), *browser_, script);
  }

  std::unique_ptr<hosted::FormBrowser> browser_;
  hosted::NetworkPort* port_ = nullptr;
};

TEST_F(Ip4ConfigFormTest, TheFormSetHelpAndString5NameThePort) {
  IP4_CONFIG_PORT_CONTEXT* c = StartedPort();
  CHAR16* help = FetchPackageString(c->PackageListHandle, 3, nullptr);
  CHAR16* mac = FetchPackageString(c->PackageListHandle, 5, nullptr);
  ASSERT_NE(help, nullptr);
  ASSERT_NE(mac, nullptr);
  EXPECT_EQ(std::u16string(help), u"Configure network parameters. (MAC:001B210ABCDE)");
  EXPECT_EQ(std::u16string(mac), u"MAC:001B210ABCDE");
  PoolFree(help);
  PoolFree(mac);
  // The form child: the controller's path and the vendor node.
  const auto* path = reinterpret_cast<const UINT8*>(c->FormChildDevicePath);
  // PathSize counts the end node, which takes 4 bytes. Without it, this is the offset at which the
  // appended node has to begin.
  const UINTN parent = PathSize(c->ControllerPath) - 4;
  EXPECT_EQ(std::memcmp(path, c->ControllerPath, parent), 0);
  // Type 1 with subtype 4 is a hardware vendor node. Its length of 20 is the 4-byte node header
  // plus the 16-byte GUID compared below.
  EXPECT_EQ(path[parent], 1);
  EXPECT_EQ(path[parent + 1], 4);
  EXPECT_EQ(path[parent + 2], 20);
  EXPECT_EQ(std::memcmp(path + parent + 4, &NIC_IP4_SETTINGS_GUID, 16), 0);
}

TEST_F(Ip4ConfigFormTest, AnotherComponentReadsThe264ByteBlockThroughRouting) {
  IP4_CONFIG_PORT_CONTEXT* c = StartedPort();
  const std::u16string header = Header(NIC_IP4_SETTINGS_GUID, c);
  std::u16string result;
  EXPECT_EQ(Extract(header, &result), EFI_NOT_FOUND) << "no record, no block";

  RecordFields r;
  Seed(r);
  ASSERT_EQ(Extract(header, &result), EFI_SUCCESS);
  // The width is hexadecimal: 0x108 is 264, which is 72 bytes of record plus room for 16 routes of
  // 12 bytes each.
  EXPECT_NE(result.find(u"&OFFSET=0&WIDTH=0000000000000108&VALUE="), std::u16string::npos);
  std::vector<UINT8> block = ToBlock(result, NIC_IP4_SETTINGS_BLOCK_SIZE);
  // Only the expected bytes are cleared of the pointer. The extracted block is compared as it
  // came, so the test fails if the access lets the stored pointer out.
  std::vector<UINT8> expected = *Unreferenced(r.Bytes());
  expected.resize(NIC_IP4_SETTINGS_BLOCK_SIZE, 0);
  EXPECT_EQ(block, expected) << "the record as stored, zero past its length and no memory reference";

  // The part a reader asks for: Origin, static.
  ASSERT_EQ(Extract(header + u"&OFFSET=24&WIDTH=4", &result), EFI_SUCCESS);
  // Offsets are hexadecimal too, so 24 means byte 36. VALUE is written as a number, most
  // significant digit first, and the four little-endian bytes 01 00 00 00 appear as 00000001.
  EXPECT_NE(result.find(u"&OFFSET=24&WIDTH=4&VALUE=00000001"), std::u16string::npos);
}

// Calls the port's own access directly instead of going through routing, since a null request is
// to reach the driver itself.
TEST_F(Ip4ConfigFormTest, ExtractWithoutRequestGivesBothStoragesOrNothing) {
  IP4_CONFIG_PORT_CONTEXT* c = StartedPort();
  EFI_STRING out = nullptr;
  // Starts non-null so that the null expected after a full success can't simply be the initial
  // value.
  const CHAR16* progress = u"x";
  EXPECT_EQ(c->FormAccess.ExtractConfig(&c->FormAccess, nullptr, &progress, &out), EFI_NOT_FOUND);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(c->FormAccess.ExtractConfig(&c->FormAccess, nullptr, nullptr, &out), EFI_INVALID_PARAMETER);

  Seed(RecordFields{});
  ASSERT_EQ(c->FormAccess.ExtractConfig(&c->FormAccess, nullptr, &progress, &out), EFI_SUCCESS);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(progress, nullptr);
  const std::u16string both(out);
  PoolFree(out);
  const std::u16string settings = Header(NIC_IP4_SETTINGS_GUID, c) + u"&OFFSET=0&WIDTH=0000000000000108&VALUE=";
  const std::u16string form = Header(IP4_CONFIG_FORMSET_GUID, c) + u"&OFFSET=0&WIDTH=0000000000000062&VALUE=";
  // rfind with position 0 is a starts-with test: the settings storage has to come first.
  EXPECT_EQ(both.rfind(settings, 0), 0u);
  // The second storage is joined on with an ampersand. ToBlock gets the text from one unit further
  // on, so that it begins with its own GUID element.
  const std::size_t at = both.find(u"&" + form);
  ASSERT_NE(at, std::u16string::npos);
  std::vector<UINT8> data = ToBlock(both.substr(at + 1), sizeof(IP4_CONFIG_FORM_DATA));
  const auto* view = reinterpret_cast<const IP4_CONFIG_FORM_DATA*>(data.data());
  EXPECT_EQ(view->Configured, 1);
  EXPECT_EQ(view->DhcpEnabled, 0);
  EXPECT_EQ(std::u16string(view->StationAddressText), u"192.168.1.10");
  EXPECT_EQ(std::u16string(view->SubnetMaskText), u"255.255.255.0");
  EXPECT_EQ(std::u16string(view->GatewayAddressText), u"192.168.1.1");

  const std::u16string foreign = u"GUID=00112233445566778899aabbccddeeff&NAME=0041&PATH=00";
  progress = nullptr;
  EXPECT_EQ(c->FormAccess.ExtractConfig(&c->FormAccess, foreign.c_str(), &progress, &out), EFI_NOT_FOUND);
  // Compares pointers, not text: for a header that is not this port's, progress has to point at
  // the start of the caller's own request.
  EXPECT_EQ(progress, foreign.c_str());
}

TEST_F(Ip4ConfigFormTest, ASettingsBlockRoutedInReplacesOrDeletesTheRecord) {
  IP4_CONFIG_PORT_CONTEXT* c = StartedPort();
  // The failed start goes through ResetPortConfig and leaves the port in CONFIG_STOPPED. In
  // CONFIG_ACQUIRING, UpdateNicSettings would turn the routed blocks away with
  // EFI_ALREADY_STARTED.
  ASSERT_EQ(ConfigStart(&c->Ip4Interface), EFI_UNSUPPORTED) << "no DHCP4 service: no configuration yet";
  const std::u16string request = Header(NIC_IP4_SETTINGS_GUID, c) + u"&OFFSET=0&WIDTH=0000000000000108";

  // Taken as it is (the identity is this port's) and announced.
  RecordFields r;
  // A routed block keeps its own Persistent value, here 0, whereas a save from the form stores 1.
  r.persistent = 0;
  std::vector<UINT8> block = r.Bytes();
  block.resize(NIC_IP4_SETTINGS_BLOCK_SIZE, 0);
  EXPECT_EQ(Route(FromBlock(request, block)), EFI_SUCCESS);
  // The vectors' lengths are compared as well: 264 bytes were routed in, but the record is stored
  // at the length its own routes need.
  EXPECT_EQ(Unreferenced(Stored()), Unreferenced(r.Bytes()));

  RecordFields other;
  // Differs from the port's address in the last byte only, DF instead of DE. BelongsToPort
  // compares as many bytes as AddressLength says, and UpdateNicSettings asks it before writing, so
  // the stored record must survive.
  other.mac = {0x00, 0x1B, 0x21, 0x0A, 0xBC, 0xDF};
  std::vector<UINT8> theirs = other.Bytes();
  theirs.resize(NIC_IP4_SETTINGS_BLOCK_SIZE, 0);
  EXPECT_EQ(Route(FromBlock(request, theirs)), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Unreferenced(Stored()), Unreferenced(r.Bytes()));

  std::vector<UINT8> tooMany = block;
  // One more than fits: 72 + 17 * 12 is 276 bytes, past the 264 of the block.
  reinterpret_cast<NIC_IP4_SETTINGS*>(tooMany.data())->IpConfig.RouteTableSize.Set(17);
  EXPECT_EQ(Route(FromBlock(request, tooMany)), EFI_INVALID_PARAMETER);

}

TEST_F(Ip4ConfigFormTest, AnAllZeroMacDeletesTheRecordAndSkipsTheNextStart) {
  hosted::NetworkPort& port = AddPort();
  port_ = &port;
  // Seeded as a static record before ConfigStart, which therefore finishes at once without DHCP
  // and leaves the consumer's ReconfigEvent registered. Without that event, UpdateNicSettings
  // would neither signal nor set SkipNextStart.
  Seed(RecordFields{});
  ASSERT_EQ(Start(port), EFI_SUCCESS);
  IP4_CONFIG_PORT_CONTEXT* c = ContextOf(port);
  ASSERT_EQ(ConfigStart(&c->Ip4Interface), EFI_SUCCESS);
  const std::u16string request = Header(NIC_IP4_SETTINGS_GUID, c) + u"&OFFSET=0&WIDTH=0000000000000108";
  std::vector<UINT8> none(NIC_IP4_SETTINGS_BLOCK_SIZE, 0);
  // Byte 2 is the identity's AddressLength. The block thus names a 6-byte address whose bytes are
  // all zero.
  none[2] = 6;
  EXPECT_EQ(Route(FromBlock(request, none)), EFI_SUCCESS);
  EXPECT_FALSE(Stored().has_value());
  EXPECT_EQ(c->SkipNextStart, 1);
  EXPECT_EQ(reconfig_.signals, 1);
  // Deleting the record doesn't touch Phase, so the finished configuration can still be stopped.
  // Stop leaves SkipNextStart set; the next Ip4ConfigStart that finds no record clears it.
  EXPECT_EQ(c->Ip4Interface.Stop(&c->Ip4Interface), EFI_SUCCESS);
}

// A session from the front page into the port's form.
constexpr char kOpen[] = "select \"IPv4 Network Configuration\"\n";

TEST_F(Ip4ConfigFormTest, EachWrongEntryIsRefusedWithItsPopupAndNothingIsStored) {
  StartedPort();
  struct Case {
    const char* name;
    const char* lines;
    const char* popup;
  };
  const Case cases[] = {
      {"multicast address", "set \"Local IP Address\" = 224.0.0.1\n", "Invalid IP address!"},
      {"broadcast of its class", "set \"Local IP Address\" = 10.255.255.255\n", "Invalid IP address!"},
      {"not an address", "set \"Local IP Address\" = 10.0.0.256\n", "Invalid IP address!"},
      {"mask with a gap", "set \"Local NetMask\" = 255.0.255.0\n", "Invalid Subnet Mask!"},
      {"multicast gateway", "set \"Local Gateway\" = 224.1.1.1\n", "Invalid Gateway!"},
      {"saving without a mask",
       "set \"Local IP Address\" = 192.168.1.10\nset \"Local NetMask\" = 0.0.0.0\nselect \"Save Changes and Exit\"\n",
       "Invalid Subnet Mask!"},
      {"saving without an address", "select \"Save Changes and Exit\"\n", "Invalid IP address!"},
      {"gateway on another subnet",
       "set \"Local IP Address\" = 192.168.1.10\nset \"Local NetMask\" = 255.255.255.0\n"
       "set \"Local Gateway\" = 10.0.0.1\nselect \"Save Changes and Exit\"\n",
       "Local IP and Gateway are not in the same subnet."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string script = std::string(kOpen) + "set Configured = 1\n" + c.lines;
    // The save action asks for a submit whatever it found, and the submit
    // checks the same data again.
    const int popups = std::string(c.lines).find("Save") != std::string::npos ? 2 : 1;
    for (int i = 0; i < popups; ++i) script += std::string("expect \"") + c.popup + "\"\npress Enter\n";
    // A save that was refused stays on the form.
    if (popups == 2) script += "expect \"The changes could not be saved\"\npress Enter\nexpect \"Local NetMask\"\n";
    const Session r = RunSetup(script + "expect-not \"" + c.popup + "\"\n");
    EXPECT_FALSE(r.failed) << r.failure;
    EXPECT_FALSE(Stored().has_value());
  }
}

TEST_F(Ip4ConfigFormTest, SavedStaticAddressesAreStoredAnnouncedAndShownAgain) {
  IP4_CONFIG_PORT_CONTEXT* c = StartedPort();
  // A consumer holding the interface's events hears of every save.
  ASSERT_EQ(Start(*port_), EFI_ALREADY_STARTED);
  Seed(RecordFields{.origin = NIC_IP4_ORIGIN_DHCP, .routes = {}});
  AddScriptedDhcp(*port_);
  ASSERT_EQ(ConfigStart(&c->Ip4Interface), EFI_SUCCESS);
  dhcp_->client = ip4_test::Addr({10, 1, 1, 9});
  dhcp_->mask = ip4_test::Addr({255, 255, 0, 0});
  dhcp_->Finish(true);

  Session r = RunSetup(std::string(kOpen) +
                       "expect-not \"Local IP Address\"\n"
                       "set \"Enable DHCP\" = 0\n"
                       "set \"Local IP Address\" = 192.168.1.10\n"
                       "set \"Local NetMask\" = 255.255.255.0\n"
                       "set \"Local Gateway\" = 0.0.0.0\n"
                       "set \"Local Gateway\" = 192.168.1.1\n"
                       "select \"Save Changes and Exit\"\n"
                       "expect \"Device Manager\"\n");  // saved, and the form is left
  EXPECT_FALSE(r.failed) << r.failure;
  auto stored = Stored();
  ASSERT_TRUE(stored.has_value());
  ASSERT_EQ(stored->size(), 96u);
  const NIC_IP4_SETTINGS* s = AsRecord(*stored);
  EXPECT_EQ(s->Origin.Get(), NIC_IP4_ORIGIN_STATIC);
  EXPECT_EQ(s->Persistent, 1);
  EXPECT_EQ(ip4_test::Bytes4(s->IpConfig.StationAddress), (Ip{192, 168, 1, 10}));
  EXPECT_EQ(ip4_test::Bytes4(NicRoutes(s)[0].SubnetAddress), (Ip{192, 168, 1, 0}));
  EXPECT_EQ(ip4_test::Bytes4(NicRoutes(s)[1].GatewayAddress), (Ip{192, 168, 1, 1}));
  // The save action stores and asks for a submit, which stores again:
  // each announces itself.
  EXPECT_GE(reconfig_.signals, 1);

  r = RunSetup(std::string(kOpen) + "expect \"192.168.1.10\"\nexpect \"255.255.255.0\"\nexpect \"192.168.1.1\"\n");
  EXPECT_FALSE(r.failed) << r.failure;
  EXPECT_EQ(c->Ip4Interface.Stop(&c->Ip4Interface), EFI_SUCCESS);
}

TEST_F(Ip4ConfigFormTest, DhcpSavesARecordWithoutAddressesAndUntickingDeletesIt) {
  StartedPort();
  Session r = RunSetup(std::string(kOpen) + "set Configured = 1\nset \"Enable DHCP\" = 1\n"
                       "expect-not \"Local IP Address\"\nselect \"Save Changes and Exit\"\n");
  EXPECT_FALSE(r.failed) << r.failure;
  auto stored = Stored();
  ASSERT_TRUE(stored.has_value());
  // A DHCP record saved from the form has no routes yet, so it ends after the fixed 72 bytes.
  ASSERT_EQ(stored->size(), 72u);
  EXPECT_EQ(AsRecord(*stored)->Origin.Get(), NIC_IP4_ORIGIN_DHCP);
  EXPECT_EQ(AsRecord(*stored)->Persistent, 1);

  r = RunSetup(std::string(kOpen) + "set Configured = 0\nexpect-not \"Enable DHCP\"\nselect \"Save Changes and Exit\"\n");
  EXPECT_FALSE(r.failed) << r.failure;
  EXPECT_FALSE(Stored().has_value());
  // Nothing there to delete: still a success, and nobody is told.
  r = RunSetup(std::string(kOpen) + "select \"Save Changes and Exit\"\nexpect-not \"Invalid\"\n");
  EXPECT_FALSE(r.failed) << r.failure;
  // Counts over all three sessions. No consumer called ConfigStart in this test, so ReconfigEvent
  // is null and neither the save nor the deletion has anyone to signal.
  EXPECT_EQ(reconfig_.signals, 0);
}

TEST_F(Ip4ConfigFormTest, TheFirstRouteConfigOfTheLoadPurgesRecordsOfVanishedPortsAndTheNextDoesNot) {
  IP4_CONFIG_PORT_CONTEXT* c = StartedPort();
  const hosted::MacBytes gone = {0x00, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE};
  // Stored under the address of a port that doesn't exist on this platform, which is what makes it
  // a candidate for the purge.
  Seed(RecordFields{.mac = gone}, gone);
  const std::u16string request = Header(NIC_IP4_SETTINGS_GUID, c) + u"&OFFSET=0&WIDTH=0000000000000108";
  std::vector<UINT8> block = RecordFields{}.Bytes();
  block.resize(NIC_IP4_SETTINGS_BLOCK_SIZE, 0);
  ASSERT_EQ(Route(FromBlock(request, block)), EFI_SUCCESS);
  EXPECT_FALSE(Stored(gone).has_value());
  EXPECT_TRUE(Stored().has_value()) << "the port's own record stays";

  // The same record and the same routed block as before, so the only difference is that this is
  // the second RouteConfig.
  Seed(RecordFields{.mac = gone}, gone);
  ASSERT_EQ(Route(FromBlock(request, block)), EFI_SUCCESS);
  EXPECT_TRUE(Stored(gone).has_value()) << "once per load";
}

// The form's storage routed in by a configuration string, as the browser
// does on submit: a text that is not an address is refused with its field's
// pop-up, however much of it the parser read.
TEST_F(Ip4ConfigFormTest, ARoutedFormWithAnAddressTextThatDoesNotParseIsRefused) {
  IP4_CONFIG_PORT_CONTEXT* c = StartedPort();
  const std::u16string request = Header(IP4_CONFIG_FORMSET_GUID, c) + u"&OFFSET=0&WIDTH=0000000000000062";
  struct Row {
    const char* name;
    UINT8 dhcp;
    const char16_t* station;
    const char16_t* mask;
    const char16_t* gateway;
    EFI_STATUS expected;
    const char16_t* popup;  // null: none
  } rows[] = {
      {"an address of two fields", 0, u"10.1", u"255.0.0.0", u"", EFI_INVALID_PARAMETER, u"Invalid IP address!"},
      {"an address of three fields", 0, u"10.0.5", u"255.0.0.0", u"", EFI_INVALID_PARAMETER, u"Invalid IP address!"},
      {"a mask of two fields", 0, u"10.0.0.5", u"255.0", u"", EFI_INVALID_PARAMETER, u"Invalid Subnet Mask!"},
      {"a gateway that is no number", 0, u"10.0.0.5", u"255.0.0.0", u"10.0.0.x", EFI_INVALID_PARAMETER,
       u"Invalid Gateway!"},
      {"the first failing field speaks", 0, u"10.1", u"255", u"1", EFI_INVALID_PARAMETER, u"Invalid IP address!"},
      {"no gateway", 0, u"10.0.0.5", u"255.0.0.0", u"", EFI_SUCCESS, nullptr},
      {"all three", 0, u"10.0.0.5", u"255.0.0.0", u"10.0.0.1", EFI_SUCCESS, nullptr},
      {"DHCP does not read the texts", 1, u"10.1", u"255", u"x", EFI_SUCCESS, nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (Stored()) ASSERT_EQ(platform().variables().Seed(NameOf(nic_ip4_test::kPortMac), NIC_IP4_SETTINGS_GUID,
                                                        NIC_IP4_SETTINGS_ATTRIBUTES, {}),
                            EFI_SUCCESS);
    ASSERT_EQ(st()->ConOut->ClearScreen(st()->ConOut), EFI_SUCCESS);
    IP4_CONFIG_FORM_DATA data{};
    data.Configured = 1;
    data.DhcpEnabled = row.dhcp;
    std::char_traits<char16_t>::copy(data.StationAddressText, row.station, std::char_traits<char16_t>::length(row.station));
    std::char_traits<char16_t>::copy(data.SubnetMaskText, row.mask, std::char_traits<char16_t>::length(row.mask));
    std::char_traits<char16_t>::copy(data.GatewayAddressText, row.gateway, std::char_traits<char16_t>::length(row.gateway));
    std::vector<UINT8> block(reinterpret_cast<UINT8*>(&data), reinterpret_cast<UINT8*>(&data) + sizeof data);
    EXPECT_EQ(Route(FromBlock(request, block)), row.expected);
    EXPECT_EQ(Stored().has_value(), row.expected == EFI_SUCCESS);
    bool shown = false;
    for (UINTN r = 0; r < platform().console().Rows(); ++r)
      shown = shown || (row.popup != nullptr && platform().console().RowText(r).find(row.popup) != std::u16string::npos);
    EXPECT_EQ(shown, row.popup != nullptr) << platform().console().Dump();
  }
}

TEST_F(Ip4ConfigFormTest, FormTextsWithoutTerminatorAreReadOnlyWithinTheirFields) {
  IP4_CONFIG_PORT_CONTEXT* c = StartedPort();
  // Zeroed first, so DhcpEnabled is 0 and the form describes a static configuration, for which the
  // address texts matter.
  IP4_CONFIG_FORM_DATA data{};
  data.Configured = 1;
  // Every unit of each text is a digit, with no terminator. A parser that looked only for the
  // terminator would run on into the next field and, from the last one, past the end of the data.
  for (CHAR16* field : {data.StationAddressText, data.SubnetMaskText, data.GatewayAddressText})
    for (UINTN i = 0; i < IP4_CONFIG_TEXT_UNITS; ++i) field[i] = u'1';
  const std::u16string request = Header(IP4_CONFIG_FORMSET_GUID, c) + u"&OFFSET=0&WIDTH=0000000000000062";
  std::vector<UINT8> block(reinterpret_cast<UINT8*>(&data), reinterpret_cast<UINT8*>(&data) + sizeof data);
  // A field full of ones is no dotted address, so the right outcome is a refusal with nothing
  // stored.
  EXPECT_EQ(Route(FromBlock(request, block)), EFI_INVALID_PARAMETER);
  EXPECT_FALSE(Stored().has_value());
}

}  // namespace
