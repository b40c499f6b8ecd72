// A platform with HII services, the form browser and the form test image
// loaded (testing/images/FormImage), and a way to run a setup session from
// a script. The image is unloaded and the browser removed before the
// platform's account is checked.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "platform/console/Console.h"
#include "platform/core/Images.h"
#include "platform/hii/Browser.h"
#include "platform/hii/BrowserScript.h"
#include "testing/PlatformFixture.h"

namespace testing_support {

inline const std::string kFormImage = std::string(PROJECT_BUILD_DIR) + "/test-images/FormImage.so";

struct BrowserSession {
  bool failed = false;
  std::string failure;
  std::string screen;
};

// The browser's front page, driven by the script until its last line; a
// script that does not parse fails without the browser being run. Any
// fixture with a browser runs its sessions through this.
inline BrowserSession RunBrowserScript(hosted::Platform& platform, hosted::FormBrowser& browser,
                                       const std::string& script) {
  BrowserSession result;
  std::vector<std::string> lines;
  std::string error;
  if (!hosted::BrowserScript::Parse(script, "script", lines, error)) {
    result.failed = true;
    result.failure = error;
    return result;
  }
  hosted::BrowserScript runner(platform, browser, lines, "script");
  browser.SetInputEnded([&runner] { return runner.Ended(); });
  EXPECT_EQ(browser.RunSetup(), EFI_SUCCESS);
  browser.SetInputEnded(nullptr);
  result.failed = runner.Failed();
  result.failure = runner.Failure();
  result.screen = platform.console().Dump();
  return result;
}

class FormBrowserTest : public PlatformTest {
 protected:
  void SetUp() override { StartBrowser(); }
  void TearDown() override {
    StopBrowser();
    PlatformTest::TearDown();
  }

  void StartBrowser(hosted::PlatformOptions options = {}) {
    options.hii = true;
    StartPlatform(options);
    browser_ = std::make_unique<hosted::FormBrowser>(platform());
    ASSERT_EQ(browser_->Status(), EFI_SUCCESS);
    ASSERT_EQ(platform().images().LoadImageFromFile(kFormImage, &image_), EFI_SUCCESS)
        << platform().images().LastError();
    ASSERT_EQ(bs()->StartImage(image_, nullptr, nullptr), EFI_SUCCESS);
  }
  // Unloads the image and removes the browser, then checks the account.
  void StopBrowser() {
    if (image_ != nullptr) {
      EXPECT_EQ(bs()->UnloadImage(image_), EFI_SUCCESS);
    }
    image_ = nullptr;
    browser_.reset();
    StopPlatform();
  }

  using Session = BrowserSession;
  // The front page, driven by the script until its last line.
  Session RunSetup(const std::string& script) { return RunBrowserScript(platform(), *browser_, script); }

  std::vector<UINT8> StoredData() {
    std::vector<UINT8> data(128);
    UINTN size = data.size();
    static const EFI_GUID guid = {0x3e1f6c52, 0x8b0d, 0x4a7e, {0x9c, 0x21, 0x5d, 0x6b, 0x7a, 0x8f, 0x9e, 0x10}};
    if (EFI_ERROR(rt()->GetVariable(const_cast<CHAR16*>(u"FormTestData"), &guid, nullptr, &size, data.data())))
      return {};
    return data;
  }

  hosted::FormBrowser& browser() { return *browser_; }

 private:
  std::unique_ptr<hosted::FormBrowser> browser_;
  EFI_HANDLE image_ = nullptr;
};

}  // namespace testing_support
