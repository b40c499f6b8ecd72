// The hosted platform one fuzz input runs on: a fresh platform per input,
// with the support library's globals pointed at it, checked when the input
// is done. Anything the input left allocated, installed, opened or created
// is a finding just as a crash is: the program aborts with the account.
#pragma once
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "lib/driver/LibGlobals.h"
#include "platform/Platform.h"
#include "platform/net/NetworkPort.h"

namespace fuzz_support {

class FuzzPlatform {
 public:
  explicit FuzzPlatform(hosted::PlatformOptions options = {}) : platform_(std::move(options)) {
    baseline_ = platform_.TakeAccount();
    LibSystemTable = platform_.SystemTable();
    LibBootServices = platform_.BootServices();
    LibRuntimeServices = platform_.RuntimeServices();
  }
  ~FuzzPlatform() {
    ports_.clear();
    if (image_ != nullptr) (void)platform_.BootServices()->UninstallProtocolInterface(image_, &kImageTag, &imageTag_);
    LibRuntimeServices = nullptr;
    LibBootServices = nullptr;
    LibSystemTable = nullptr;
    LibImageHandle = nullptr;
    hosted::PlatformAccount now = platform_.TakeAccount();
    if (!(now == baseline_)) {
      std::fprintf(stderr, "the input left something held: %s\nat start: %s\n", hosted::Describe(now).c_str(),
                   hosted::Describe(baseline_).c_str());
      std::abort();
    }
  }
  FuzzPlatform(const FuzzPlatform&) = delete;
  FuzzPlatform& operator=(const FuzzPlatform&) = delete;

  hosted::Platform& platform() { return platform_; }
  EFI_BOOT_SERVICES* bs() { return platform_.BootServices(); }

  // A port that lives until the input is done (and goes before the check).
  hosted::NetworkPort& MakePort(hosted::NetworkPortOptions options = {}) {
    ports_.push_back(std::make_unique<hosted::NetworkPort>(platform_, options));
    if (ports_.back()->Status() != EFI_SUCCESS) Fail("a port could not be made");
    return *ports_.back();
  }

  // A handle that stands for the driver's image (the agent of its protocol
  // opens), also in LibImageHandle.
  EFI_HANDLE ImageHandle() {
    if (image_ == nullptr &&
        platform_.BootServices()->InstallProtocolInterface(&image_, &kImageTag, EFI_NATIVE_INTERFACE, &imageTag_) !=
            EFI_SUCCESS)
      Fail("no image handle");
    LibImageHandle = image_;
    return image_;
  }

  // Setting up the input's world failed: a fault of the program, not a
  // finding, but it must not pass unnoticed either.
  [[noreturn]] static void Fail(const char* what) {
    std::fprintf(stderr, "fuzz set-up failed: %s\n", what);
    std::abort();
  }

 private:
  static constexpr EFI_GUID kImageTag = {
      0x3c0f6a91, 0x5d27, 0x4b8e, {0xa4, 0x19, 0x72, 0xe0, 0x5b, 0xc3, 0x8d, 0x16}};

  hosted::Platform platform_;
  hosted::PlatformAccount baseline_;
  EFI_HANDLE image_ = nullptr;
  int imageTag_ = 0;
  std::vector<std::unique_ptr<hosted::NetworkPort>> ports_;
};

// Consumes the input from the front: small choices first, the rest as bytes.
class InputReader {
 public:
  InputReader(const UINT8* data, size_t size) : data_(data), size_(size) {}
  UINT8 Byte() { return size_ == 0 ? 0 : (--size_, *data_++); }
  UINT16 Word() { return UINT16(Byte() | Byte() << 8); }
  // The rest of the input.
  std::vector<UINT8> Rest() {
    std::vector<UINT8> rest(data_, data_ + size_);
    data_ += size_;
    size_ = 0;
    return rest;
  }
  size_t Left() const { return size_; }

 private:
  const UINT8* data_;
  size_t size_;
};

}  // namespace fuzz_support
