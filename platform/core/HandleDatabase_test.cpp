/*
 * Drives the handle database mainly through the boot-services table and uses direct access to
 * count what is left or to drop an agent's opens. A handle comes from installing on a null handle,
 * with the address of a fixture integer or of device path bytes as the interface, and each test
 * takes off again what it put on. Fake drivers share one log, so a test can check which drivers
 * were stopped or started, and in what order, next to the returned status. The cases move from
 * plain installs and lookups through device paths and all-or-nothing calls to interfaces that are
 * taken away while in use.
 */
#include "platform/core/HandleDatabase.h"

#include <cstring>

#include "platform/core/DriverModelFakes_test.h"
#include "platform/core/Pool.h"
#include "testing/PlatformFixture.h"

namespace {

using driver_model_fakes::FakeDriver;
using driver_model_fakes::kBusProtocol;
using driver_model_fakes::kChildProtocol;

constexpr EFI_GUID kOther = {0x1d2e3f40, 0x5a6b, 0x4c7d, {0x8e, 0x9f, 0xa0, 0xb1, 0xc2, 0xd3, 0xe4, 0xf5}};

class HandleDatabaseTest : public testing_support::PlatformTest {
 protected:
  // The null start value is what makes the install create a handle. The check is an EXPECT because
  // a gtest ASSERT cannot be used in a function that returns a value; after a failure the caller
  // may get null.
  EFI_HANDLE NewHandle(const EFI_GUID& guid, VOID* interface) {
    EFI_HANDLE h = nullptr;
    EXPECT_EQ(bs()->InstallProtocolInterface(&h, &guid, EFI_NATIVE_INTERFACE, interface), EFI_SUCCESS);
    return h;
  }
  hosted::HandleDatabase& db() { return platform().handles(); }
  // Only the addresses matter: they serve as interface pointers, and an uninstall must name the
  // very address that was installed.
  int a_ = 1, b_ = 2, c_ = 3;
  std::vector<std::string> log_;
};

TEST_F(HandleDatabaseTest, InstallCreatesAHandleAndUninstallingTheLastProtocolRemovesIt) {
  EFI_HANDLE h = NewHandle(kBusProtocol, &a_);
  ASSERT_NE(h, nullptr);
  EXPECT_TRUE(db().IsHandle(h));
  EXPECT_EQ(bs()->InstallProtocolInterface(&h, &kOther, EFI_NATIVE_INTERFACE, &b_), EFI_SUCCESS);
  // The second install received a live handle and added to it, so there is still one handle, now
  // with two protocols.
  EXPECT_EQ(db().HandleCount(), 1u);
  EXPECT_EQ(db().ProtocolCount(), 2u);

  // Already there, unknown interface type, or no handle to write back.
  EXPECT_EQ(bs()->InstallProtocolInterface(&h, &kBusProtocol, EFI_NATIVE_INTERFACE, &c_), EFI_INVALID_PARAMETER);
  EFI_HANDLE fresh = nullptr;
  // The type is refused without creating a handle, which is why fresh must still be null
  // afterwards.
  EXPECT_EQ(bs()->InstallProtocolInterface(&fresh, &kBusProtocol, static_cast<EFI_INTERFACE_TYPE>(1), &c_),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(fresh, nullptr);
  EXPECT_EQ(bs()->InstallProtocolInterface(nullptr, &kBusProtocol, EFI_NATIVE_INTERFACE, &c_), EFI_INVALID_PARAMETER);

  EXPECT_EQ(bs()->UninstallProtocolInterface(h, &kBusProtocol, &b_), EFI_NOT_FOUND);  // wrong interface
  EXPECT_EQ(bs()->UninstallProtocolInterface(h, &kBusProtocol, &a_), EFI_SUCCESS);
  // The handle is still alive through kOther, so the missing protocol gives EFI_NOT_FOUND. Once
  // the next line removes that last protocol, the handle itself is refused with
  // EFI_INVALID_PARAMETER.
  EXPECT_EQ(bs()->UninstallProtocolInterface(h, &kBusProtocol, &a_), EFI_NOT_FOUND);
  EXPECT_EQ(bs()->UninstallProtocolInterface(h, &kOther, &b_), EFI_SUCCESS);
  EXPECT_FALSE(db().IsHandle(h));

  // A handle that is gone is refused everywhere, even by a new install.
  VOID* i = nullptr;
  EXPECT_EQ(bs()->HandleProtocol(h, &kOther, &i), EFI_INVALID_PARAMETER);
  // Since h is stale but not null, the install does not take it as a request for a new handle.
  EXPECT_EQ(bs()->InstallProtocolInterface(&h, &kOther, EFI_NATIVE_INTERFACE, &b_), EFI_INVALID_PARAMETER);
  int notAHandle = 0;
  EXPECT_EQ(bs()->UninstallProtocolInterface(&notAHandle, &kOther, &b_), EFI_INVALID_PARAMETER);
}

TEST_F(HandleDatabaseTest, HandleProtocolAndLocateProtocolAnswerInInstallOrder) {
  EFI_HANDLE first = NewHandle(kBusProtocol, &a_);
  EFI_HANDLE second = NewHandle(kBusProtocol, &b_);
  VOID* i = nullptr;
  EXPECT_EQ(bs()->HandleProtocol(second, &kBusProtocol, &i), EFI_SUCCESS);
  EXPECT_EQ(i, &b_);
  // The pointer still holds &b_ from the call before, so the null checked next shows that a failed
  // lookup clears the output.
  EXPECT_EQ(bs()->HandleProtocol(second, &kOther, &i), EFI_UNSUPPORTED);
  EXPECT_EQ(i, nullptr);
  EXPECT_EQ(bs()->LocateProtocol(&kBusProtocol, nullptr, &i), EFI_SUCCESS);
  EXPECT_EQ(i, &a_);
  EXPECT_EQ(bs()->LocateProtocol(&kOther, nullptr, &i), EFI_NOT_FOUND);
  // With the earliest provider gone, LocateProtocol moves on to the next one in install order,
  // which is &b_.
  EXPECT_EQ(bs()->UninstallProtocolInterface(first, &kBusProtocol, &a_), EFI_SUCCESS);
  EXPECT_EQ(bs()->LocateProtocol(&kBusProtocol, nullptr, &i), EFI_SUCCESS);
  EXPECT_EQ(i, &b_);
  EXPECT_EQ(bs()->UninstallProtocolInterface(second, &kBusProtocol, &b_), EFI_SUCCESS);
}

TEST_F(HandleDatabaseTest, LocateHandleAsksForTheSizeFirstAndFillsAnExactBuffer) {
  EFI_HANDLE h1 = NewHandle(kBusProtocol, &a_);
  EFI_HANDLE h2 = NewHandle(kOther, &b_);
  EFI_HANDLE h3 = NewHandle(kBusProtocol, &c_);

  // The size is counted in bytes and goes both ways: the caller passes the room it has and gets
  // back the room needed. Zero with a null buffer is the plain size query.
  UINTN size = 0;
  EXPECT_EQ(bs()->LocateHandle(ByProtocol, &kBusProtocol, nullptr, &size, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 2 * sizeof(EFI_HANDLE));
  EFI_HANDLE list[3] = {};
  size = sizeof(EFI_HANDLE);  // one short
  EXPECT_EQ(bs()->LocateHandle(ByProtocol, &kBusProtocol, nullptr, &size, list), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 2 * sizeof(EFI_HANDLE));
  EXPECT_EQ(list[0], nullptr);
  // The failed call left the needed size of two handles in size, so this call passes exactly
  // enough although list has room for three. The null entry checked just before shows that a short
  // buffer is not filled in part.
  EXPECT_EQ(bs()->LocateHandle(ByProtocol, &kBusProtocol, nullptr, &size, list), EFI_SUCCESS);
  EXPECT_EQ(list[0], h1);
  EXPECT_EQ(list[1], h3);

  size = sizeof list;
  EXPECT_EQ(bs()->LocateHandle(AllHandles, nullptr, nullptr, &size, list), EFI_SUCCESS);
  EXPECT_EQ(size, 3 * sizeof(EFI_HANDLE));
  EXPECT_EQ(list[1], h2);

  constexpr EFI_GUID kNobody = {9, 9, 9, {9, 9, 9, 9, 9, 9, 9, 9}};
  size = sizeof list;
  EXPECT_EQ(bs()->LocateHandle(ByProtocol, &kNobody, nullptr, &size, list), EFI_NOT_FOUND);
  // A search by protocol needs a GUID, whereas the AllHandles search above accepted null for it.
  EXPECT_EQ(bs()->LocateHandle(ByProtocol, nullptr, nullptr, &size, list), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs()->LocateHandle(AllHandles, nullptr, nullptr, nullptr, list), EFI_INVALID_PARAMETER);

  UINTN count = 0;
  EFI_HANDLE* buffer = nullptr;
  ASSERT_EQ(bs()->LocateHandleBuffer(ByProtocol, &kBusProtocol, nullptr, &count, &buffer), EFI_SUCCESS);
  ASSERT_EQ(count, 2u);
  EXPECT_EQ(buffer[1], h3);
  // The buffer is a pool block that now belongs to the caller, who has to release it with
  // FreePool.
  EXPECT_TRUE(platform().pool().IsLiveBlock(buffer));
  EXPECT_EQ(bs()->FreePool(buffer), EFI_SUCCESS);
  // Both outputs still carry the values of the previous call, and buffer points to freed memory. A
  // search without a match has to reset them so that a caller cannot free or read the old block.
  EXPECT_EQ(bs()->LocateHandleBuffer(ByProtocol, &kNobody, nullptr, &count, &buffer), EFI_NOT_FOUND);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(buffer, nullptr);
  // The search would find three handles, but the pool allocation it needs for its answer fails.
  platform().pool().FailAllocation(1);
  EXPECT_EQ(bs()->LocateHandleBuffer(AllHandles, nullptr, nullptr, &count, &buffer), EFI_OUT_OF_RESOURCES);

  for (auto [h, g, i] : {std::tuple{h1, &kBusProtocol, &a_}, {h2, &kOther, &b_}, {h3, &kBusProtocol, &c_}})
    EXPECT_EQ(bs()->UninstallProtocolInterface(h, g, i), EFI_SUCCESS);
}

TEST_F(HandleDatabaseTest, ProtocolsPerHandleListsGuidsThatOutliveTheProtocol) {
  EFI_HANDLE h = NewHandle(kOther, &a_);
  ASSERT_EQ(bs()->InstallProtocolInterface(&h, &kBusProtocol, EFI_NATIVE_INTERFACE, &b_), EFI_SUCCESS);
  EFI_GUID** guids = nullptr;
  UINTN count = 0;
  ASSERT_EQ(bs()->ProtocolsPerHandle(h, &guids, &count), EFI_SUCCESS);
  ASSERT_EQ(count, 2u);
  EXPECT_EQ(*guids[0], kOther);
  EXPECT_EQ(*guids[1], kBusProtocol);
  // The returned array is the caller's pool block, but its entries point to GUIDs kept by the
  // database. Those stay in place when a protocol is uninstalled, so guids[0] can still be read
  // and only the array is freed.
  EXPECT_EQ(bs()->UninstallProtocolInterface(h, &kOther, &a_), EFI_SUCCESS);
  EXPECT_EQ(*guids[0], kOther);
  EXPECT_EQ(bs()->FreePool(guids), EFI_SUCCESS);
  EXPECT_EQ(bs()->UninstallProtocolInterface(h, &kBusProtocol, &b_), EFI_SUCCESS);
  EXPECT_EQ(bs()->ProtocolsPerHandle(h, &guids, &count), EFI_INVALID_PARAMETER);
}

// --- device paths ------------------------------------------------------------

std::vector<UINT8> Path(std::initializer_list<std::pair<UINT8, UINT8>> nodes) {
  // Each node is type, subtype, a two-byte little-endian length of 6 and two payload bytes.
  // Path({{1, 1}}) is therefore 1, 1, 6, 0, 1, 1 followed by the four-byte end node, 10 bytes in
  // all. Equal type pairs give equal bytes, so paths built separately can match; an empty list
  // gives just the end node.
  std::vector<UINT8> bytes;
  for (auto [type, sub] : nodes) {
    bytes.insert(bytes.end(), {type, sub, 6, 0, sub, type});  // a six-byte node with a distinct payload
  }
  bytes.insert(bytes.end(), {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0});
  return bytes;
}

TEST_F(HandleDatabaseTest, LocateDevicePathFindsTheLongestPrefixAndAdvancesThePath) {
  // The database is given pointers into these vectors, so they must stay alive and unchanged until
  // both handles are uninstalled. The constants equal the numbers in the table below: {1, 1} for
  // the first node and {3, 0x0B} for the second.
  std::vector<UINT8> pci = Path({{HARDWARE_DEVICE_PATH, HW_PCI_DP}});
  std::vector<UINT8> mac = Path({{HARDWARE_DEVICE_PATH, HW_PCI_DP}, {MESSAGING_DEVICE_PATH, MSG_MAC_ADDR_DP}});
  EFI_HANDLE pciHandle = NewHandle(EFI_DEVICE_PATH_PROTOCOL_GUID, pci.data());
  EFI_HANDLE macHandle = NewHandle(EFI_DEVICE_PATH_PROTOCOL_GUID, mac.data());
  // Only the shorter path's handle gets the bus protocol. A search restricted to that protocol
  // must therefore settle for it, even where the longer path matches better.
  ASSERT_EQ(bs()->InstallProtocolInterface(&pciHandle, &kBusProtocol, EFI_NATIVE_INTERFACE, &a_), EFI_SUCCESS);

  struct Row {
    const char* name;
    std::vector<UINT8> query;
    const EFI_GUID* protocol;
    EFI_STATUS status;
    EFI_HANDLE device;
    // Counts the bytes by which the path pointer moves: 12 for two matched six-byte nodes, 6 for
    // one. After a failure the pointer stays where it was.
    std::size_t consumed;
  };
  const Row rows[] = {
      {"deeper than the longest", Path({{1, 1}, {3, 0x0B}, {3, 0x0C}}), &EFI_DEVICE_PATH_PROTOCOL_GUID, EFI_SUCCESS,
       macHandle, 12},
      {"exact match", Path({{1, 1}, {3, 0x0B}}), &EFI_DEVICE_PATH_PROTOCOL_GUID, EFI_SUCCESS, macHandle, 12},
      {"shares only the first node", Path({{1, 1}, {1, 2}}), &EFI_DEVICE_PATH_PROTOCOL_GUID, EFI_SUCCESS, pciHandle, 6},
      {"restricted to a protocol", Path({{1, 1}, {3, 0x0B}}), &kBusProtocol, EFI_SUCCESS, pciHandle, 6},
      {"no common prefix", Path({{1, 2}}), &EFI_DEVICE_PATH_PROTOCOL_GUID, EFI_NOT_FOUND, nullptr, 0},
      {"shorter than every handle", Path({}), &EFI_DEVICE_PATH_PROTOCOL_GUID, EFI_NOT_FOUND, nullptr, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The cast is needed because the service takes a pointer to a non-const path. It moves path
    // along the bytes, so start is kept to measure the distance.
    auto* start = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(const_cast<UINT8*>(row.query.data()));
    EFI_DEVICE_PATH_PROTOCOL* path = start;
    EFI_HANDLE device = nullptr;
    EXPECT_EQ(bs()->LocateDevicePath(row.protocol, &path, &device), row.status);
    EXPECT_EQ(device, row.device);
    EXPECT_EQ(reinterpret_cast<UINT8*>(path) - reinterpret_cast<UINT8*>(start),
              static_cast<std::ptrdiff_t>(row.consumed));
  }
  EFI_DEVICE_PATH_PROTOCOL* none = nullptr;
  EFI_HANDLE device = nullptr;
  EXPECT_EQ(bs()->LocateDevicePath(&EFI_DEVICE_PATH_PROTOCOL_GUID, &none, &device), EFI_INVALID_PARAMETER);

  EXPECT_EQ(bs()->UninstallMultipleProtocolInterfaces(pciHandle, &kBusProtocol, &a_, &EFI_DEVICE_PATH_PROTOCOL_GUID,
                                                      pci.data(), nullptr),
            EFI_SUCCESS);
  EXPECT_EQ(bs()->UninstallProtocolInterface(macHandle, &EFI_DEVICE_PATH_PROTOCOL_GUID, mac.data()), EFI_SUCCESS);
}

// --- several at once -----------------------------------------------------------

TEST_F(HandleDatabaseTest, InstallMultipleIsAllOrNothing) {
  EFI_HANDLE h = nullptr;
  ASSERT_EQ(bs()->InstallMultipleProtocolInterfaces(&h, &kBusProtocol, &a_, &kOther, &b_, nullptr), EFI_SUCCESS);
  ASSERT_NE(h, nullptr);

  // The second pair repeats a protocol: the first is taken back and the
  // caller's null handle stays null.
  EFI_HANDLE again = nullptr;
  EXPECT_EQ(bs()->InstallMultipleProtocolInterfaces(&again, &kChildProtocol, &c_, &kChildProtocol, &c_, nullptr),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(again, nullptr);
  // Here the handle existed before the call. The child protocol goes on, the bus protocol is
  // refused as already present, and the rollback removes just the child protocol, so h keeps its
  // two original interfaces.
  EXPECT_EQ(bs()->InstallMultipleProtocolInterfaces(&h, &kChildProtocol, &c_, &kBusProtocol, &c_, nullptr),
            EFI_INVALID_PARAMETER);
  VOID* i = nullptr;
  EXPECT_EQ(bs()->HandleProtocol(h, &kChildProtocol, &i), EFI_UNSUPPORTED);
  EXPECT_EQ(db().HandleCount(), 1u);
  EXPECT_EQ(db().ProtocolCount(), 2u);

  // A device path that some handle already has is a device already there.
  std::vector<UINT8> path = Path({{1, 1}});
  // A copy with equal bytes at another address shows that device paths are compared by content and
  // not by pointer.
  std::vector<UINT8> same = path;
  EFI_HANDLE withPath = nullptr;
  ASSERT_EQ(bs()->InstallMultipleProtocolInterfaces(&withPath, &EFI_DEVICE_PATH_PROTOCOL_GUID, path.data(), nullptr),
            EFI_SUCCESS);
  EFI_HANDLE twin = nullptr;
  // InstallMultiple checks the device paths of all pairs before it installs anything. That is why
  // kOther, although listed first, never gets on and twin stays null.
  EXPECT_EQ(bs()->InstallMultipleProtocolInterfaces(&twin, &kOther, &c_, &EFI_DEVICE_PATH_PROTOCOL_GUID, same.data(),
                                                    nullptr),
            EFI_ALREADY_STARTED);
  EXPECT_EQ(twin, nullptr);
  // The path already installed is a prefix of this one. LocateDevicePath finds it but stops at the
  // {3, 0x0B} node and not at an end node, so this counts as a different device.
  std::vector<UINT8> longer = Path({{1, 1}, {3, 0x0B}});
  ASSERT_EQ(bs()->InstallMultipleProtocolInterfaces(&twin, &EFI_DEVICE_PATH_PROTOCOL_GUID, longer.data(), nullptr),
            EFI_SUCCESS);

  EXPECT_EQ(bs()->UninstallMultipleProtocolInterfaces(h, &kBusProtocol, &a_, &kOther, &b_, nullptr), EFI_SUCCESS);
  EXPECT_EQ(bs()->UninstallMultipleProtocolInterfaces(withPath, &EFI_DEVICE_PATH_PROTOCOL_GUID, path.data(), nullptr),
            EFI_SUCCESS);
  EXPECT_EQ(bs()->UninstallMultipleProtocolInterfaces(twin, &EFI_DEVICE_PATH_PROTOCOL_GUID, longer.data(), nullptr),
            EFI_SUCCESS);
}

TEST_F(HandleDatabaseTest, UninstallMultipleRemovesNothingWhenOneInterfaceIsNotThere) {
  EFI_HANDLE h = nullptr;
  ASSERT_EQ(bs()->InstallMultipleProtocolInterfaces(&h, &kBusProtocol, &a_, &kOther, &b_, nullptr), EFI_SUCCESS);
  FakeDriver driver(bs(), "drv", &log_);
  driver.Install();
  ASSERT_EQ(bs()->ConnectController(h, nullptr, nullptr, FALSE), EFI_SUCCESS);
  log_.clear();

  // The second pair names the wrong interface: the driver is not even asked.
  EXPECT_EQ(bs()->UninstallMultipleProtocolInterfaces(h, &kBusProtocol, &a_, &kOther, &c_, nullptr),
            EFI_INVALID_PARAMETER);
  EXPECT_TRUE(log_.empty());
  // Two protocols on h and the driver's own binding make three.
  EXPECT_EQ(db().ProtocolCount(), 3u);
  EXPECT_TRUE(driver.Manages(h));

  EXPECT_EQ(bs()->DisconnectController(h, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ(bs()->UninstallMultipleProtocolInterfaces(h, &kBusProtocol, &a_, &kOther, &b_, nullptr), EFI_SUCCESS);
  EXPECT_FALSE(db().IsHandle(h));
  driver.Uninstall();
}

TEST_F(HandleDatabaseTest, UninstallMultipleRefusedByADriverPutsEverythingBack) {
  EFI_HANDLE h = nullptr;
  ASSERT_EQ(bs()->InstallMultipleProtocolInterfaces(&h, &kOther, &b_, &kBusProtocol, &a_, nullptr), EFI_SUCCESS);
  FakeDriver willing(bs(), "willing", &log_, 0x20), stubborn(bs(), "stubborn", &log_, 0x10);
  // Each driver consumes a different interface, so both can manage the same handle, and taking off
  // one interface concerns one driver.
  willing.consumes = kOther;
  willing.Install();
  stubborn.Install();
  ASSERT_EQ(bs()->ConnectController(h, nullptr, nullptr, FALSE), EFI_SUCCESS);
  ASSERT_TRUE(willing.Manages(h) && stubborn.Manages(h));
  // Set only now, after both drivers have started, so that the refusal comes in the middle of the
  // uninstall.
  stubborn.refuseStop = true;
  log_.clear();

  // The first interface comes off (its driver stops), the second is refused:
  // the first goes back on and its driver gets the controller again.
  EXPECT_EQ(bs()->UninstallMultipleProtocolInterfaces(h, &kOther, &b_, &kBusProtocol, &a_, nullptr),
            EFI_INVALID_PARAMETER);
  // The log records that Stop was called, even when the driver refuses. The stubborn driver has no
  // Start entry because it never let go of the controller, while the willing one is started by the
  // reconnect after its interface is back.
  EXPECT_EQ(log_, (std::vector<std::string>{"willing.Stop(0)", "stubborn.Stop(0)", "willing.Start(ok)"}));
  ASSERT_TRUE(db().IsHandle(h));
  VOID* i = nullptr;
  EXPECT_EQ(bs()->HandleProtocol(h, &kOther, &i), EFI_SUCCESS);
  EXPECT_EQ(i, &b_);
  EFI_GUID** guids = nullptr;
  UINTN count = 0;
  // UninstallMultiple saves the serial of an interface before removing it and hands it to Attach
  // when putting it back. A fresh install would get a later serial and be listed after
  // kBusProtocol.
  ASSERT_EQ(bs()->ProtocolsPerHandle(h, &guids, &count), EFI_SUCCESS);
  ASSERT_EQ(count, 2u);
  EXPECT_EQ(*guids[0], kOther);  // back in its old place
  EXPECT_EQ(bs()->FreePool(guids), EFI_SUCCESS);
  EXPECT_TRUE(willing.Manages(h));
  EXPECT_TRUE(stubborn.Manages(h));

  stubborn.refuseStop = false;
  EXPECT_EQ(bs()->UninstallMultipleProtocolInterfaces(h, &kOther, &b_, &kBusProtocol, &a_, nullptr), EFI_SUCCESS);
  EXPECT_FALSE(willing.Manages(h) || stubborn.Manages(h));
  EXPECT_FALSE(db().IsHandle(h));
  willing.Uninstall();
  stubborn.Uninstall();
}

// --- uninstall and reinstall against users -------------------------------------

TEST_F(HandleDatabaseTest, UninstallStopsTheDriverAndDropsPlainOpens) {
  EFI_HANDLE h = NewHandle(kBusProtocol, &a_);
  FakeDriver driver(bs(), "drv", &log_);
  driver.Install();
  ASSERT_EQ(bs()->ConnectController(h, nullptr, nullptr, FALSE), EFI_SUCCESS);
  VOID* i = nullptr;
  ASSERT_EQ(bs()->OpenProtocol(h, &kBusProtocol, &i, driver.handle(), nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL),
            EFI_SUCCESS);
  // Together with the driver's own BY_DRIVER open this makes three records, the number expected
  // after the refused uninstall. A refusal must not cost the plain opens either.
  ASSERT_EQ(bs()->OpenProtocol(h, &kBusProtocol, &i, driver.handle(), h, EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL),
            EFI_SUCCESS);

  // Refused: the interface, the driver and the GET open all stay.
  driver.refuseStop = true;
  EXPECT_EQ(bs()->UninstallProtocolInterface(h, &kBusProtocol, &a_), EFI_ACCESS_DENIED);
  EXPECT_TRUE(driver.Manages(h));
  EXPECT_EQ(db().OpenCount(), 3u);

  driver.refuseStop = false;
  log_.clear();
  EXPECT_EQ(bs()->UninstallProtocolInterface(h, &kBusProtocol, &a_), EFI_SUCCESS);
  // One Stop is all the log shows: the GET and BY_HANDLE opens are dropped without asking their
  // agent, and only the BY_DRIVER open needs its driver to let go.
  EXPECT_EQ(log_, (std::vector<std::string>{"drv.Stop(0)"}));
  EXPECT_FALSE(db().IsHandle(h));
  EXPECT_EQ(db().OpenCount(), 0u);
  driver.Uninstall();
}

TEST_F(HandleDatabaseTest, UninstallIsRefusedWhileAChildOpenRemains) {
  EFI_HANDLE parent = NewHandle(kBusProtocol, &a_);
  EFI_HANDLE child = NewHandle(kChildProtocol, &b_);
  EFI_HANDLE agent = NewHandle(kOther, &c_);  // not a driver: nothing can ask it to let go
  VOID* i = nullptr;
  ASSERT_EQ(bs()->OpenProtocol(parent, &kBusProtocol, &i, agent, child, EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER),
            EFI_SUCCESS);
  EXPECT_EQ(bs()->UninstallProtocolInterface(parent, &kBusProtocol, &a_), EFI_ACCESS_DENIED);
  // A child open is not dropped like a plain one; the uninstall succeeds only after it is closed
  // with the same agent and child.
  EXPECT_EQ(bs()->CloseProtocol(parent, &kBusProtocol, agent, child), EFI_SUCCESS);
  EXPECT_EQ(bs()->UninstallProtocolInterface(parent, &kBusProtocol, &a_), EFI_SUCCESS);
  EXPECT_EQ(bs()->UninstallProtocolInterface(child, &kChildProtocol, &b_), EFI_SUCCESS);
  EXPECT_EQ(bs()->UninstallProtocolInterface(agent, &kOther, &c_), EFI_SUCCESS);
}

TEST_F(HandleDatabaseTest, ReinstallStopsTheDriverAndStartsItOnTheNewInterface) {
  EFI_HANDLE h = NewHandle(kBusProtocol, &a_);
  FakeDriver driver(bs(), "drv", &log_);
  driver.Install();
  ASSERT_EQ(bs()->ConnectController(h, nullptr, nullptr, FALSE), EFI_SUCCESS);
  EXPECT_EQ(driver.interfaceSeen, &a_);

  // The old interface must be the one installed. &c_ is not, so nothing is replaced.
  EXPECT_EQ(bs()->ReinstallProtocolInterface(h, &kBusProtocol, &c_, &b_), EFI_NOT_FOUND);
  log_.clear();
  EXPECT_EQ(bs()->ReinstallProtocolInterface(h, &kBusProtocol, &a_, &b_), EFI_SUCCESS);
  // The driver is stopped while the old interface is in place and started after the swap, so it
  // never holds a pointer that has been replaced.
  EXPECT_EQ(log_, (std::vector<std::string>{"drv.Stop(0)", "drv.Start(ok)"}));
  EXPECT_EQ(driver.interfaceSeen, &b_);

  // When the driver will not stop, the old interface has to stay, which the lookup confirms by
  // returning &b_.
  driver.refuseStop = true;
  EXPECT_EQ(bs()->ReinstallProtocolInterface(h, &kBusProtocol, &b_, &c_), EFI_ACCESS_DENIED);
  VOID* i = nullptr;
  EXPECT_EQ(bs()->HandleProtocol(h, &kBusProtocol, &i), EFI_SUCCESS);
  EXPECT_EQ(i, &b_);

  driver.refuseStop = false;
  EXPECT_EQ(bs()->UninstallProtocolInterface(h, &kBusProtocol, &b_), EFI_SUCCESS);
  driver.Uninstall();
}

TEST_F(HandleDatabaseTest, TakingAnInterfaceAwayStopsOnlyTheBindingThatHoldsIt) {
  EFI_HANDLE h = nullptr;
  ASSERT_EQ(bs()->InstallMultipleProtocolInterfaces(&h, &kBusProtocol, &a_, &kOther, &b_, nullptr), EFI_SUCCESS);
  FakeDriver first(bs(), "first", &log_, 0x20), second(bs(), "second", &log_, 0x10);
  first.Install();
  second.consumes = kOther;
  second.Install();
  // The handle of the first driver now names both its own binding and the image of the second. If
  // the database took the agent of an open for an image, it would stop both drivers; it has to
  // stop only the binding found on that handle.
  second.binding.ImageHandle = first.handle();  // one image with two bindings
  EFI_HANDLE app = NewHandle(kChildProtocol, &c_);

  // Neither an exclusive open nor an uninstall of the first binding's
  // interface may cost the other binding its controller.
  struct Row {
    const char* name;
    bool uninstall;
  };
  // The exclusive open runs first because the uninstall takes the bus interface away for good. The
  // connect at the top of each round gives the first driver its controller back.
  for (const Row& row : {Row{"exclusive open", false}, Row{"uninstall", true}}) {
    SCOPED_TRACE(row.name);
    ASSERT_EQ(bs()->ConnectController(h, nullptr, nullptr, FALSE), EFI_SUCCESS);
    ASSERT_TRUE(first.Manages(h) && second.Manages(h));
    log_.clear();
    VOID* i = nullptr;
    if (row.uninstall) {
      EXPECT_EQ(bs()->UninstallProtocolInterface(h, &kBusProtocol, &a_), EFI_SUCCESS);
    } else {
      EXPECT_EQ(bs()->OpenProtocol(h, &kBusProtocol, &i, app, h, EFI_OPEN_PROTOCOL_EXCLUSIVE), EFI_SUCCESS);
    }
    EXPECT_EQ(log_, (std::vector<std::string>{"first.Stop(0)"}));
    EXPECT_TRUE(second.Manages(h));
    if (!row.uninstall) {
      // As long as the exclusive open stands, the first driver cannot open the interface again,
      // and the next round's connect would leave it without the controller.
      EXPECT_EQ(bs()->CloseProtocol(h, &kBusProtocol, app, h), EFI_SUCCESS);
    }
  }

  EXPECT_EQ(bs()->DisconnectController(h, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ(bs()->UninstallProtocolInterface(h, &kOther, &b_), EFI_SUCCESS);
  EXPECT_EQ(bs()->UninstallProtocolInterface(app, &kChildProtocol, &c_), EFI_SUCCESS);
  second.Uninstall();
  first.Uninstall();
}

TEST_F(HandleDatabaseTest, CloseAllOpensByDropsEveryOpenOfAnAgent) {
  EFI_HANDLE h = NewHandle(kBusProtocol, &a_);
  EFI_HANDLE agent = NewHandle(kOther, &b_);
  VOID* i = nullptr;
  ASSERT_EQ(bs()->OpenProtocol(h, &kBusProtocol, &i, agent, h, EFI_OPEN_PROTOCOL_BY_DRIVER), EFI_SUCCESS);
  ASSERT_EQ(bs()->OpenProtocol(agent, &kOther, &i, agent, nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL), EFI_SUCCESS);
  // The agent of this open is h itself, so it must survive the first CloseAllOpensBy: three opens
  // go down to one.
  ASSERT_EQ(bs()->OpenProtocol(h, &kBusProtocol, &i, h, nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL), EFI_SUCCESS);
  // 0x10 is the value of EFI_OPEN_PROTOCOL_BY_DRIVER, the first open made above.
  EXPECT_NE(db().Describe().find("attributes 0x10"), std::string::npos);
  db().CloseAllOpensBy(agent);
  EXPECT_EQ(db().OpenCount(), 1u);
  db().CloseAllOpensBy(h);
  // This succeeds only because the agent's BY_DRIVER open is gone. The agent has no driver
  // binding, so the uninstall could not have asked it to let go.
  EXPECT_EQ(bs()->UninstallProtocolInterface(h, &kBusProtocol, &a_), EFI_SUCCESS);
  EXPECT_EQ(bs()->UninstallProtocolInterface(agent, &kOther, &b_), EFI_SUCCESS);
}

}  // namespace
