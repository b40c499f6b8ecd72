// The VLAN form over a hosted port, driven through the form browser as a
// user drives it, and the driver's binding and configuration access as the
// firmware calls them.
#include <gtest/gtest.h>

#include <sstream>

#include "vlanconfig/VlanConfigTestFixture.h"

namespace {

using vlan_test::VlanFormTest;

// The menu steps that lead to the form. Choosing the second one also triggers the refresh of the
// VLAN list.
constexpr char kEnter[] = "select \"VLAN Configuration\"\nselect \"Enter Configuration Menu\"\n";

// Cuts each unit to one char, which suits the ASCII text of these configuration strings in failure
// messages.
std::string Narrow(const std::u16string& text) { return std::string(text.begin(), text.end()); }

// The screen row that holds Text, or "".
std::string RowWith(const std::string& screen, const std::string& text) {
  // Returns the first match. The empty result makes a caller's search for "[0]" fail, so a missing
  // row cannot pass as a correct one.
  std::istringstream in(screen);
  for (std::string row; std::getline(in, row);)
    if (row.find(text) != std::string::npos) return row;
  return "";
}

// Ids of one, three and four digits show the padding; the checkbox opcodes are then compared with
// the positions that the callback relies on.
TEST_F(VlanFormTest, AddsThreeVlansAndListsThemWithTheIdsAlignedInFourColumns) {
  const Session s = RunSetup(std::string(kEnter) + R"(
set "VLAN ID" = 5
select "Add VLAN"
set "VLAN ID" = 100
set "Priority" = 3
select "Add VLAN"
set "VLAN ID" = 4094
set "Priority" = 7
select "Add VLAN"
expect "  VLAN ID:   5, Priority:0"
expect "  VLAN ID: 100, Priority:3"
expect "  VLAN ID:4094, Priority:7"
)");
  ASSERT_FALSE(s.failed) << s.failure;
  EXPECT_EQ(Vlans(), (std::vector<std::string>{"5/0", "100/3", "4094/7"}));
  // Each Add leaves the fields at 0 for the next VLAN.
  EXPECT_NE(RowWith(s.screen, "   VLAN ID   ").find("[0]"), std::string::npos) << s.screen;
  // The spaces around the name pick the input row: in a list row "Priority" is followed by a
  // colon.
  EXPECT_NE(RowWith(s.screen, "   Priority   ").find("[0]"), std::string::npos) << s.screen;

  const std::vector<Checkbox> boxes = Checkboxes();
  ASSERT_EQ(boxes.size(), 3u);
  const std::u16string prompts[] = {u"  VLAN ID:   5, Priority:0", u"  VLAN ID: 100, Priority:3",
                                    u"  VLAN ID:4094, Priority:7"};
  for (UINT16 i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    // The id takes two bytes and the priority one, so the marks start at offset 3; question ids
    // happen to start at 3 as well. Equal steps keep box i on mark i.
    EXPECT_EQ(boxes[i].questionId, 3 + i);
    EXPECT_EQ(boxes[i].varStoreId, 1);
    EXPECT_EQ(boxes[i].offset, 3 + i);
    EXPECT_EQ(boxes[i].prompt, prompts[i]);
    EXPECT_EQ(String(boxes[i].help), u"Select for remove");
    EXPECT_EQ(boxes[i].flags, 0);
    EXPECT_EQ(boxes[i].checkboxFlags, 0);
  }
}

// Marks the first and last of three VLANs, so that the survivor moves from the second position to
// the first.
TEST_F(VlanFormTest, RemovesExactlyTheMarkedVlansAndClearsTheMarks) {
  ASSERT_EQ(port().AddVlanDevice(5, 0), EFI_SUCCESS);
  ASSERT_EQ(port().AddVlanDevice(100, 3), EFI_SUCCESS);
  ASSERT_EQ(port().AddVlanDevice(4094, 7), EFI_SUCCESS);
  const Session s = RunSetup(std::string(kEnter) + R"(
set "VLAN ID:   5, Priority:0" = 1
set "VLAN ID:4094, Priority:7" = 1
select "Remove VLAN"
expect "  VLAN ID: 100, Priority:3"
expect-not "VLAN ID:   5"
expect-not "VLAN ID:4094"
)");
  ASSERT_FALSE(s.failed) << s.failure;
  EXPECT_EQ(Vlans(), (std::vector<std::string>{"100/3"}));
  // VLAN 100 now sits where the marked VLAN 5 was. A mark that survived the refresh would show on
  // it and remove it next time.
  EXPECT_NE(RowWith(s.screen, "VLAN ID: 100").find("[ ]"), std::string::npos) << s.screen;
  const std::vector<Checkbox> boxes = Checkboxes();
  ASSERT_EQ(boxes.size(), 1u);
  // Numbering starts over with each refresh, so the remaining VLAN takes the first question id.
  EXPECT_EQ(boxes[0].questionId, 3);
  EXPECT_EQ(boxes[0].prompt, u"  VLAN ID: 100, Priority:3");
}

TEST_F(VlanFormTest, AddConnectsTheNewVlanDeviceAndAnExistingIdTakesTheNewPriority) {
  // Forgets the connections made while the driver loaded; what is recorded from here on comes from
  // the Add.
  watch().offered.clear();
  Session s = RunSetup(std::string(kEnter) + R"(
set "VLAN ID" = 200
set Priority = 5
select "Add VLAN"
expect "VLAN ID: 200, Priority:5"
)");
  ASSERT_FALSE(s.failed) << s.failure;
  ASSERT_NE(port().FindVlanDevice(200), nullptr);
  // The connection must reach the VLAN's own handle.
  EXPECT_TRUE(watch().Offered(port().FindVlanDevice(200)->Handle()));

  // A second session adds the same id with priority 2. The port must end with one VLAN 200, not
  // two.
  s = RunSetup(std::string(kEnter) + R"(
set "VLAN ID" = 200
set Priority = 2
select "Add VLAN"
expect "VLAN ID: 200, Priority:2"
expect-not "Priority:5"
)");
  ASSERT_FALSE(s.failed) << s.failure;
  EXPECT_EQ(Vlans(), (std::vector<std::string>{"200/2"}));
}

TEST_F(VlanFormTest, RemovingTheLastVlanReconnectsThePort) {
  ASSERT_EQ(port().AddVlanDevice(7, 1), EFI_SUCCESS);
  // The port was already offered to drivers at load, so without clearing this record the check
  // below would prove nothing.
  watch().offered.clear();
  const Session s = RunSetup(std::string(kEnter) + R"(
set "VLAN ID:   7, Priority:1" = 1
select "Remove VLAN"
expect-not "VLAN ID:   7"
)");
  ASSERT_FALSE(s.failed) << s.failure;
  EXPECT_TRUE(Vlans().empty());
  // Here it is the port's own handle that must be connected, as no VLAN device remains.
  EXPECT_TRUE(watch().Offered(port().Handle()));
  EXPECT_TRUE(Checkboxes().empty());
}

// The browser checks the ranges before the driver sees a value. The limits are tried one step
// above, at 4095 and 8, and the id also at the 16-bit maximum.
TEST_F(VlanFormTest, OutOfRangeValuesAreRefusedWithTheBrowsersMessage) {
  struct Case {
    const char* question;
    const char* value;
    const char* message;
  };
  const Case cases[] = {
      {"VLAN ID", "4095", "Please enter a value from 0 to 4094."},
      {"VLAN ID", "65535", "Please enter a value from 0 to 4094."},
      {"Priority", "8", "Please enter a value from 0 to 7."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.question) + " = " + c.value);
    // The message stays up until Enter is pressed, so the script dismisses it before the row is
    // examined.
    const Session s = RunSetup(std::string(kEnter) + "set \"" + c.question + "\" = " + c.value + "\nexpect \"" +
                               c.message + "\"\npress Enter\n");
    ASSERT_FALSE(s.failed) << s.failure;
    // A refused value must leave the field at its old 0.
    EXPECT_NE(RowWith(s.screen, std::string("   ") + c.question + "  ").find("[0]"), std::string::npos) << s.screen;
  }
  EXPECT_TRUE(Vlans().empty());
}

TEST_F(VlanFormTest, OnlyTheFirstHundredVlansAreListedAndRemovable) {
  // Fifty more than the form lists: ids 1 to 100 are shown, 101 to 150 are not.
  for (UINT16 id = 1; id <= 150; ++id) ASSERT_EQ(port().AddVlanDevice(id, 0), EFI_SUCCESS);
  const Session s = RunSetup(std::string(kEnter) + R"(
set "VLAN ID: 100, Priority:0" = 1
select "Remove VLAN"
expect "VLAN ID: 101, Priority:0"
)");
  ASSERT_FALSE(s.failed) << s.failure;
  // Exactly one VLAN went; the unlisted ones are untouched.
  EXPECT_EQ(port().VlanDevices().size(), 149u);
  EXPECT_EQ(port().FindVlanDevice(100), nullptr);
  const std::vector<Checkbox> boxes = Checkboxes();
  ASSERT_EQ(boxes.size(), 100u);
  // Once 100 is gone, 101 moves up into the hundredth position, i = 99, which gives question 3 +
  // 99 = 102 and the same offset.
  EXPECT_EQ(boxes.back().questionId, 102);
  EXPECT_EQ(boxes.back().offset, 102);
  EXPECT_EQ(boxes.back().prompt, u"  VLAN ID: 101, Priority:0");
}

// Compares the strings by id, so a string inserted or reordered in the form description fails
// here. Ids 3 and 5 are the two help texts that InstallVlanForm replaces with the title holding
// the MAC address.
TEST_F(VlanFormTest, EveryStringIsTheFormsOwnAndTheHelpTextsCarryThePortsMac) {
  const std::u16string mac = u"VLAN Configuration (MAC:001B210ABCDE)";
  const std::u16string strings[] = {
      u"English",
      u"VLAN Configuration",
      mac,
      u"VLAN Configuration",
      mac,
      u"Create new VLAN",
      u"  VLAN ID",
      u"VLAN ID of new VLAN or existing VLAN, valid value is 0~4094",
      u"  Priority",
      u"802.1Q Priority, valid value is 0~7",
      u"Add VLAN",
      u"Create a new VLAN or update existing VLAN",
      u"Configured VLAN List",
      u"Select for remove",
      u"Remove VLAN",
      u"Remove selected VLANs",
      u"",
      u"Enter Configuration Menu",
      u"Press ENTER to enter configuration menu for VLAN configuration.",
  };
  for (EFI_STRING_ID id = 1; id <= 19; ++id) {
    SCOPED_TRACE(id);
    // String ids start at 1, the array at 0.
    EXPECT_EQ(String(id), strings[id - 1]);
  }
}

// "GUID=...&NAME=VlanNvData" in lower-case hexadecimal, without a path.
const std::u16string kOurHeader =
    u"GUID=b0f69dd744efbd43979743e93bcf5fa8&NAME=0056006c0061006e004e00760044006100740061&PATH=00";

// Calls the access functions directly, without a browser, and checks how far Progress moves as
// well as the status.
TEST_F(VlanFormTest, TheStorageAlwaysReadsAsZerosAndRoutingStoresNothing) {
  EFI_HII_CONFIG_ACCESS_PROTOCOL* access = Access();
  ASSERT_NE(access, nullptr);
  // The width 0x68 is 104 bytes, at two hexadecimal digits each.
  const std::u16string zeros(208, u'0');

  // Starts non-null so that the null found afterwards must have been written by the call.
  const CHAR16* progress = u"x";
  EFI_STRING results = nullptr;
  ASSERT_EQ(access->ExtractConfig(access, nullptr, &progress, &results), EFI_SUCCESS);
  EXPECT_EQ(progress, nullptr);
  std::u16string text(results);
  (void)bs()->FreePool(results);
  // The prefix ends at "PATH=" because the path that follows depends on the child handle.
  EXPECT_EQ(text.rfind(u"GUID=b0f69dd744efbd43979743e93bcf5fa8&NAME=0056006c0061006e004e00760044006100740061&PATH=",
                       0),
            0u);
  EXPECT_NE(text.find(u"&OFFSET=0&WIDTH=0000000000000068&VALUE=" + zeros), std::u16string::npos) << Narrow(text);

  struct Case {
    const char* name;
    std::u16string request;
    EFI_STATUS status;
    // The full length where the request is accepted, 0 where it is refused at the start.
    std::size_t progress;  // into the request
  };
  const std::u16string element = u"&OFFSET=0&WIDTH=0002";
  const Case cases[] = {
      {"header alone", kOurHeader, EFI_SUCCESS, kOurHeader.size()},
      {"with an element", kOurHeader + element, EFI_SUCCESS, kOurHeader.size() + element.size()},
      {"another storage", u"GUID=00112233445566778899aabbccddeeff&NAME=0056&PATH=00", EFI_NOT_FOUND, 0},
      {"upper-case GUID", u"GUID=B0F69DD744EFBD43979743E93BCF5FA8&NAME=0056006c0061006e004e00760044006100740061&PATH=00",
       EFI_NOT_FOUND, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    progress = nullptr;
    results = nullptr;
    EXPECT_EQ(access->ExtractConfig(access, c.request.c_str(), &progress, &results), c.status);
    // For the header alone this shows that the pointer leads into the caller's string, not into
    // the widened copy the driver made and freed.
    EXPECT_EQ(progress, c.request.c_str() + c.progress);
    if (c.status == EFI_SUCCESS) {
      ASSERT_NE(results, nullptr);
      EXPECT_NE(std::u16string(results).find(u"&VALUE="), std::u16string::npos);
      (void)bs()->FreePool(results);
    }
    // The same headers are tried for routing. The value 0500 would set the id to 5 if routing
    // stored or applied anything.
    const std::u16string config = c.request + u"&OFFSET=0&WIDTH=0002&VALUE=0500";
    progress = nullptr;
    EXPECT_EQ(access->RouteConfig(access, config.c_str(), &progress), c.status);
    EXPECT_EQ(progress, config.c_str() + (c.status == EFI_SUCCESS ? config.size() : 0));
  }
  // Accepted settings must not have created a VLAN.
  EXPECT_TRUE(Vlans().empty());

  // One required pointer is left out at a time. A null request is allowed, so it is not among
  // these.
  EXPECT_EQ(access->ExtractConfig(access, nullptr, nullptr, &results), EFI_INVALID_PARAMETER);
  EXPECT_EQ(access->ExtractConfig(access, nullptr, &progress, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(access->RouteConfig(access, nullptr, &progress), EFI_INVALID_PARAMETER);
  EXPECT_EQ(access->RouteConfig(access, kOurHeader.c_str(), nullptr), EFI_INVALID_PARAMETER);
}

// No browser storage is open here, so the callback's read of the form fails. Add and Remove still
// report success but must not touch the port.
TEST_F(VlanFormTest, CallbacksOutsideAFormSessionAddNothing) {
  EFI_HII_CONFIG_ACCESS_PROTOCOL* access = Access();
  ASSERT_NE(access, nullptr);
  struct Case {
    const char* name;
    EFI_BROWSER_ACTION action;
    EFI_QUESTION_ID question;
    bool withRequest;
    EFI_STATUS status;
  };
  const Case cases[] = {
      // With no browser data to read there is no VLAN the user asked for:
      // VLAN 0 must not appear.
      {"add", EFI_BROWSER_ACTION_CHANGED, VLAN_Q_ADD, true, EFI_SUCCESS},
      {"remove", EFI_BROWSER_ACTION_CHANGED, VLAN_Q_REMOVE, true, EFI_SUCCESS},
      {"enter", EFI_BROWSER_ACTION_CHANGING, VLAN_Q_ENTER, true, EFI_SUCCESS},
      {"another question", EFI_BROWSER_ACTION_CHANGED, VLAN_Q_ID, true, EFI_SUCCESS},
      {"form open", EFI_BROWSER_ACTION_FORM_OPEN, VLAN_Q_ADD, true, EFI_SUCCESS},
      {"form close", EFI_BROWSER_ACTION_FORM_CLOSE, VLAN_Q_ADD, true, EFI_SUCCESS},
      {"retrieve", EFI_BROWSER_ACTION_RETRIEVE, VLAN_Q_ADD, true, EFI_UNSUPPORTED},
      {"no request pointer", EFI_BROWSER_ACTION_CHANGED, VLAN_Q_ADD, false, EFI_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EFI_IFR_TYPE_VALUE value{};
    EFI_BROWSER_ACTION_REQUEST request = EFI_BROWSER_ACTION_REQUEST_NONE;
    // The request pointer is dropped for one case: the callback writes through it and has to
    // refuse null.
    EXPECT_EQ(access->Callback(access, c.action, c.question, EFI_IFR_TYPE_ACTION, &value,
                               c.withRequest ? &request : nullptr),
              c.status);
  }
  EXPECT_TRUE(Vlans().empty());
}

// Opens the browser's storage by hand to see exactly which bytes the callback reads and writes
// back.
TEST_F(VlanFormTest, CallbackAddsWhatTheBrowserHoldsAndHandsBackClearedFields) {
  EFI_HII_CONFIG_ACCESS_PROTOCOL* access = Access();
  ASSERT_NE(access, nullptr);
  std::vector<UINT8> data(sizeof(VLAN_FORM_DATA));
  // Low byte first: 0x2C and 0x01 make 0x012C, which is 300. Byte 2 is the priority, byte 3 the
  // first mark.
  data[0] = 0x2C;  // VLAN 300
  data[1] = 0x01;
  data[2] = 4;
  data[3] = 1;  // a mark left from an earlier list
  hii().OpenBrowserStorage(VLAN_CONFIG_FORMSET_GUID, u"VlanNvData", data);
  EFI_IFR_TYPE_VALUE value{};
  EFI_BROWSER_ACTION_REQUEST request = EFI_BROWSER_ACTION_REQUEST_NONE;
  EXPECT_EQ(access->Callback(access, EFI_BROWSER_ACTION_CHANGED, VLAN_Q_ADD, EFI_IFR_TYPE_ACTION, &value, &request),
            EFI_SUCCESS);
  EXPECT_EQ(request, EFI_BROWSER_ACTION_REQUEST_FORM_APPLY);
  EXPECT_EQ(Vlans(), (std::vector<std::string>{"300/4"}));
  // Id, priority and the old mark must all come back as zero; a kept mark would now select VLAN
  // 300 for removal.
  EXPECT_EQ(hii().BrowserStorage(VLAN_CONFIG_FORMSET_GUID, u"VlanNvData"), std::vector<UINT8>(data.size(), 0));
  hii().CloseBrowserStorage(VLAN_CONFIG_FORMSET_GUID, u"VlanNvData");
}

// Follows firmware that stops children before their controller. The first stop takes the form and
// its child but keeps the port's context, which the second stop needs to find.
TEST_F(VlanFormTest, StoppingTheFormChildFirstAndThenThePortBothSucceed) {
  EFI_HANDLE child = FormChild();
  ASSERT_NE(child, nullptr);
  EXPECT_EQ(bs()->DisconnectController(port().Handle(), image(), child), EFI_SUCCESS);
  EXPECT_EQ(FormChild(), nullptr);
  EXPECT_EQ(PackageList(), nullptr);
  EXPECT_EQ(bs()->DisconnectController(port().Handle(), image(), nullptr), EFI_SUCCESS);
  // The count of open protocols is back to its value before the driver was loaded.
  EXPECT_EQ(platform().TakeAccount().opens, beforeLoad().opens);

  // A fresh start after the full stop must rebuild the form, the title with the MAC address
  // included.
  ASSERT_EQ(bs()->ConnectController(port().Handle(), nullptr, nullptr, TRUE), EFI_SUCCESS);
  EXPECT_NE(FormChild(), nullptr);
  EXPECT_EQ(String(3), u"VLAN Configuration (MAC:001B210ABCDE)");
}

// Adds and removes a VLAN first, so that the lists, strings and buffers made during use are part
// of what unload has to give back.
TEST_F(VlanFormTest, UnloadAfterUseLeavesNothingBehind) {
  const Session s = RunSetup(std::string(kEnter) + R"(
set "VLAN ID" = 12
select "Add VLAN"
set "VLAN ID:  12, Priority:0" = 1
select "Remove VLAN"
)");
  ASSERT_FALSE(s.failed) << s.failure;
  EXPECT_TRUE(Vlans().empty());
  UnloadDriver();
  // Compares the platform's whole account with the one taken before loading, and prints the
  // present one on a mismatch.
  EXPECT_EQ(platform().TakeAccount(), beforeLoad()) << hosted::Describe(platform().TakeAccount());
  EXPECT_EQ(hii().PackageListCount(), 0u);
}

// Fails the first allocation of a start, then the second, and so on, checking after each round
// that nothing is left. The round whose failure no longer fires has gone past the last allocation
// and ends the test.
TEST_F(VlanFormTest, AStartThatFailsAnywhereLeavesNothingHeld) {
  ASSERT_EQ(bs()->DisconnectController(port().Handle(), image(), nullptr), EFI_SUCCESS);
  const hosted::PlatformAccount before = platform().TakeAccount();
  for (std::size_t nth = 1; nth < 200; ++nth) {
    SCOPED_TRACE(nth);
    platform().pool().FailAllocation(nth);
    (void)bs()->ConnectController(port().Handle(), nullptr, nullptr, TRUE);
    // Read before the next line disarms the injection.
    const bool fired = platform().pool().InjectedFailureFired();
    platform().pool().FailAllocation(0);
    // Taken before the disconnect removes the child. A start may succeed although an allocation
    // failed, so success is demanded only in the last round.
    const bool started = FormChild() != nullptr;
    EXPECT_EQ(bs()->DisconnectController(port().Handle(), image(), nullptr), EFI_SUCCESS);
    // The baseline is from after the port was stopped with the driver still loaded, so each round
    // must return to exactly that state.
    EXPECT_EQ(platform().TakeAccount(), before) << hosted::Describe(platform().TakeAccount());
    if (!fired) {
      EXPECT_TRUE(started);
      return;
    }
  }
  // Reached only if all 199 rounds had a failure injected.
  ADD_FAILURE() << "never started";
}

class VlanFormBindingTest : public VlanFormTest {
 protected:
  // Keeps the fixture from loading the driver, so the test can occupy the port first.
  bool LoadAtStart() const override { return false; }
};

TEST_F(VlanFormBindingTest, APortWhoseInterfaceAnotherDriverHoldsIsRefusedAndAStartedOneNotStartedTwice) {
  EFI_HANDLE other = nullptr;
  // Stands in as an interface so that the other agent's handle exists; its value is not used.
  static int marker;
  ASSERT_EQ(bs()->InstallProtocolInterface(&other, &VLAN_PORT_CONTEXT_GUID, EFI_NATIVE_INTERFACE, &marker),
            EFI_SUCCESS);
  VOID* iface = nullptr;
  // A BY_DRIVER open excludes other drivers, so the open in Supported must fail while this one is
  // held.
  ASSERT_EQ(bs()->OpenProtocol(port().Handle(), &EFI_VLAN_CONFIG_PROTOCOL_GUID, &iface, other, port().Handle(),
                               EFI_OPEN_PROTOCOL_BY_DRIVER),
            EFI_SUCCESS);
  LoadDriver();
  EXPECT_EQ(PackageList(), nullptr);
  EXPECT_EQ(hii().PackageListCount(), 0u);

  // Releasing the interface is all the driver needs: the next connect has to start it on the port.
  EXPECT_EQ(bs()->CloseProtocol(port().Handle(), &EFI_VLAN_CONFIG_PROTOCOL_GUID, other, port().Handle()), EFI_SUCCESS);
  ASSERT_EQ(bs()->ConnectController(port().Handle(), nullptr, nullptr, TRUE), EFI_SUCCESS);
  EXPECT_NE(PackageList(), nullptr);
  (void)bs()->ConnectController(port().Handle(), nullptr, nullptr, TRUE);
  // A second connect must find the port already started; a second start would register another
  // package list.
  EXPECT_EQ(hii().PackageListCount(), 1u);
  EXPECT_EQ(bs()->UninstallProtocolInterface(other, &VLAN_PORT_CONTEXT_GUID, &marker), EFI_SUCCESS);
}

}  // namespace
