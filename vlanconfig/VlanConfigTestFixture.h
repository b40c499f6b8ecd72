// A machine for the VLAN form: HII and the form browser, one network port
// (MAC 00:1B:21:0A:BC:DE) and the VlanConfigUi image loaded, started and
// connected to the port, as a boot manager does before setup. A driver
// binding of the test's own notes every controller the firmware offers to
// drivers, so a test sees what the VLAN form connects. TearDown unloads the
// image and removes the port before the platform's account is checked.
#pragma once
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "platform/console/Console.h"
#include "platform/core/Images.h"
#include "platform/core/Pool.h"
#include "platform/hii/Browser.h"
#include "platform/hii/Hii.h"
#include "platform/net/NetworkPort.h"
#include "platform/net/VlanDevice.h"
#include "testing/FormBrowserFixture.h"
#include "testing/PlatformFixture.h"
#include "testing/DriverImages.h"
#include "uefi/protocol/DriverBinding.h"
#include "uefi/protocol/HiiConfigAccess.h"
#include "vlanconfig/VlanConfigPort.h"

namespace vlan_test {

// Builds the hosted platform, the port, the browser and the watch binding, then loads the VLAN
// driver on top, and undoes this with the driver first. Tests act through RunSetup, or call the
// form directly through Access, and judge the result from outside: Vlans reads the port's devices,
// Checkboxes and String read the registered packages, and the watch shows which handles were
// offered to drivers. The watch must be in place before the driver loads, or the first connects
// would go unseen.
inline const std::string kVlanImage = testing_support::DriverImagePath("VlanConfigUi");

// Sees every Supported call and claims nothing.
struct ConnectWatch {
  EFI_DRIVER_BINDING_PROTOCOL binding{};
  std::vector<EFI_HANDLE> offered;
  static ConnectWatch* current;

  // The handle is noted before it is refused. Because of the refusal Start is not called, so
  // watching does not keep other drivers off the handle. One handle can be noted many times.
  static EFI_STATUS EFIAPI Supported(EFI_DRIVER_BINDING_PROTOCOL*, EFI_HANDLE controller, EFI_DEVICE_PATH_PROTOCOL*) {
    current->offered.push_back(controller);
    return EFI_UNSUPPORTED;
  }
  static EFI_STATUS EFIAPI Start(EFI_DRIVER_BINDING_PROTOCOL*, EFI_HANDLE, EFI_DEVICE_PATH_PROTOCOL*) {
    return EFI_UNSUPPORTED;
  }
  static EFI_STATUS EFIAPI Stop(EFI_DRIVER_BINDING_PROTOCOL*, EFI_HANDLE, UINTN, EFI_HANDLE*) { return EFI_SUCCESS; }
  // Nothing here empties the list, so offers made while SetUp connected the port count too. A test
  // that cares only about later connects must clear offered first.
  bool Offered(EFI_HANDLE h) const { return std::find(offered.begin(), offered.end(), h) != offered.end(); }
};
inline ConnectWatch* ConnectWatch::current = nullptr;

class VlanFormTest : public testing_support::PlatformTest {
 protected:
  void SetUp() override {
    hosted::PlatformOptions options;
    options.hii = true;
    options.clock = hosted::ClockMode::Virtual;
    StartPlatform(options);
    hosted::NetworkPortOptions p;
    p.macAddress = {0x00, 0x1B, 0x21, 0x0A, 0xBC, 0xDE};
    port_ = std::make_unique<hosted::NetworkPort>(platform(), p);
    ASSERT_EQ(port_->Status(), EFI_SUCCESS);
    browser_ = std::make_unique<hosted::FormBrowser>(platform());
    ASSERT_EQ(browser_->Status(), EFI_SUCCESS);

    // Supported dereferences this pointer, so it is set before the binding is installed and
    // cleared only after it is uninstalled.
    ConnectWatch::current = &watch_;
    watch_.binding = {ConnectWatch::Supported, ConnectWatch::Start, ConnectWatch::Stop, 0x10, nullptr, nullptr};
    ASSERT_EQ(bs()->InstallProtocolInterface(&watchHandle_, &EFI_DRIVER_BINDING_PROTOCOL_GUID, EFI_NATIVE_INTERFACE,
                                             &watch_.binding),
              EFI_SUCCESS);
    watch_.binding.ImageHandle = watchHandle_;
    watch_.binding.DriverBindingHandle = watchHandle_;
    // Taken after the fixture's own objects exist and before the image is loaded, so a later
    // difference comes from the driver or the test.
    beforeLoad_ = platform().TakeAccount();
    if (LoadAtStart()) LoadDriver();
  }

  void TearDown() override {
    // The driver holds the port's VLAN protocol open, so it is unloaded while the port still
    // exists. The browser and the port in turn are built on the platform and go before the base
    // class ends it.
    UnloadDriver();
    EXPECT_EQ(bs()->UninstallProtocolInterface(watchHandle_, &EFI_DRIVER_BINDING_PROTOCOL_GUID, &watch_.binding),
              EFI_SUCCESS);
    ConnectWatch::current = nullptr;
    browser_.reset();
    port_.reset();
    PlatformTest::TearDown();
  }

  // SetUp asks this through a virtual call. A fixture that overrides it to return false can
  // prepare the machine first and then call LoadDriver itself.
  virtual bool LoadAtStart() const { return true; }

  // Starting the image alone does not put the driver on the port; the connect at the end does. A
  // failed ASSERT leaves only this function, so the caller carries on after it.
  void LoadDriver() {
    ASSERT_EQ(platform().images().LoadImageFromFile(kVlanImage, &image_), EFI_SUCCESS)
        << platform().images().LastError();
    ASSERT_EQ(bs()->StartImage(image_, nullptr, nullptr), EFI_SUCCESS);
    (void)bs()->ConnectController(port_->Handle(), nullptr, nullptr, TRUE);
  }
  // Clearing image_ lets a test unload the driver itself: the call from TearDown then does
  // nothing.
  void UnloadDriver() {
    if (image_ != nullptr) {
      EXPECT_EQ(bs()->UnloadImage(image_), EFI_SUCCESS);
    }
    image_ = nullptr;
  }

  using Session = testing_support::BrowserSession;
  // The front page, driven by the script until its last line.
  Session RunSetup(const std::string& script) {
    return testing_support::RunBrowserScript(platform(), *browser_, script);
  }

  // The VLANs of the port as "id/priority", in the port's order.
  std::vector<std::string> Vlans() const {
    std::vector<std::string> out;
    for (const auto& v : port_->VlanDevices())
      out.push_back(std::to_string(v->VlanId()) + "/" + std::to_string(v->Priority()));
    return out;
  }

  // The form's child handle: the one carrying a configuration access.
  EFI_HANDLE FormChild() {
    UINTN count = 0;
    EFI_HANDLE* handles = nullptr;
    if (EFI_ERROR(bs()->LocateHandleBuffer(ByProtocol, &EFI_HII_CONFIG_ACCESS_PROTOCOL_GUID, nullptr, &count,
                                           &handles)))
      return nullptr;
    // With no match or with several the answer is null, so a test never works on an arbitrary
    // handle. The buffer is the caller's to free, and keeping it would show up in the platform's
    // account.
    EFI_HANDLE h = count == 1 ? handles[0] : nullptr;
    (void)bs()->FreePool(handles);
    return h;
  }
  EFI_HII_CONFIG_ACCESS_PROTOCOL* Access() {
    VOID* iface = nullptr;
    EFI_HANDLE child = FormChild();
    if (child == nullptr || EFI_ERROR(bs()->HandleProtocol(child, &EFI_HII_CONFIG_ACCESS_PROTOCOL_GUID, &iface)))
      return nullptr;
    return static_cast<EFI_HII_CONFIG_ACCESS_PROTOCOL*>(iface);
  }

  // The one registered package list, or null.
  EFI_HII_HANDLE PackageList() {
    EFI_HII_HANDLE handles[4] = {};
    UINTN size = sizeof handles;
    EFI_HII_DATABASE_PROTOCOL* db = hii().Database();
    // Size goes in as the bytes available and comes back as the bytes used. It equals one handle
    // only if exactly one list is registered; two lists give twice that, and null is returned.
    if (EFI_ERROR(db->ListPackageLists(db, 0, nullptr, &size, handles)) || size != sizeof handles[0]) return nullptr;
    return handles[0];
  }
  std::u16string String(EFI_STRING_ID id) {
    CHAR16 text[256] = {};
    UINTN size = sizeof text;
    EFI_HII_STRING_PROTOCOL* strings = hii().Strings();
    // The marker text keeps a string that cannot be read apart from one that is empty.
    if (EFI_ERROR(strings->GetString(strings, "en-US", PackageList(), id, text, &size, nullptr))) return u"<none>";
    return text;
  }

  // The checkboxes of the registered forms, in order.
  struct Checkbox {
    UINT16 questionId, varStoreId, offset;
    std::u16string prompt;
    EFI_STRING_ID help;
    UINT8 flags, checkboxFlags;
  };
  // Reads the checkboxes from the exported package bytes rather than from the driver's own
  // records, so it shows what the browser would get. After a refresh, the first listed VLAN
  // appears with question id 3 and offset 3.
  std::vector<Checkbox> Checkboxes() {
    std::vector<Checkbox> out;
    const std::vector<UINT8> list = hii().ExportBytes(PackageList());
    auto le16 = [&](std::size_t at) { return UINT16(list[at] | (list[at + 1] << 8)); };
    // The first 20 bytes are the list header, a 16-byte GUID and a 32-bit length. Each package
    // then starts with a 24-bit length and a type byte, where 0x02 means forms.
    for (std::size_t p = 20; p + 4 <= list.size();) {
      const std::size_t length = list[p] | (list[p + 1] << 8) | (list[p + 2] << 16);
      // A length below the 4-byte package header would stall the walk or misread the data, and one
      // past the end would leave the list.
      if (length < 4 || p + length > list.size()) break;
      if (list[p + 3] == 0x02)
        for (std::size_t o = p + 4; o + 2 <= p + length;) {
          // The top bit of the length byte marks an opened scope and is not part of the length:
          // 0x8E means 14 bytes. A length below 2 ends the package, as the walk could not advance
          // properly.
          const std::size_t n = list[o + 1] & 0x7F;
          if (n < 2) break;
          // 0x06 is the checkbox opcode. Its full form is 14 bytes, the last two being the
          // question flags and the checkbox flags read below.
          if (list[o] == 0x06 && n >= 14)
            out.push_back({le16(o + 6), le16(o + 8), le16(o + 10), String(le16(o + 2)), le16(o + 4), list[o + 12],
                           list[o + 13]});
          o += n;
        }
      p += length;
    }
    return out;
  }

  hosted::NetworkPort& port() { return *port_; }
  hosted::FormBrowser& browser() { return *browser_; }
  hosted::Hii& hii() { return *platform().hii(); }
  ConnectWatch& watch() { return watch_; }
  EFI_HANDLE image() const { return image_; }
  const hosted::PlatformAccount& beforeLoad() const { return beforeLoad_; }

 private:
  std::unique_ptr<hosted::NetworkPort> port_;
  std::unique_ptr<hosted::FormBrowser> browser_;
  ConnectWatch watch_;
  EFI_HANDLE watchHandle_ = nullptr;
  EFI_HANDLE image_ = nullptr;
  hosted::PlatformAccount beforeLoad_;
};

}  // namespace vlan_test
