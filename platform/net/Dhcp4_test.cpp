// The hosted DHCP4 service without a server: the members' argument rules,
// Parse over hand-built packets, and the retransmission schedule on the
// virtual clock of a port whose segment has nobody else on it.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/core/Clock.h"
#include "platform/core/Events.h"
#include "platform/net/Dhcp4Packet.h"
#include "testing/NetworkPortFixture.h"

namespace {

using hosted::Dhcp4ServiceOptions;

// A test calls Port() first, because that fetches the binding NewChild() creates children through.
// Children are recorded as they are made, so a test may simply leave them behind.
class Dhcp4Test : public testing_support::NetworkPortTest {
 protected:
  void SetUp() override {
    testing_support::NetworkPortTest::SetUp();
    // Nobody is on the other end: no real time needs to pass for an answer.
    platform().events().SetIdleGracePeriod(std::chrono::milliseconds(1));
  }

  struct Child {
    EFI_HANDLE handle = nullptr;
    EFI_DHCP4_PROTOCOL* dhcp = nullptr;
  };

  void TearDown() override {
    // Children go before the base fixture cleans up, while the binding can still be called. The
    // status is ignored, as this is only clean-up.
    for (Child& c : children_) (void)binding_->DestroyChild(binding_, c.handle);
    children_.clear();
    testing_support::NetworkPortTest::TearDown();
  }

  hosted::NetworkPort& Port(bool media = true, hosted::HostLink link = {}) {
    // The default link is empty; a test that needs a host interface name passes its own.
    hosted::NetworkPort& port = MakePort({.mediaPresent = media, .dhcp4 = Dhcp4ServiceOptions{.link = link}});
    VOID* sb = nullptr;
    EXPECT_EQ(bs()->HandleProtocol(port.Handle(), &EFI_DHCP4_SERVICE_BINDING_PROTOCOL_GUID, &sb), EFI_SUCCESS);
    binding_ = static_cast<EFI_SERVICE_BINDING_PROTOCOL*>(sb);
    return port;
  }

  EFI_DHCP4_PROTOCOL* NewChild() {
    Child c;
    EXPECT_EQ(binding_->CreateChild(binding_, &c.handle), EFI_SUCCESS);
    VOID* iface = nullptr;
    EXPECT_EQ(bs()->HandleProtocol(c.handle, &EFI_DHCP4_PROTOCOL_GUID, &iface), EFI_SUCCESS);
    c.dhcp = static_cast<EFI_DHCP4_PROTOCOL*>(iface);
    children_.push_back(c);
    return c.dhcp;
  }

  void DestroyChild(EFI_DHCP4_PROTOCOL* dhcp) {
    for (auto it = children_.begin(); it != children_.end(); ++it) {
      if (it->dhcp != dhcp) continue;
      EXPECT_EQ(binding_->DestroyChild(binding_, it->handle), EFI_SUCCESS);
      // Dropping the entry keeps TearDown from destroying the child a second time. The erase
      // invalidates the iterator, hence the return right after it.
      children_.erase(it);
      return;
    }
  }

  EFI_SERVICE_BINDING_PROTOCOL* binding_ = nullptr;
  std::vector<Child> children_;
};

// A BOOTREPLY as an EFI_DHCP4_PACKET: header, cookie, then `options`.
std::vector<uint8_t> PacketWith(const std::vector<uint8_t>& options, uint32_t spareSize = 0) {
  // The leading 8 bytes are the packet's Size and Length fields, four bytes each; the DHCP message
  // starts after them, with its cookie at offset 236.
  std::vector<uint8_t> bytes(8 + hosted::kDhcp4FixedLength, 0);
  std::memcpy(bytes.data() + 8 + 236, hosted::kDhcp4Cookie, 4);
  bytes.insert(bytes.end(), options.begin(), options.end());
  // Length counts the message without the two leading fields, Size the whole buffer with the spare
  // bytes. One option byte and a spare of 16 give 8 + 240 + 1 = 249 bytes, so Length is 241 and
  // Size is 265. The spare room lets a test tell a parser that stops at Length from one that stops
  // at Size.
  uint32_t length = static_cast<uint32_t>(bytes.size() - 8);
  uint32_t size = static_cast<uint32_t>(bytes.size()) + spareSize;
  bytes.resize(size, 0);
  std::memcpy(bytes.data(), &size, 4);
  std::memcpy(bytes.data() + 4, &length, 4);
  return bytes;
}

TEST_F(Dhcp4Test, ParseListsOptionsInPacketOrderPointingIntoThePacket) {
  Port();
  EFI_DHCP4_PROTOCOL* dhcp = NewChild();
  // Option 53 with one byte, two pad bytes, option 6 with eight bytes, option 17 with three, then
  // the end mark. Pads and the end mark are not listed, which leaves three.
  std::vector<uint8_t> bytes = PacketWith({53, 1, 5, 0, 0, 6, 8, 1, 2, 3, 4, 5, 6, 7, 8, 17, 3, 'a', 'b', 'c', 255});
  auto* packet = reinterpret_cast<EFI_DHCP4_PACKET*>(bytes.data());
  // A count of 0 without a list asks for the number needed: the call fails with
  // EFI_BUFFER_TOO_SMALL but writes 3, which sizes the second call.
  UINT32 count = 0;
  ASSERT_EQ(dhcp->Parse(dhcp, packet, &count, nullptr), EFI_BUFFER_TOO_SMALL);
  ASSERT_EQ(count, 3u);
  EFI_DHCP4_PACKET_OPTION* list[3] = {};
  ASSERT_EQ(dhcp->Parse(dhcp, packet, &count, list), EFI_SUCCESS);
  EXPECT_EQ(list[0]->OpCode, 53);
  EXPECT_EQ(list[1]->OpCode, 6);
  EXPECT_EQ(list[1]->Length, 8);
  EXPECT_EQ(list[1]->Data[7], 8);
  EXPECT_EQ(list[2]->OpCode, 17);
  EXPECT_EQ(std::memcmp(list[2]->Data, "abc", 3), 0);
  EXPECT_EQ(reinterpret_cast<uint8_t*>(list[0]), bytes.data() + 8 + 240) << "points into the packet";
}

TEST_F(Dhcp4Test, ParseFollowsOverloadIntoTheFileAndServerNameFields) {
  Port();
  EFI_DHCP4_PROTOCOL* dhcp = NewChild();
  // Option 52 is the overload option; its value 3 says that both the file field and the server
  // name field carry options.
  std::vector<uint8_t> bytes = PacketWith({52, 1, 3, 255});
  uint8_t* message = bytes.data() + 8;
  const uint8_t inFile[] = {17, 2, 'x', 'y', 255};
  const uint8_t inName[] = {12, 1, 'h', 255};
  // The file field starts at offset 108 of the message and the server name at 44. Each holds its
  // own option list with its own end mark, and the file is read first although it lies later in
  // the packet.
  std::memcpy(message + 108, inFile, sizeof inFile);
  std::memcpy(message + 44, inName, sizeof inName);
  auto* packet = reinterpret_cast<EFI_DHCP4_PACKET*>(bytes.data());
  EFI_DHCP4_PACKET_OPTION* list[4] = {};
  // On input the count is the room in the list, on output the number found: 4 becomes 3, with the
  // overload option itself included.
  UINT32 count = 4;
  ASSERT_EQ(dhcp->Parse(dhcp, packet, &count, list), EFI_SUCCESS);
  ASSERT_EQ(count, 3u);
  EXPECT_EQ(list[0]->OpCode, 52);
  EXPECT_EQ(list[1]->OpCode, 17) << "file comes before sname";
  EXPECT_EQ(list[2]->OpCode, 12);
}

TEST_F(Dhcp4Test, ParseRefusesPacketsItCannotReadWithinTheirLength) {
  Port();
  EFI_DHCP4_PROTOCOL* dhcp = NewChild();
  struct Row {
    const char* name;
    std::vector<uint8_t> bytes;
    void (*mutate)(std::vector<uint8_t>&);
  };
  // The first two rows have 16 spare bytes, so reading on would stay inside the buffer and only
  // Length shows the fault. In the first, option 6 claims eight data bytes and only four follow.
  const Row rows[] = {
      {"option runs past Length", PacketWith({6, 8, 1, 2, 3, 4}, 16), nullptr},
      {"length byte missing", PacketWith({6}, 16), nullptr},
      {"wrong cookie", PacketWith({255}), [](std::vector<uint8_t>& b) { b[8 + 236] = 98; }},
      {"Length shorter than header and cookie", PacketWith({}),
       [](std::vector<uint8_t>& b) {
         // One byte less than the 240 that header and cookie take.
         uint32_t length = 239;
         std::memcpy(b.data() + 4, &length, 4);
       }},
      {"Size smaller than what Length claims", PacketWith({255}),
       [](std::vector<uint8_t>& b) {
         // The end mark makes Length 241, which needs a Size of 249; this one says 248.
         uint32_t size = 8 + 240;
         std::memcpy(b.data(), &size, 4);
       }},
      {"overload value out of range", PacketWith({52, 1, 4, 255}), nullptr},
      {"overloaded file field without room for its option", PacketWith({52, 1, 1, 255}),
       [](std::vector<uint8_t>& b) {
         // Offsets 126 and 127 are the last two bytes of the 128-byte file field. An option there
         // that claims five data bytes would run out of the field, though not out of the packet.
         // The zeros before it are pads, so the parser does get that far.
         b[8 + 108 + 126] = 17;
         b[8 + 108 + 127] = 5;
         std::memset(b.data() + 8 + 108, 0, 126);
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<uint8_t> bytes = row.bytes;
    if (row.mutate) row.mutate(bytes);
    // Eight entries are more than any row could fill, so a refusal cannot come from a short list.
    EFI_DHCP4_PACKET_OPTION* list[8] = {};
    UINT32 count = 8;
    EXPECT_EQ(dhcp->Parse(dhcp, reinterpret_cast<EFI_DHCP4_PACKET*>(bytes.data()), &count, list),
              EFI_INVALID_PARAMETER);
  }
  std::vector<uint8_t> good = PacketWith({255});
  UINT32 count = 0;
  EXPECT_EQ(dhcp->Parse(dhcp, nullptr, &count, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(dhcp->Parse(dhcp, reinterpret_cast<EFI_DHCP4_PACKET*>(good.data()), nullptr, nullptr),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(dhcp->Parse(dhcp, reinterpret_cast<EFI_DHCP4_PACKET*>(good.data()), &count, nullptr), EFI_SUCCESS)
      << "a packet without options needs no list";
  EXPECT_EQ(count, 0u);
}

TEST_F(Dhcp4Test, ConfigureCopiesTheCallersDataAndRefusesWhatItCannotUse) {
  Port();
  EFI_DHCP4_PROTOCOL* dhcp = NewChild();
  EFI_DHCP4_PROTOCOL* other = NewChild();
  // Laid out as an option in memory: code 55, length 4, then four data bytes. That makes
  // request[2] the option's Data[0].
  uint8_t request[6] = {55, 4, 1, 3, 6, 17};
  EFI_DHCP4_PACKET_OPTION* list[1] = {reinterpret_cast<EFI_DHCP4_PACKET_OPTION*>(request)};
  UINT32 timeouts[2] = {1, 2};

  struct Row {
    const char* name;
    UINT32 discoverTries, requestTries, optionCount;
  };
  // Each row gives a count whose pointer stays null in the zeroed configuration.
  const Row bad[] = {
      {"discover tries without time-outs", 2, 0, 0},
      {"request tries without time-outs", 0, 1, 0},
      {"options without a list", 0, 0, 1},
  };
  for (const Row& row : bad) {
    SCOPED_TRACE(row.name);
    EFI_DHCP4_CONFIG_DATA config{};
    config.DiscoverTryCount = row.discoverTries;
    config.RequestTryCount = row.requestTries;
    config.OptionCount = row.optionCount;
    EXPECT_EQ(dhcp->Configure(dhcp, &config), EFI_INVALID_PARAMETER);
  }
  // Here the list exists but its single entry is null, which must be refused as well.
  EFI_DHCP4_PACKET_OPTION* holes[1] = {nullptr};
  EFI_DHCP4_CONFIG_DATA withHole{};
  withHole.OptionCount = 1;
  withHole.OptionList = holes;
  EXPECT_EQ(dhcp->Configure(dhcp, &withHole), EFI_INVALID_PARAMETER);

  EFI_DHCP4_CONFIG_DATA config{};
  config.DiscoverTryCount = 2;
  config.DiscoverTimeout = timeouts;
  config.OptionCount = 1;
  config.OptionList = list;
  ASSERT_EQ(dhcp->Configure(dhcp, &config), EFI_SUCCESS);
  // The caller's memory is changed after Configure. Had the child kept the pointers, the mode data
  // below would show 99 and 77 in place of 1 and 1.
  request[2] = 99;
  timeouts[0] = 77;
  EFI_DHCP4_MODE_DATA mode{};
  ASSERT_EQ(dhcp->GetModeData(dhcp, &mode), EFI_SUCCESS);
  EXPECT_EQ(mode.State, Dhcp4Init);
  ASSERT_EQ(mode.ConfigData.OptionCount, 1u);
  EXPECT_EQ(mode.ConfigData.OptionList[0]->Data[0], 1) << "the option list was copied";
  EXPECT_EQ(mode.ConfigData.DiscoverTimeout[0], 1u) << "the time-outs were copied";
  EXPECT_EQ(mode.ReplyPacket, nullptr);
  EXPECT_EQ(mode.ClientMacAddress.Addr[5], 0xCC);

  EXPECT_EQ(other->Configure(other, &config), EFI_ACCESS_DENIED) << "one DHCP client per port";
  // Configure with null gives the configuration up, and only then may the other child, refused
  // just before, take the port.
  ASSERT_EQ(dhcp->Configure(dhcp, nullptr), EFI_SUCCESS);
  ASSERT_EQ(dhcp->GetModeData(dhcp, &mode), EFI_SUCCESS);
  EXPECT_EQ(mode.State, Dhcp4Stopped);
  EXPECT_EQ(other->Configure(other, &config), EFI_SUCCESS);
  EXPECT_EQ(dhcp->GetModeData(dhcp, nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(Dhcp4Test, StartAnswersNotStartedNoMediaAndUnsupportedMembers) {
  hosted::NetworkPort& port = Port();
  EFI_DHCP4_PROTOCOL* dhcp = NewChild();
  // Without a configuration, Start is refused before media matters; the port still has its cable
  // here.
  EXPECT_EQ(dhcp->Start(dhcp, nullptr), EFI_NOT_STARTED);
  EFI_DHCP4_CONFIG_DATA config{};
  ASSERT_EQ(dhcp->Configure(dhcp, &config), EFI_SUCCESS);
  port.SetMediaPresent(false);
  EXPECT_EQ(dhcp->Start(dhcp, nullptr), EFI_NO_MEDIA);
  EXPECT_EQ(dhcp->RenewRebind(dhcp, FALSE, nullptr), EFI_UNSUPPORTED);
  EXPECT_EQ(dhcp->Release(dhcp), EFI_UNSUPPORTED);
  EXPECT_EQ(dhcp->TransmitReceive(dhcp, nullptr), EFI_UNSUPPORTED);
}

TEST_F(Dhcp4Test, AHostInterfaceThatIsNotThereIsADeviceError) {
  // Media is present, so Start gets past that check and fails on the interface name. The child
  // must stay in Dhcp4Init, not be left halfway into an exchange.
  Port(true, {"fwt-nosuchif0", ""});
  EFI_DHCP4_PROTOCOL* dhcp = NewChild();
  EFI_DHCP4_CONFIG_DATA config{};
  ASSERT_EQ(dhcp->Configure(dhcp, &config), EFI_SUCCESS);
  EXPECT_EQ(dhcp->Start(dhcp, nullptr), EFI_DEVICE_ERROR);
  EFI_DHCP4_MODE_DATA mode{};
  ASSERT_EQ(dhcp->GetModeData(dhcp, &mode), EFI_SUCCESS);
  EXPECT_EQ(mode.State, Dhcp4Init);
}

// Passed as CallbackContext: it records the events in order and gives the same answer to each, so
// a test picks through `answer` whether the exchange goes on. The callback is static because the
// protocol takes a plain function pointer.
struct Seen {
  std::vector<EFI_DHCP4_EVENT> events;
  EFI_STATUS answer = EFI_SUCCESS;
  static EFI_STATUS EFIAPI Callback(EFI_DHCP4_PROTOCOL*, VOID* context, EFI_DHCP4_STATE, EFI_DHCP4_EVENT event,
                                    EFI_DHCP4_PACKET* packet, EFI_DHCP4_PACKET**) {
    auto* self = static_cast<Seen*>(context);
    self->events.push_back(event);
    EXPECT_NE(packet, nullptr);
    return self->answer;
  }
};

TEST_F(Dhcp4Test, UnansweredDiscoversFollowTheScheduleOnTheVirtualClock) {
  Port();
  EFI_DHCP4_PROTOCOL* dhcp = NewChild();
  struct Row {
    const char* name;
    UINT32 tries;
    std::vector<UINT32> timeouts;
    UINT64 seconds;
  };
  // The expected time is the sum of the time-outs, as nobody answers: 4 + 8 + 16 + 32 = 60, and 1
  // + 2 + 5 = 8. The last row's 0 counts as 1.
  const Row rows[] = {
      {"the default schedule: 4, 8, 16, 32 seconds", 0, {}, 60},
      {"the caller's schedule", 3, {1, 2, 5}, 8},
      {"a zero time-out still waits a second", 1, {0}, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Seen seen;
    std::vector<UINT32> timeouts = row.timeouts;
    EFI_DHCP4_CONFIG_DATA config{};
    config.DiscoverTryCount = row.tries;
    // An empty schedule goes with a try count of 0, and that pair selects the default.
    config.DiscoverTimeout = timeouts.empty() ? nullptr : timeouts.data();
    config.Dhcp4Callback = &Seen::Callback;
    config.CallbackContext = &seen;
    // The same child is configured again for each row without being reset in between, which works
    // because a timed-out exchange falls back to Dhcp4Init.
    ASSERT_EQ(dhcp->Configure(dhcp, &config), EFI_SUCCESS);
    UINT64 start = platform().clock().Now();
    EXPECT_EQ(dhcp->Start(dhcp, nullptr), EFI_TIMEOUT);
    // Compared exactly, since this is virtual time: Start without an event returns only once the
    // whole schedule has run out.
    EXPECT_EQ(platform().clock().Now() - start, row.seconds * hosted::kTicksPerSecond);
    // One event for each transmission and no others: four by default, otherwise as many as the
    // tries.
    EXPECT_EQ(seen.events, std::vector<EFI_DHCP4_EVENT>(row.tries == 0 ? 4 : row.tries, Dhcp4SendDiscover));
    EFI_DHCP4_MODE_DATA mode{};
    ASSERT_EQ(dhcp->GetModeData(dhcp, &mode), EFI_SUCCESS);
    EXPECT_EQ(mode.State, Dhcp4Init) << "a failed exchange may be started again";
  }
}

TEST_F(Dhcp4Test, ACallbackThatAbortsEndsTheExchange) {
  Port();
  EFI_DHCP4_PROTOCOL* dhcp = NewChild();
  Seen seen;
  // The first event, sent with the first discover, is already answered with an abort, so no second
  // one follows and the clock stays at 0.
  seen.answer = EFI_ABORTED;
  EFI_DHCP4_CONFIG_DATA config{};
  config.Dhcp4Callback = &Seen::Callback;
  config.CallbackContext = &seen;
  ASSERT_EQ(dhcp->Configure(dhcp, &config), EFI_SUCCESS);
  EXPECT_EQ(dhcp->Start(dhcp, nullptr), EFI_ABORTED);
  EXPECT_EQ(seen.events.size(), 1u);
  EXPECT_EQ(platform().clock().Now(), 0u) << "nothing was waited for";
}

TEST_F(Dhcp4Test, StartWithAnEventSignalsItWhenTheExchangeEnds) {
  Port();
  struct Row {
    const char* name;
    int end;  // 0 time-out, 1 Stop, 2 child destroyed
  };
  for (const Row& row : {Row{"time-out", 0}, Row{"Stop", 1}, Row{"child destroyed", 2}}) {
    SCOPED_TRACE(row.name);
    EFI_DHCP4_PROTOCOL* dhcp = NewChild();
    UINT32 timeouts[1] = {2};
    EFI_DHCP4_CONFIG_DATA config{};
    config.DiscoverTryCount = 1;
    config.DiscoverTimeout = timeouts;
    ASSERT_EQ(dhcp->Configure(dhcp, &config), EFI_SUCCESS);
    EFI_EVENT done = nullptr;
    // An event of type 0 has no notification function, so it can be polled with CheckEvent and
    // waited for with WaitForEvent, which refuses notify-signal events.
    ASSERT_EQ(bs()->CreateEvent(0, 0, nullptr, nullptr, &done), EFI_SUCCESS);
    // Given an event, Start returns while the exchange is still running; the next two checks rely
    // on that.
    ASSERT_EQ(dhcp->Start(dhcp, done), EFI_SUCCESS);
    EXPECT_EQ(dhcp->Start(dhcp, done), EFI_ALREADY_STARTED);
    EXPECT_EQ(bs()->CheckEvent(done), EFI_NOT_READY);
    if (row.end == 1) {
      EXPECT_EQ(dhcp->Stop(dhcp), EFI_SUCCESS);
    }
    if (row.end == 2) DestroyChild(dhcp);
    // Preset to a value that is no valid index here, so the 0 checked below must have been written
    // by the wait.
    UINTN index = 9;
    // In the time-out row this wait itself moves the virtual clock through the two seconds. In the
    // other two the event must already be signalled by Stop or by the child's destruction.
    EXPECT_EQ(bs()->WaitForEvent(1, &done, &index), EFI_SUCCESS);
    EXPECT_EQ(index, 0u);
    // Once the child is destroyed its protocol pointer must not be used, so the state is read only
    // in the other rows. A time-out leaves Dhcp4Init, Stop leaves Dhcp4Stopped.
    if (row.end != 2) {
      EFI_DHCP4_MODE_DATA mode{};
      ASSERT_EQ(dhcp->GetModeData(dhcp, &mode), EFI_SUCCESS);
      EXPECT_EQ(mode.State, row.end == 0 ? Dhcp4Init : Dhcp4Stopped);
      // The configuration is given up and the child destroyed, so the next row's new child finds
      // the port free.
      EXPECT_EQ(dhcp->Configure(dhcp, nullptr), EFI_SUCCESS);
      DestroyChild(dhcp);
    }
    EXPECT_EQ(bs()->CloseEvent(done), EFI_SUCCESS);
  }
}

}  // namespace
