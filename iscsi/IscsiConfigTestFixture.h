// Shared by the configuration store and initiator-name tests: hosted ports,
// the variable store seen from the host, a store file that outlives a
// platform restart, and the library globals pointed at the platform as the
// image's constructors leave them.
#pragma once
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "iscsi/IscsiConfigRecords.h"
#include "lib/driver/LibGlobals.h"
#include "testing/NetworkPortFixture.h"
#include "platform/core/Pool.h"
#include "platform/core/Variables.h"

namespace iscsi_config_test {

using Bytes = std::vector<UINT8>;

class IscsiConfigTest : public testing_support::NetworkPortTest {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/iscsi-config-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    storeDir_ = pattern;
    StartPlatform(Options());
    PointLibraryAtPlatform();
  }
  void TearDown() override {
    LibRuntimeServices = nullptr;
    LibBootServices = nullptr;
    LibSystemTable = nullptr;
    NetworkPortTest::TearDown();
    if (!storeDir_.empty()) std::filesystem::remove_all(storeDir_);
  }

  // A reset: the ports go with the platform, the non-volatile variables
  // stay in the store file.
  void Restart() {
    DestroyPorts();
    StopPlatform();
    StartPlatform(Options());
    PointLibraryAtPlatform();
  }

  hosted::VariableStore& Store() { return platform().variables(); }
  hosted::Pool& PoolOfPlatform() { return platform().pool(); }

  void Seed(const std::u16string& name, const EFI_GUID& vendor, const Bytes& bytes) {
    ASSERT_EQ(Store().Seed(name, vendor, ISCSI_CONFIG_VARIABLE_ATTRIBUTES, bytes), EFI_SUCCESS);
  }
  std::optional<Bytes> Stored(const std::u16string& name, const EFI_GUID& vendor) {
    auto v = Store().Find(name, vendor);
    if (!v) return std::nullopt;
    return Bytes(v->data.begin(), v->data.end());
  }
  bool Exists(const std::u16string& name, const EFI_GUID& vendor) { return Store().Find(name, vendor).has_value(); }

 private:
  hosted::PlatformOptions Options() const {
    hosted::PlatformOptions options;
    options.variableStoreFile = storeDir_ + "/variables.bin";
    return options;
  }
  void PointLibraryAtPlatform() {
    LibSystemTable = st();
    LibBootServices = bs();
    LibRuntimeServices = rt();
  }

  std::string storeDir_;
};

template <typename Record>
Bytes RecordBytes(const Record& record) {
  const auto* p = reinterpret_cast<const UINT8*>(&record);
  return Bytes(p, p + sizeof record);
}

}  // namespace iscsi_config_test
