// The iSCSI configuration form as a user meets it: the IscsiInitiator image
// loaded on a hosted machine with HII, two ports with TCP4, and setup
// sessions driven by browser scripts. What a session saves is read back
// from the variable store by a new machine, which logs in with it.
#include <glob.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "iscsi/IscsiConfigStore.h"
#include "iscsi/IscsiForm.h"
#include "IscsiConfigPackages.h"
#include "platform/console/Console.h"
#include "platform/core/Images.h"
#include "platform/core/Variables.h"
#include "platform/hii/Browser.h"
#include "platform/net/NetworkPort.h"
#include "platform/net/Tcp4Service.h"
#include "testing/FormBrowserFixture.h"
#include "testing/PlatformFixture.h"
#include "testing/BuiltPrograms.h"
#include "testing/DriverImages.h"
#include "testing/Tgtd.h"
#include "uefi/protocol/HiiConfigAccess.h"

namespace {

const std::string kImage = testing_support::DriverImagePath("IscsiInitiator");
const std::string kFwhost = std::string(PROJECT_BUILD_DIR) + "/tools/fwhost/fwhost";

// Two headers carry this id, and the build stops if they drift apart. Otherwise the driver would
// rewrite a string other than the one the port form shows as its title.
static_assert(STR_PORT_FORM_TITLE == ISCSI_STR_PORT_FORM_TITLE, "the port form's title id the driver rewrites");

using Session = testing_support::BrowserSession;

// The tests share one pattern: SetUp starts a machine, Run drives its form, and ReadRecords looks
// at what reached the variable store. The store file named by vars_ outlives a machine, which is
// how RestartMachine hands saved settings to the next one.
class IscsiFormTest : public testing_support::PlatformTest {
 protected:
  void SetUp() override {
    char name[] = "/tmp/iscsiform-vars-XXXXXX";
    // mkstemp creates a file with a unique name, so test processes running side by side do not
    // share a store. Just the name is kept.
    int fd = ::mkstemp(name);
    ASSERT_GE(fd, 0);
    ::close(fd);
    vars_ = name;
    std::remove(vars_.c_str());  // the store starts empty
    StartMachine();
  }
  void TearDown() override {
    // The machine stops before its store file is deleted, so nothing written during the unload can
    // be left behind in /tmp.
    StopMachine();
    std::remove(vars_.c_str());
    // A save stopped by an injected crash leaves its temporary file.
    glob_t left{};
    if (::glob((vars_ + ".tmp-*").c_str(), 0, nullptr, &left) == 0)
      for (std::size_t i = 0; i < left.gl_pathc; ++i) std::remove(left.gl_pathv[i]);
    ::globfree(&left);
  }

  // A machine with the form browser, `ports` ports with TCP4 and the
  // driver image loaded and connected, over the test's variable store.
  void StartMachine(unsigned ports = 2) {
    // The ASSERT macros return from this function alone. A caller goes on after a failed start, so
    // StopMachine has to cope with a machine that is only partly built.
    hosted::PlatformOptions options;
    options.hii = true;
    options.acpi = true;
    options.rng = true;
    // The same path is passed on each start. This is what lets a second machine read the variables
    // of the first.
    options.variableStoreFile = vars_;
    StartPlatform(options);
    for (unsigned i = 0; i < ports; ++i) {
      hosted::NetworkPortOptions p;
      // The last byte numbers the port: index 0 ends in CC and index 1 in CD. The scripts select
      // ports by these addresses, as in "Port 00-11-22-AA-BB-CD", so changing the bytes breaks
      // them.
      p.macAddress = {0x00, 0x11, 0x22, 0xAA, 0xBB, UINT8(0xCC + i)};
      p.pciDevice = UINT8(i + 1);
      ports_.push_back(std::make_unique<hosted::NetworkPort>(platform(), p));
      ASSERT_EQ(ports_.back()->Status(), EFI_SUCCESS);
      // The TCP4 service is built on the handle of the port just added, so the port has to exist
      // first.
      tcp4_.push_back(std::make_unique<hosted::Tcp4Service>(platform(), ports_.back()->Handle()));
      ASSERT_EQ(tcp4_.back()->Status(), EFI_SUCCESS);
    }
    browser_ = std::make_unique<hosted::FormBrowser>(platform());
    ASSERT_EQ(browser_->Status(), EFI_SUCCESS);
    ASSERT_EQ(platform().images().LoadImageFromFile(kImage, &image_), EFI_SUCCESS)
        << platform().images().LastError();
    ASSERT_EQ(bs()->StartImage(image_, nullptr, nullptr), EFI_SUCCESS);
    // TRUE connects recursively. The status is dropped here; a driver that failed to bind shows up
    // later as a port missing from the form.
    for (auto& port : ports_) (void)bs()->ConnectController(port->Handle(), nullptr, nullptr, TRUE);
  }

  // Unload leaves nothing: no package list, pool block, handle, protocol.
  void StopMachine() {
    // image_ is null when loading never succeeded; there is then nothing to unload, and the rest
    // is still torn down.
    if (image_ != nullptr) {
      // The image goes first, while the browser, TCP4 services and ports it works with still
      // exist. The package lists are counted right after, before the browser is destroyed.
      EXPECT_EQ(bs()->UnloadImage(image_), EFI_SUCCESS);
      EXPECT_EQ(platform().TakeAccount().hiiPackageLists, 0u) << "the form set goes with the image";
    }
    image_ = nullptr;
    browser_.reset();
    // The services were built on the ports' handles, so they are destroyed before the ports.
    tcp4_.clear();
    ports_.clear();
    StopPlatform();
  }

  // This acts as a reboot: memory state is lost while the store file stays. The new machine has
  // the default two ports with the same addresses, so records saved by address are found again.
  void RestartMachine() {
    StopMachine();
    StartMachine();
  }

  Session Run(const std::string& script) { return testing_support::RunBrowserScript(platform(), *browser_, script); }

  // Reads the two records of one port, which share a name made from its MAC address and differ in
  // vendor GUID. True means both exist with exactly the size of their structures. On false the
  // outputs may be partly filled and should not be used.
  bool ReadRecords(std::size_t port, ISCSI_PORT_SETTINGS* settings, ISCSI_CHAP_SETTINGS* chap) {
    CHAR16 name[PORT_NAME_UNITS];
    MacToPortName(ports_[port]->Options().macAddress.data(), 6, 0, name);
    UINTN size = sizeof *settings;
    EFI_STATUS s = rt()->GetVariable(name, &EFI_ISCSI_INITIATOR_NAME_PROTOCOL_GUID, nullptr, &size, settings);
    // GetVariable rewrites size with the stored length. A longer record fails as too small a
    // buffer, while a shorter one succeeds and is caught only by the size comparison.
    if (EFI_ERROR(s) || size != sizeof *settings) return false;
    size = sizeof *chap;
    s = rt()->GetVariable(name, &ISCSI_CHAP_VARIABLE_GUID, nullptr, &size, chap);
    return !EFI_ERROR(s) && size == sizeof *chap;
  }

  // Finds the driver's config access protocol without help from the driver: of the handles that
  // carry the protocol, it takes the one whose device path starts with a vendor node holding the
  // form set's GUID. Returns null if there is none.
  EFI_HII_CONFIG_ACCESS_PROTOCOL* FormAccess() {
    UINTN count = 0;
    EFI_HANDLE* handles = nullptr;
    EFI_HII_CONFIG_ACCESS_PROTOCOL* found = nullptr;
    if (EFI_ERROR(bs()->LocateHandleBuffer(ByProtocol, &EFI_HII_CONFIG_ACCESS_PROTOCOL_GUID, nullptr, &count,
                                           &handles)))
      return nullptr;
    for (UINTN i = 0; i < count && found == nullptr; ++i) {
      VOID* path = nullptr;
      if (EFI_ERROR(bs()->HandleProtocol(handles[i], &EFI_DEVICE_PATH_PROTOCOL_GUID, &path))) continue;
      // A device path node is type, subtype and a two-byte length, so a vendor node's GUID starts
      // at byte 4. Comparing bytes avoids any alignment assumption.
      const auto* node = static_cast<const UINT8*>(path);
      if (node[0] == HARDWARE_DEVICE_PATH && node[1] == HW_VENDOR_DP &&
          std::memcmp(node + 4, &ISCSI_FORMSET_GUID, sizeof(EFI_GUID)) == 0) {
        VOID* access = nullptr;
        (void)bs()->HandleProtocol(handles[i], &EFI_HII_CONFIG_ACCESS_PROTOCOL_GUID, &access);
        found = static_cast<EFI_HII_CONFIG_ACCESS_PROTOCOL*>(access);
      }
    }
    (void)bs()->FreePool(handles);
    return found;
  }

  // Path of the variable store file, set once per test and kept across restarts.
  std::string vars_;
  std::vector<std::unique_ptr<hosted::NetworkPort>> ports_;
  std::vector<std::unique_ptr<hosted::Tcp4Service>> tcp4_;
  std::unique_ptr<hosted::FormBrowser> browser_;
  // Null whenever no image is loaded; StopMachine relies on this.
  EFI_HANDLE image_ = nullptr;
};

std::string Replace(std::string text, const std::string& from, const std::string& to) {
  // The search resumes behind the inserted text, so a replacement containing the searched text is
  // not replaced again: "a" to "aa" turns "ab" into "aab" and ends. The searched text must not be
  // empty.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}


// Every rejected input with its pop-up, then a configuration that saves;
// the records it wrote bring the port up on the next machine, which logs in
// to tgtd with one-way CHAP and shows the saved settings again.
TEST_F(IscsiFormTest, ASessionConfiguresAPortThatTheNextMachineLogsInWith) {
  if (!hosted::testing::Tgtd::Installed()) GTEST_SKIP() << "tgtd is not installed";
  hosted::testing::TgtdOptions options;
  options.targetName = "iqn.2026-12.test.form:disk";
  options.incoming = hosted::testing::TgtdAccount{"form-user", "form-secret-1234"};
  hosted::testing::Tgtd tgtd(options);
  ASSERT_TRUE(tgtd.Ok()) << tgtd.Error();

  const std::string script = Replace(R"(
select "iSCSI Configuration"
set "iSCSI Initiator Name" = eui.0123456789ABCDEF
expect "Invalid iSCSI Name!"
press Enter
set "iSCSI Initiator Name" = IQN.2026-12.Test.Form:Initiator
expect "[iqn.2026-12.test.f"
select "Port 00-11-22-AA-BB-CC"
expect "Port 00-11-22-AA-BB-CC"
set "Enable iSCSI" = 1
set "Initiator IP Address" = 1.2.3.4.5
expect "Invalid IP address!"
press Enter
set "Initiator IP Address" = 127.0.0.20
set "Initiator Subnet Mask" = 255.0.255.0
expect "Invalid Subnet Mask!"
press Enter
set "Gateway" = 224.0.0.1
expect "Invalid Gateway!"
press Enter
set "Gateway" = 127.1.0.1
select "Save Changes"
expect "Gateway address is set but subnet mask is zero."
press Enter
set "Initiator Subnet Mask" = 255.255.255.0
select "Save Changes"
expect "Local IP and Gateway are not in the same subnet."
press Enter
set "Gateway" = 0.0.0.0
set "Initiator Subnet Mask" = 255.0.0.0
select "Save Changes"
expect "Target IP is invalid!"
press Enter
set "Target Name" = target
expect "Invalid iSCSI Name!"
press Enter
set "Target Name" = TARGET_NAME
set "Target IP Address" = 255.255.255.255
expect "Invalid IP address!"
press Enter
set "Target IP Address" = 127.0.0.1
set "Target Port" = TARGET_PORT
set "Boot LUN" = 12345
expect "Invalid LUN string!"
press Enter
set "Boot LUN" = 1
set "ISID" = F079
expect "Error! Input is incorrect, please input 6 hex numbers!"
press Enter
expect "[001122AABBCC]"
set "ISID" = F07901
expect "[001122F07901]"
set "CHAP Type" = One way
select "Save Changes"
expect "CHAP Name or CHAP Secret is invalid!"
press Enter
set "CHAP Name" = form-user
set "CHAP Secret" = form-secret-1234
expect-not "form-secret-1234"
set "CHAP Type" = Mutual
select "Save Changes"
expect "Reverse CHAP Name or Reverse CHAP Secret is invalid!"
press Enter
set "CHAP Type" = One way
select "Save Changes"
)",
                                     "TARGET_NAME", tgtd.TargetName());
  // The port is known only once tgtd is running, so it is filled in here rather than written into
  // the script.
  Session s = Run(Replace(script, "TARGET_PORT", std::to_string(tgtd.Port())));
  ASSERT_FALSE(s.failed) << s.failure;

  ISCSI_PORT_SETTINGS settings{};
  ISCSI_CHAP_SETTINGS chap{};
  ASSERT_TRUE(ReadRecords(0, &settings, &chap));
  EXPECT_EQ(settings.PortEnabled, 1);
  EXPECT_EQ(settings.AddressFromDhcp, 0);
  const UINT8 local[4] = {127, 0, 0, 20}, mask[4] = {255, 0, 0, 0}, none[4] = {}, target[4] = {127, 0, 0, 1};
  EXPECT_EQ(std::memcmp(settings.LocalAddress.Addr, local, 4), 0);
  EXPECT_EQ(std::memcmp(settings.LocalNetmask.Addr, mask, 4), 0);
  EXPECT_EQ(std::memcmp(settings.LocalGateway.Addr, none, 4), 0);
  EXPECT_EQ(std::memcmp(settings.TargetIpAddress.Addr, target, 4), 0);
  EXPECT_EQ(settings.TargetTcpPort.Get(), tgtd.Port());
  EXPECT_STREQ(settings.TargetIqn, tgtd.TargetName().c_str());
  // LUN 1 fills the first two bytes as a big-endian number, giving 0, 1. The ISID keeps 00 11 22
  // from the port's MAC address, followed by the typed F0 79 01.
  const UINT8 lun[8] = {0, 1, 0, 0, 0, 0, 0, 0}, isid[6] = {0x00, 0x11, 0x22, 0xF0, 0x79, 0x01};
  EXPECT_EQ(std::memcmp(settings.BootLogicalUnit, lun, 8), 0);
  EXPECT_EQ(std::memcmp(settings.SessionIsid, isid, 6), 0);
  EXPECT_EQ(chap.ChapMode, ISCSI_CHAP_ONE_WAY);
  EXPECT_STREQ(chap.InitiatorChapName, "form-user");
  EXPECT_STREQ(chap.InitiatorChapSecret, "form-secret-1234");
  // Mutual was selected during the session but its save was refused, so no reverse name may appear
  // in the record.
  EXPECT_STREQ(chap.TargetChapName, "");

  // The saved secret stays in the driver: what the storage gives out at
  // its offset is zeros.
  EFI_HII_CONFIG_ACCESS_PROTOCOL* access = FormAccess();
  ASSERT_NE(access, nullptr);
  const CHAR16* progress = nullptr;
  EFI_STRING results = nullptr;
  // A null request asks for the whole storage. The answer also supplies a valid header for the
  // narrower request below.
  ASSERT_EQ(access->ExtractConfig(access, nullptr, &progress, &results), EFI_SUCCESS);
  std::u16string text(results);
  (void)bs()->FreePool(results);
  // Everything before the first offset is the routing header. The width is hexadecimal: 0x22 is 34
  // bytes, which come back as 68 hex digits.
  const std::u16string request = text.substr(0, text.find(u"&OFFSET=")) + u"&OFFSET=52e&WIDTH=0022";
  ASSERT_EQ(access->ExtractConfig(access, request.c_str(), &progress, &results), EFI_SUCCESS);
  text = results;
  (void)bs()->FreePool(results);
  ASSERT_NE(text.find(u"&VALUE="), std::u16string::npos);
  // The value must run to the end of the answer, so a single nonzero digit or anything appended
  // fails the comparison. 7 is the length of "&VALUE=".
  EXPECT_EQ(text.substr(text.find(u"&VALUE=") + 7), std::u16string(68, u'0'));

  std::string shown;
  ASSERT_TRUE(tgtd.Tgtadm({"--mode", "target", "--op", "show"}, &shown));
  // Saving must not log in by itself. This check also proves that the entry found after the
  // restart comes from the new machine.
  EXPECT_EQ(shown.find("iqn.2026-12.test.form:initiator"), std::string::npos) << shown;

  RestartMachine();
  ASSERT_TRUE(tgtd.Tgtadm({"--mode", "target", "--op", "show"}, &shown));
  // The name was typed in mixed case, and the target sees it in lower case.
  EXPECT_NE(shown.find("Initiator: iqn.2026-12.test.form:initiator"), std::string::npos)
      << "the saved port logs in to tgtd at Start\n"
      << shown;
  s = Run(R"(
select "iSCSI Configuration"
expect "[iqn.2026-12.test.f"
select "Port 00-11-22-AA-BB-CC"
expect "[127.0.0.20]"
expect "[255.0.0.0]"
expect "[127.0.0.1]"
expect "[001122F07901]"
expect "<One way>"
expect "[form-user]"
expect-not "form-secret-1234"
)");
  EXPECT_FALSE(s.failed) << s.failure;
  // Only a prefix is compared because the form shows long names cut short; 18 characters is also
  // the length of the initiator name prefix expected above.
  EXPECT_NE(s.screen.find(tgtd.TargetName().substr(0, 18)), std::string::npos) << s.screen;
}

// A port left disabled saves without any check; port 0 becomes the
// well-known port, and turning DHCP off takes the target's DHCP with it.
TEST_F(IscsiFormTest, ADisabledPortSavesUncheckedWithTheWellKnownPort) {
  // The gateway is set while the mask is still zero. On an enabled port that combination raises a
  // pop-up, so reaching "[3260]" shows that the checks were skipped.
  Session s = Run(R"(
select "iSCSI Configuration"
select "Port 00-11-22-AA-BB-CD"
set "Enable DHCP" = 1
set "Get target info via DHCP" = 1
expect-not "Target IP Address"
set "Enable DHCP" = 0
expect "Target IP Address"
expect-not "Get target info via DHCP"
set "Gateway" = 10.0.0.1
select "Save Changes"
expect "[3260]"
)");
  ASSERT_FALSE(s.failed) << s.failure;
  ISCSI_PORT_SETTINGS settings{};
  ISCSI_CHAP_SETTINGS chap{};
  ASSERT_TRUE(ReadRecords(1, &settings, &chap));
  EXPECT_EQ(settings.PortEnabled, 0);
  EXPECT_EQ(settings.AddressFromDhcp, 0);
  // This was set to 1 in the session and its question then disappeared with DHCP. The hidden value
  // must not survive into the record.
  EXPECT_EQ(settings.TargetFromDhcp, 0);
  EXPECT_EQ(settings.TargetTcpPort.Get(), ISCSI_WELL_KNOWN_PORT);
  const UINT8 gateway[4] = {10, 0, 0, 1};
  EXPECT_EQ(std::memcmp(settings.LocalGateway.Addr, gateway, 4), 0) << "no subnet check on a disabled port";
  EXPECT_FALSE(ReadRecords(0, &settings, &chap)) << "the other port was never saved";
}

// Entering a port loads its values into the form: the driver's doing, not
// a change to ask about. A value the user changed is asked about on Esc,
// before choosing another port could overwrite it, and no longer once saved.
TEST_F(IscsiFormTest, LeavingAPortAsksOnlyAboutTheUsersChanges) {
  // The first Esc in the changed port raises the question, and the second one dismisses it and
  // stays in the form. After the save, one Esc returns to the port list and another leaves the
  // form set. With DHCP supplying both addresses and target, the save needs no typed values.
  Session s = Run(R"(
select "iSCSI Configuration"
select "Port 00-11-22-AA-BB-CC"
press Esc
expect-not "Changes have not been saved."
select "Port 00-11-22-AA-BB-CD"
set "Enable iSCSI" = 1
set "Enable DHCP" = 1
set "Get target info via DHCP" = 1
press Esc
expect "Changes have not been saved."
press Esc
expect "Get target info via DHCP"
select "Save Changes"
press Esc
expect-not "Changes have not been saved."
expect "Port 00-11-22-AA-BB-CC"
press Esc
expect "Device Manager"
)");
  ASSERT_FALSE(s.failed) << s.failure;
  ISCSI_PORT_SETTINGS settings{};
  ISCSI_CHAP_SETTINGS chap{};
  ASSERT_TRUE(ReadRecords(1, &settings, &chap));
  EXPECT_EQ(settings.PortEnabled, 1);
  EXPECT_EQ(settings.TargetFromDhcp, 1);
}

// A save the store refuses says so, instead of passing for a saved port.
TEST_F(IscsiFormTest, ASaveTheStoreRefusesIsReported) {
  // Opening the form writes a variable too. Doing that in a session of its own keeps the injected
  // fault for the port's save, which would otherwise not be the write that fails.
  Session s = Run("select \"iSCSI Configuration\"\n");  // the seen-port list is written here
  ASSERT_FALSE(s.failed) << s.failure;
  platform().variables().InjectSaveFault(hosted::SaveFault::CrashBeforeRename);
  s = Run(R"(
select "iSCSI Configuration"
select "Port 00-11-22-AA-BB-CC"
select "Save Changes"
expect "The settings could not be saved!"
press Enter
)");
  EXPECT_FALSE(s.failed) << s.failure;
  ISCSI_PORT_SETTINGS settings{};
  ISCSI_CHAP_SETTINGS chap{};
  EXPECT_FALSE(ReadRecords(0, &settings, &chap));
}

// A port that stops leaves the list; the one left is listed alone.
TEST_F(IscsiFormTest, AStoppedPortLeavesTheList) {
  // A null driver handle disconnects every driver from the port. The image stays loaded and still
  // serves the second port.
  ASSERT_EQ(bs()->DisconnectController(ports_[0]->Handle(), nullptr, nullptr), EFI_SUCCESS);
  Session s = Run(R"(
select "iSCSI Configuration"
expect-not "Port 00-11-22-AA-BB-CC"
select "Port 00-11-22-AA-BB-CD"
expect "Port 00-11-22-AA-BB-CD"
)");
  EXPECT_FALSE(s.failed) << s.failure;
}

// The access members outside a browser session: the first extraction of a
// driver load reconciles the seen-port list and later ones do not; routed
// configuration is accepted and stores nothing; other storages are not
// ours.
TEST_F(IscsiFormTest, ExtractionReconcilesThePortListOnceAndRoutingStoresNothing) {
  EFI_HII_CONFIG_ACCESS_PROTOCOL* access = FormAccess();
  ASSERT_NE(access, nullptr);
  // Probes the list with an empty buffer: an existing variable answers "too small" and reports its
  // size, and a missing one counts as 0.
  auto listSize = [&] {
    UINTN size = 0;
    EFI_STATUS st = rt()->GetVariable(const_cast<CHAR16*>(u"iSCSIDeviceList"), &ISCSI_FORMSET_GUID, nullptr, &size,
                                      nullptr);
    return st == EFI_BUFFER_TOO_SMALL ? size : 0;
  };
  // Starting the driver and connecting two ports has not written the list; the extraction below
  // does.
  EXPECT_EQ(listSize(), 0u);
  const CHAR16* progress = nullptr;
  EFI_STRING results = nullptr;
  ASSERT_EQ(access->ExtractConfig(access, nullptr, &progress, &results), EFI_SUCCESS);
  EXPECT_EQ(progress, nullptr);
  ASSERT_NE(results, nullptr);
  const std::u16string whole(results);
  (void)bs()->FreePool(results);
  // The whole storage, 1674 bytes, under the form handle's header.
  ASSERT_NE(whole.find(u"&OFFSET=0&WIDTH="), std::u16string::npos);
  const std::u16string header = whole.substr(0, whole.find(u"&OFFSET="));
  // A result of 0 means the header starts with this text. What follows it is left unchecked.
  EXPECT_EQ(header.find(u"GUID=61ed56647935c9418a260a0bd62b78fc&NAME=0049005300430053"), 0u);
  EXPECT_NE(whole.find(u"&VALUE="), std::u16string::npos);
  EXPECT_EQ(listSize(), IscsiNicListSize(2));

  // A size of zero deletes the variable, so a second reconciliation would be visible as a list
  // that came back.
  ASSERT_EQ(rt()->SetVariable(const_cast<CHAR16*>(u"iSCSIDeviceList"), &ISCSI_FORMSET_GUID, 0, 0, nullptr),
            EFI_SUCCESS);
  results = nullptr;
  ASSERT_EQ(access->ExtractConfig(access, nullptr, &progress, &results), EFI_SUCCESS);
  (void)bs()->FreePool(results);
  EXPECT_EQ(listSize(), 0u) << "only the first extraction of a load reconciles";

  const std::u16string ours = header + u"&OFFSET=1c0&WIDTH=0002&VALUE=0101";
  progress = nullptr;
  EXPECT_EQ(access->RouteConfig(access, ours.c_str(), &progress), EFI_SUCCESS);
  // Progress at the terminating null means the whole string was accepted.
  EXPECT_EQ(progress, ours.c_str() + ours.size());
  ISCSI_PORT_SETTINGS settings{};
  ISCSI_CHAP_SETTINGS chap{};
  EXPECT_FALSE(ReadRecords(0, &settings, &chap));

  const std::u16string other = u"GUID=00000000000000000000000000000000&NAME=0041&PATH=00";
  EXPECT_EQ(access->RouteConfig(access, other.c_str(), &progress), EFI_NOT_FOUND);
  // Progress at the first character means nothing was consumed: the header already failed to
  // match.
  EXPECT_EQ(progress, other.c_str());
  EXPECT_EQ(access->ExtractConfig(access, other.c_str(), &progress, &results), EFI_NOT_FOUND);
}

}  // namespace

namespace {

// fwhost setup --script, as a user runs it: its exit status is 0 only when
// every line was carried out and the unload gave everything back.
int RunFwhost(const std::string& arguments, std::string* output) {
  // Error output is merged into the captured text, so a failing test can print the reason.
  const std::string command = testing_support::BuiltProgramCommand(kFwhost) + " setup " + arguments + " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return -1;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) output->append(buffer, n);
  int status = ::pclose(pipe);
  // -1 stands for a pipe that did not open or a program that did not exit normally, and cannot be
  // confused with a real exit status.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Two separate processes stand for the two machines, and the variable file is all they share.
TEST(IscsiFormFwhost, TheInitiatorNameIsCheckedSavedAndShownByTheNextMachine) {
  // The process id keeps concurrent test runs from using each other's files.
  const std::string base = "/tmp/iscsiform-fwhost-" + std::to_string(::getpid());
  const std::string vars = base + ".vars", save = base + "-save.script", look = base + "-look.script";
  // The stream is a temporary that closes at the end of the statement, so the script is fully on
  // disk before fwhost opens it.
  std::ofstream(save) << "select \"iSCSI Configuration\"\n"
                         "set \"iSCSI Initiator Name\" = iqn\n"
                         "expect \"Invalid iSCSI Name!\"\n"
                         "press Enter\n"
                         "set \"iSCSI Initiator Name\" = IQN.2026-12.Ex:H\n";
  std::ofstream(look) << "select \"iSCSI Configuration\"\n"
                         "expect \"[iqn.2026-12.ex:h]\"\n";
  std::string output;
  EXPECT_EQ(RunFwhost("--vars " + vars + " --script " + save, &output), 0) << output;
  // RunFwhost appends, so the first run's text has to go or it could satisfy the search below.
  output.clear();
  EXPECT_EQ(RunFwhost("--vars " + vars + " --script " + look + " --screen", &output), 0) << output;
  // The match includes the column spacing, so it covers the layout of the row as well as the
  // value.
  EXPECT_NE(output.find(" iSCSI Initiator Name           [iqn.2026-12.ex:h]"), std::string::npos) << output;
  // The checks above are EXPECTs, which do not leave the test, so the files are removed even after
  // a failure.
  for (const std::string& f : {vars, save, look}) std::remove(f.c_str());
}

}  // namespace
