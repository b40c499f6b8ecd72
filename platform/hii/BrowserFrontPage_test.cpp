// The front page names the network port of each form set from the device
// path of the handle its package list was registered with, and a form that
// has no title of its own is drawn with the form set's title once and the
// port beneath.
#include <gtest/gtest.h>

#include "platform/hii/Browser.h"
#include "platform/hii/BrowserText.h"
#include "platform/hii/Hii.h"
#include "testing/FormBrowserFixture.h"
#include "testing/HiiTestPackages.h"
#include "uefi/DevicePath.h"

namespace {

using hii_test::Bytes;
using testing_support::FormBrowserTest;

// A port's path as the hosted network stack builds it: MAC node, VLAN node
// for a VLAN device, then the vendor node a driver appends for its form.
Bytes PortPath(std::vector<UINT8> mac, UINT16 vlan, UINT8 ifType = 1) {
  Bytes b = {MESSAGING_DEVICE_PATH, MSG_MAC_ADDR_DP, 37, 0};
  mac.resize(32, 0);
  b.insert(b.end(), mac.begin(), mac.end());
  b.push_back(ifType);
  if (vlan != 0) b.insert(b.end(), {MESSAGING_DEVICE_PATH, MSG_VLAN_DP, 6, 0, UINT8(vlan), UINT8(vlan >> 8)});
  b.insert(b.end(), {1, 4, 20, 0});
  for (int i = 0; i < 16; ++i) b.push_back(UINT8(0xA0 + i));
  b.insert(b.end(), {0x7F, 0xFF, 4, 0});
  return b;
}

int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

TEST(BrowserPort, ThePortIsReadFromTheMacAndVlanNodes) {
  struct Case {
    const char* name;
    Bytes path;
    std::u16string port;
  };
  const std::vector<UINT8> mac = {0x00, 0x1B, 0x21, 0x0A, 0xBC, 0xDE};
  Bytes truncated = PortPath(mac, 100);
  truncated.resize(20);
  Bytes vendorOnly = {1, 4, 20, 0};
  vendorOnly.resize(20, 0x11);
  vendorOnly.insert(vendorOnly.end(), {0x7F, 0xFF, 4, 0});
  std::vector<UINT8> long8 = {1, 2, 3, 4, 5, 6, 7, 8};
  const Case cases[] = {
      {"a port", PortPath(mac, 0), u"MAC:00:1B:21:0A:BC:DE"},
      {"its VLAN 100 device", PortPath(mac, 100), u"MAC:00:1B:21:0A:BC:DE VLAN 100"},
      {"VLAN 4094", PortPath(mac, 4094), u"MAC:00:1B:21:0A:BC:DE VLAN 4094"},
      {"a link type with longer addresses", PortPath(long8, 0, 6), u"MAC:01:02:03:04:05:06:07:08"},
      {"a form set of no port", vendorOnly, u""},
      {"a path cut inside the MAC node", truncated, u""},
      {"no path", {}, u""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(hosted::PortOfDevicePath(c.path), c.port);
  }
  std::vector<UINT8> plain, vlan;
  (void)hosted::PortOfDevicePath(PortPath(mac, 0), &plain);
  (void)hosted::PortOfDevicePath(PortPath(mac, 100), &vlan);
  EXPECT_LT(plain, vlan) << "a VLAN device is listed after its port";
}

// Copies of the test form set registered for two ports and a VLAN device
// of the first, in an order that is not the ports' order.
class FrontPageTest : public FormBrowserTest {
 protected:
  void SetUp() override {
    FormBrowserTest::SetUp();
    EFI_HII_DATABASE_PROTOCOL* db = platform().hii()->Database();
    UINTN size = sizeof(EFI_HII_HANDLE);
    EFI_HII_HANDLE image = nullptr;
    ASSERT_EQ(db->ListPackageLists(db, 0x02, nullptr, &size, &image), EFI_SUCCESS);
    const std::vector<UINT8> copy = platform().hii()->ExportBytes(image);
    paths_.reserve(3);
    const Bytes paths[] = {PortPath({2, 0, 0, 0, 0, 0x0B}, 0), PortPath({2, 0, 0, 0, 0, 0x0A}, 100),
                           PortPath({2, 0, 0, 0, 0, 0x0A}, 0)};
    for (const Bytes& p : paths) {
      paths_.push_back(p);
      EFI_HANDLE handle = nullptr;
      ASSERT_EQ(bs()->InstallProtocolInterface(&handle, &EFI_DEVICE_PATH_PROTOCOL_GUID, EFI_NATIVE_INTERFACE,
                                               paths_.back().data()),
                EFI_SUCCESS);
      EFI_HII_HANDLE list = nullptr;
      ASSERT_EQ(db->NewPackageList(db, hii_test::AsList(copy), handle, &list), EFI_SUCCESS);
      handles_.push_back(handle);
      lists_.push_back(list);
    }
  }
  void TearDown() override {
    EFI_HII_DATABASE_PROTOCOL* db = platform().hii()->Database();
    for (std::size_t i = 0; i < handles_.size(); ++i) {
      EXPECT_EQ(db->RemovePackageList(db, lists_[i]), EFI_SUCCESS);
      EXPECT_EQ(bs()->UninstallProtocolInterface(handles_[i], &EFI_DEVICE_PATH_PROTOCOL_GUID, paths_[i].data()),
                EFI_SUCCESS);
    }
    FormBrowserTest::TearDown();
  }

  std::vector<Bytes> paths_;  // reserved up front: the handles point into them
  std::vector<EFI_HANDLE> handles_;
  std::vector<EFI_HII_HANDLE> lists_;
};

TEST_F(FrontPageTest, EachPortsFormSetsAreListedUnderThePort) {
  const Session s = RunSetup("expect \"Device Manager\"\n");
  ASSERT_FALSE(s.failed) << s.failure;
  // The form set of no port first, then the ports in MAC order, a VLAN
  // device after its port; the form set titles are the drivers' own.
  const std::string page = s.screen;
  const std::vector<std::string> order = {" \u25BA Form Test", " MAC:02:00:00:00:00:0A  ", "   \u25BA Form Test",
                                          " MAC:02:00:00:00:00:0A VLAN 100", "   \u25BA Form Test",
                                          " MAC:02:00:00:00:00:0B", "   \u25BA Form Test"};
  std::size_t at = 0;
  for (const std::string& line : order) {
    SCOPED_TRACE(line);
    const std::size_t found = page.find(line, at);
    ASSERT_NE(found, std::string::npos) << page;
    at = found + line.size();
  }
}

TEST_F(FrontPageTest, AnEntryIsChosenByItsPortAndItsFormNamesThePortOnce) {
  const Session s = RunSetup(
      "select \"Form Test (MAC:02:00:00:00:00:0A VLAN 100)\"\n"
      "expect Enabled\n"
      "expect \"MAC:02:00:00:00:00:0A VLAN 100\"\n");
  ASSERT_FALSE(s.failed) << s.failure;
  // The form's title is the form set's: drawn once, the port beneath it.
  EXPECT_EQ(Count(s.screen, "Form Test"), 1) << s.screen;
}

// More ports than the screen has rows: the page scrolls to the highlighted
// entry, showing its port's heading, and back.
TEST_F(FrontPageTest, ALongListScrollsWithTheHighlightAndKeepsItsHeading) {
  EFI_HII_DATABASE_PROTOCOL* db = platform().hii()->Database();
  const std::vector<UINT8> copy = platform().hii()->ExportBytes(lists_.front());
  std::vector<Bytes> paths;
  paths.reserve(12);
  std::vector<std::pair<EFI_HANDLE, EFI_HII_HANDLE>> added;
  for (UINT8 i = 0; i < 12; ++i) {
    paths.push_back(PortPath({2, 0, 0, 0, 1, i}, 0));
    EFI_HANDLE handle = nullptr;
    ASSERT_EQ(
        bs()->InstallProtocolInterface(&handle, &EFI_DEVICE_PATH_PROTOCOL_GUID, EFI_NATIVE_INTERFACE, paths[i].data()),
        EFI_SUCCESS);
    EFI_HII_HANDLE list = nullptr;
    ASSERT_EQ(db->NewPackageList(db, hii_test::AsList(copy), handle, &list), EFI_SUCCESS);
    added.push_back({handle, list});
  }
  const Session down = RunSetup("highlight \"Form Test (MAC:02:00:00:00:01:0B)\"\n");
  EXPECT_FALSE(down.failed) << down.failure;
  EXPECT_NE(down.screen.find(" MAC:02:00:00:00:01:0B"), std::string::npos) << down.screen;
  EXPECT_EQ(down.screen.find(" MAC:02:00:00:00:00:0A"), std::string::npos) << "the top has scrolled away\n"
                                                                           << down.screen;
  // Up from the last entry to the first one above the page: it comes into
  // view with its port's heading above it.
  const Session back = RunSetup("highlight \"Form Test (MAC:02:00:00:00:01:0B)\"\npress Up 10\n");
  EXPECT_FALSE(back.failed) << back.failure;
  EXPECT_NE(back.screen.find("\n MAC:02:00:00:00:01:01 "), std::string::npos) << back.screen;
  EXPECT_EQ(back.screen.find(" MAC:02:00:00:00:01:00 "), std::string::npos) << back.screen;
  for (std::size_t i = 0; i < added.size(); ++i) {
    EXPECT_EQ(db->RemovePackageList(db, added[i].second), EFI_SUCCESS);
    EXPECT_EQ(bs()->UninstallProtocolInterface(added[i].first, &EFI_DEVICE_PATH_PROTOCOL_GUID, paths[i].data()),
              EFI_SUCCESS);
  }
}

TEST_F(FormBrowserTest, AFormTitledAsItsFormSetShowsTheTitleOnce) {
  const Session s = RunSetup("select \"Form Test\"\nexpect Enabled\nselect \"More settings\"\nexpect Verbose\n");
  ASSERT_FALSE(s.failed) << s.failure;
  // Form 2 has a title of its own: both lines.
  EXPECT_EQ(Count(s.screen, "Form Test"), 1) << s.screen;
  EXPECT_EQ(Count(s.screen, "Port settings"), 1) << s.screen;
  const Session first = RunSetup("select \"Form Test\"\nexpect Enabled\n");
  ASSERT_FALSE(first.failed) << first.failure;
  EXPECT_EQ(Count(first.screen, "Form Test"), 1) << first.screen;
}

}  // namespace
