// Reading PDUs over the hosted TCP4 service from a real peer on loopback.
// Waits run on the virtual clock; the peer's own waits are bounded in real
// time, so a reader that waits too long fails the test instead of hanging.
#include "iscsi/IscsiPduRead.h"

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "iscsi/IscsiConnection.h"
#include "lib/netbuf/PacketTestFixture.h"
#include "platform/core/Pool.h"
#include "testing/IscsiTcpTestFixture.h"

namespace {

using hosted::testing::Ip;
using hosted::testing::kSecond;
using hosted::testing::LoopbackPeer;
using hosted::testing::PeerConnection;
using netbuf_test::DataOf;

constexpr UINT32 kMarkerTag = 0x4D41524B;

struct PduPlan {
  UINT8 opcode = ISCSI_OPCODE_NOP_IN;
  std::string data = {};
  UINT32 tag = 0x01020304;
  UINT32 bufferOffset = 0;  // Data-In only
  UINT8 totalAhsLength = 0;
};

// Any opcode's header, laid out as a Data-In's: only a Data-In is read for
// its Buffer Offset.
std::string HeaderOf(const PduPlan& plan, UINT32 dataSegmentLength) {
  ISCSI_SCSI_DATA_IN header = {};
  header.Opcode = plan.opcode;
  header.Flags = 0x80;
  header.TotalAhsLength = plan.totalAhsLength;
  header.DataSegmentLength.Set(dataSegmentLength);
  header.InitiatorTaskTag.Set(plan.tag);
  header.StatSN.Set(0x11121314);
  header.BufferOffset.Set(plan.bufferOffset);
  return std::string(reinterpret_cast<const char*>(&header), sizeof header);
}

// The PDU on the wire. The padding is not zero, so padding that reached the
// PDU or the caller's buffer would show.
std::string Wire(const PduPlan& plan) {
  const UINT32 length = UINT32(plan.data.size());
  return HeaderOf(plan, length) + plan.data + std::string(IscsiPaddingLength(length), 'p');
}

// A NOP-In without data that follows a PDU, to show the reader took exactly
// that PDU's bytes, padding included, off the stream.
std::string Marker() { return Wire({.opcode = ISCSI_OPCODE_NOP_IN, .tag = kMarkerTag}); }

std::string Payload(std::size_t n, char seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = char('a' + (seed + i) % 26);
  return s;
}

class ReadIscsiPduTest : public hosted::testing::IscsiTcpTest {
 protected:
  void TearDown() override {
    Disconnect();
    IscsiTcpTest::TearDown();
  }

  // A connection to a fresh peer that runs the script.
  void Connect(std::function<void(PeerConnection&)> script) {
    Disconnect();
    peer_ = std::make_unique<LoopbackPeer>();
    peer_->Serve(std::move(script));
    ISCSI_TCP_ENDPOINT endpoint = {Ip(127, 0, 0, 1), Ip(255, 0, 0, 0), {}, Ip(127, 0, 0, 1), peer_->Port()};
    ASSERT_EQ(CreateTcpLink(image_, nic_, &endpoint, &connection_.Transport), EFI_SUCCESS);
    connected_ = true;
    ASSERT_EQ(ConnectTcpLink(&connection_.Transport, Deadline(10 * kSecond)), EFI_SUCCESS);
  }
  // A peer that writes the bytes and then waits for the link to go away.
  void Serving(const std::string& stream) {
    Connect([stream](PeerConnection& c) {
      c.Write(stream);
      (void)c.NextEvent();
    });
  }
  void Disconnect() {
    if (connected_) {
      ISCSI_TCP_DEADLINE abort{};
      EXPECT_EQ(CreateTcpDeadline(&abort), EFI_SUCCESS);
      AbortTcpLink(&connection_.Transport, &abort);
      CloseTcpDeadline(&abort);
      DestroyTcpLink(&connection_.Transport);
      connected_ = false;
    }
    ReleaseConnectionPdus(&connection_);
    peer_.reset();
  }

  EFI_STATUS Read(const DATA_IN_BUFFER* dataIn, ISCSI_TCP_DEADLINE* timeout, PACKET_BUFFER** pdu) {
    return ReadIscsiPdu(&connection_, dataIn, timeout, pdu);
  }
  // Reads the marker that the peer sent after the PDU under test.
  void ExpectMarkerNext() {
    PACKET_BUFFER* marker = nullptr;
    ASSERT_EQ(Read(nullptr, Deadline(5 * kSecond), &marker), EFI_SUCCESS);
    EXPECT_EQ(marker->TotalLength, ISCSI_BHS_LENGTH);
    EXPECT_EQ(IscsiPduHeader(marker)->InitiatorTaskTag.Get(), kMarkerTag) << "the stream is out of step";
    PacketBufferFree(marker);
  }

  ISCSI_CONNECTION_STATE connection_{};
  bool connected_ = false;
  std::unique_ptr<LoopbackPeer> peer_;
};

TEST_F(ReadIscsiPduTest, EveryTargetPduIsFramedWithItsPaddingTakenOff) {
  struct Row {
    const char* name;
    PduPlan pdu;
  };
  const Row rows[] = {
      // 5 text bytes arrive with 3 padding bytes; the PDU holds 48 + 5.
      {"Login Response with 5 text bytes",
       {.opcode = ISCSI_OPCODE_LOGIN_RESPONSE, .data = std::string("A=1\0B", 5)}},
      {"Login Response with 61 text bytes", {.opcode = ISCSI_OPCODE_LOGIN_RESPONSE, .data = Payload(61, 1)}},
      {"NOP-In with ping data", {.opcode = ISCSI_OPCODE_NOP_IN, .data = Payload(6, 2)}},
      {"SCSI Response with sense data", {.opcode = ISCSI_OPCODE_SCSI_RESPONSE, .data = "\0\x12" + Payload(18, 3)}},
      {"Text Response", {.opcode = ISCSI_OPCODE_TEXT_RESPONSE, .data = Payload(7, 4)}},
      {"Asynchronous Message", {.opcode = ISCSI_OPCODE_ASYNC_MESSAGE, .data = Payload(2, 5)}},
      {"vendor PDU 0x3c", {.opcode = 0x3C, .data = Payload(1, 6)}},
      {"vendor PDU 0x3d", {.opcode = 0x3D, .data = Payload(4, 7)}},
      {"vendor PDU 0x3e", {.opcode = 0x3E, .data = Payload(9, 8)}},
      {"Reject carrying the refused header", {.opcode = ISCSI_OPCODE_REJECT, .data = Payload(48, 9)}},
      {"R2T", {.opcode = ISCSI_OPCODE_R2T}},
      {"SCSI Response without data", {.opcode = ISCSI_OPCODE_SCSI_RESPONSE}},
      // Without a data segment nothing is checked: that is the consumer's part.
      {"an initiator opcode without data", {.opcode = ISCSI_OPCODE_SCSI_COMMAND}},
      {"a Data-In without data and without a buffer", {.opcode = ISCSI_OPCODE_SCSI_DATA_IN}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Serving(Wire(row.pdu) + Marker());
    PACKET_BUFFER* pdu = nullptr;
    ASSERT_EQ(Read(nullptr, Deadline(5 * kSecond), &pdu), EFI_SUCCESS);
    EXPECT_EQ(pdu->TotalLength, ISCSI_BHS_LENGTH + row.pdu.data.size());
    EXPECT_EQ(DataOf(pdu), HeaderOf(row.pdu, UINT32(row.pdu.data.size())) + row.pdu.data);
    EXPECT_GE(pdu->Slices[0].Length, ISCSI_BHS_LENGTH) << "the header is in one piece";
    EXPECT_EQ(IscsiPduHeader(pdu)->Opcode, row.pdu.opcode);
    PacketBufferFree(pdu);
    ExpectMarkerNext();
    Disconnect();
  }
}

// The initiator declares what it takes: the protocol's 8192 bytes during
// the login, 65536 afterwards. A longer segment is refused from its header
// alone, so a target cannot have 16 MiB allocated by announcing them.
TEST_F(ReadIscsiPduTest, ASegmentLongerThanTheInitiatorTakesIsRefusedBeforeItIsAllocated) {
  struct Row {
    const char* name;
    UINT8 stage;
    UINT8 opcode;
    UINT32 length;
    EFI_STATUS status;
  };
  const Row rows[] = {
      {"login text of 8192 bytes", ISCSI_SECURITY_NEGOTIATION, ISCSI_OPCODE_LOGIN_RESPONSE, 8192, EFI_SUCCESS},
      {"login text of 8193 bytes", ISCSI_LOGIN_OPERATIONAL_NEGOTIATION, ISCSI_OPCODE_LOGIN_RESPONSE, 8193,
       EFI_PROTOCOL_ERROR},
      {"sense of 65536 bytes", ISCSI_FULL_FEATURE_PHASE, ISCSI_OPCODE_SCSI_RESPONSE, 65536, EFI_SUCCESS},
      {"a NOP-In of 65537 bytes", ISCSI_FULL_FEATURE_PHASE, ISCSI_OPCODE_NOP_IN, 65537, EFI_PROTOCOL_ERROR},
      {"a Reject announcing 2^24 - 1 bytes", ISCSI_FULL_FEATURE_PHASE, ISCSI_OPCODE_REJECT, 0xFFFFFF,
       EFI_PROTOCOL_ERROR},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    PduPlan plan{.opcode = row.opcode};
    // The refused ones send only their header: a reader that took the
    // length on trust would wait for the segment and time out.
    std::string stream = HeaderOf(plan, row.length);
    if (row.status == EFI_SUCCESS) stream += Payload(row.length, 1) + Marker();
    Serving(stream);
    connection_.Csg = row.stage;
    ISCSI_TCP_DEADLINE* timer = Deadline(5 * kSecond);
    const std::size_t bytesBefore = platform().pool().LiveBytes();
    PACKET_BUFFER* pdu = nullptr;
    EXPECT_EQ(Read(nullptr, timer, &pdu), row.status);
    if (pdu != nullptr) {
      EXPECT_EQ(pdu->TotalLength, ISCSI_BHS_LENGTH + row.length);
      PacketBufferFree(pdu);
      ExpectMarkerNext();
    } else {
      EXPECT_EQ(platform().pool().LiveBytes(), bytesBefore);
    }
    Disconnect();
  }
  connection_.Csg = ISCSI_SECURITY_NEGOTIATION;
}

TEST_F(ReadIscsiPduTest, ADataSegmentWhereNoneMayBeIsAProtocolError) {
  struct Row {
    const char* name;
    PduPlan pdu;
  };
  const Row rows[] = {
      {"R2T", {.opcode = ISCSI_OPCODE_R2T, .data = "abcd"}},
      {"Task Management Response", {.opcode = 0x22, .data = "abcd"}},
      {"Logout Response", {.opcode = 0x26, .data = "ab"}},
      {"SNACK Reject range", {.opcode = 0x30, .data = "a"}},
      {"SCSI Command", {.opcode = ISCSI_OPCODE_SCSI_COMMAND, .data = "abcd"}},
      {"SCSI Data-Out", {.opcode = ISCSI_OPCODE_SCSI_DATA_OUT, .data = "abcd"}},
      {"NOP-Out", {.opcode = 0x00, .data = "a"}},
      {"an immediate Login Request", {.opcode = ISCSI_LOGIN_REQUEST_BYTE0, .data = "A=1"}},
      // The reader would take the AHS for the data segment and lose the
      // PDU boundaries from there on.
      {"a NOP-In announcing AHS", {.opcode = ISCSI_OPCODE_NOP_IN, .totalAhsLength = 1}},
      {"a Login Response announcing AHS", {.opcode = ISCSI_OPCODE_LOGIN_RESPONSE, .data = "A=1", .totalAhsLength = 2}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Serving(Wire(row.pdu) + Marker());
    ISCSI_TCP_DEADLINE* timer = Deadline(5 * kSecond);
    const hosted::PlatformAccount before = platform().TakeAccount();
    PACKET_BUFFER* pdu = reinterpret_cast<PACKET_BUFFER*>(this);
    EXPECT_EQ(Read(nullptr, timer, &pdu), EFI_PROTOCOL_ERROR);
    EXPECT_EQ(pdu, nullptr);
    EXPECT_EQ(platform().TakeAccount(), before) << hosted::Describe(platform().TakeAccount());
    Disconnect();
  }
}

TEST_F(ReadIscsiPduTest, APduDeliveredInTinyPiecesIsReassembled) {
  const PduPlan login{.opcode = ISCSI_OPCODE_LOGIN_RESPONSE, .data = Payload(37, 1)};
  const PduPlan dataIn{.opcode = ISCSI_OPCODE_SCSI_DATA_IN, .data = Payload(23, 2), .bufferOffset = 8};
  const std::string stream = Wire(login) + Wire(dataIn) + Marker();
  // The peer writes a few bytes at a time and TCP hands over one byte per
  // completion, so every piece of both PDUs takes many receives.
  Connect([stream](PeerConnection& c) {
    for (std::size_t at = 0; at < stream.size(); at += 5) {
      c.Write(stream.substr(at, 5));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    (void)c.NextEvent();
  });
  service_->Faults().maxBytesPerReceive = 1;

  PACKET_BUFFER* pdu = nullptr;
  ASSERT_EQ(Read(nullptr, Deadline(30 * kSecond), &pdu), EFI_SUCCESS);
  EXPECT_EQ(DataOf(pdu), HeaderOf(login, 37) + login.data);
  PacketBufferFree(pdu);

  std::string input(40, '.');
  DATA_IN_BUFFER buffer = {reinterpret_cast<UINT8*>(input.data()), UINT32(input.size())};
  ASSERT_EQ(Read(&buffer, Deadline(30 * kSecond), &pdu), EFI_SUCCESS);
  EXPECT_EQ(DataOf(pdu), HeaderOf(dataIn, 23) + dataIn.data);
  EXPECT_EQ(input, std::string(8, '.') + dataIn.data + std::string(9, '.'));
  PacketBufferFree(pdu);
  ExpectMarkerNext();
  service_->Faults() = {};
}

TEST_F(ReadIscsiPduTest, DataInLandsInTheCallersBufferAtItsOffsetWithoutACopy) {
  struct Row {
    const char* name;
    UINT32 offset;
    UINT32 length;
    bool withBuffer;
    UINT32 bufferLength;
    EFI_STATUS status;
  };
  const Row rows[] = {
      {"512 bytes at 4096 of 4608", 4096, 512, true, 4608, EFI_SUCCESS},
      {"512 bytes at 4096 of 4600", 4096, 512, true, 4600, EFI_PROTOCOL_ERROR},
      // The padding of the last bytes must not spill past the buffer.
      {"510 bytes ending the buffer, 2 padding", 100, 510, true, 610, EFI_SUCCESS},
      {"one byte at the start", 0, 1, true, 1, EFI_SUCCESS},
      {"an offset past the end", 4700, 1, true, 4608, EFI_PROTOCOL_ERROR},
      {"offset plus length wrapping past 32 bits", 0xFFFFFF00, 0x200, true, 4608, EFI_PROTOCOL_ERROR},
      {"no Data-In buffer", 0, 4, false, 0, EFI_PROTOCOL_ERROR},
  };
  constexpr std::size_t kGuard = 16;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const PduPlan plan{.opcode = ISCSI_OPCODE_SCSI_DATA_IN, .data = Payload(row.length, 3), .bufferOffset = row.offset};
    Serving(Wire(plan) + Marker());
    std::string input(row.bufferLength + kGuard, 'g');
    DATA_IN_BUFFER buffer = {reinterpret_cast<UINT8*>(input.data()), row.bufferLength};
    PACKET_BUFFER* pdu = nullptr;
    ASSERT_EQ(Read(row.withBuffer ? &buffer : nullptr, Deadline(5 * kSecond), &pdu), row.status);
    if (row.status != EFI_SUCCESS) {
      EXPECT_EQ(pdu, nullptr);
      EXPECT_EQ(input, std::string(row.bufferLength + kGuard, 'g')) << "nothing was written";
      Disconnect();
      continue;
    }
    std::string expected(row.bufferLength + kGuard, 'g');
    expected.replace(row.offset, row.length, plan.data);
    EXPECT_EQ(input, expected);
    EXPECT_EQ(pdu->TotalLength, ISCSI_BHS_LENGTH + row.length);
    // The PDU's data segment is the caller's memory itself.
    UINT32 slice = 0;
    EXPECT_EQ(PacketBufferByteAt(pdu, ISCSI_BHS_LENGTH, &slice), buffer.Buffer + row.offset);
    EXPECT_EQ(pdu->Slices[slice].Length, row.length);
    PacketBufferFree(pdu);
    EXPECT_EQ(input, expected) << "freeing the PDU leaves the caller's data alone";
    ExpectMarkerNext();
    Disconnect();
  }
  EXPECT_EQ(platform().pool().BadFrees(), 0u);
}

TEST_F(ReadIscsiPduTest, TheTimerBoundsTheWholePduOnTheVirtualClock) {
  struct Row {
    const char* name;
    std::string stream;
  };
  const std::string header = HeaderOf({.opcode = ISCSI_OPCODE_LOGIN_RESPONSE}, 100);
  const Row rows[] = {
      {"no header", ""},
      {"half a header", header.substr(0, 20)},
      {"a header whose data segment never comes", header},
      {"part of the data segment", header + Payload(60, 1)},
      {"a Data-In header whose payload never comes", HeaderOf({.opcode = ISCSI_OPCODE_SCSI_DATA_IN}, 100)},
  };
  constexpr UINT64 kTimeout = 3 * kSecond;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Serving(row.stream);
    std::string input(100, '.');
    DATA_IN_BUFFER buffer = {reinterpret_cast<UINT8*>(input.data()), UINT32(input.size())};
    const hosted::PlatformAccount before = platform().TakeAccount();
    const UINT64 start = Now();
    const auto realStart = std::chrono::steady_clock::now();
    PACKET_BUFFER* pdu = nullptr;
    EXPECT_EQ(Read(&buffer, Deadline(kTimeout), &pdu), EFI_TIMEOUT);
    EXPECT_GE(Now() - start, kTimeout);
    EXPECT_LT(Now() - start, kTimeout + kSecond);
    EXPECT_LT(std::chrono::steady_clock::now() - realStart, std::chrono::seconds(5)) << "waited in real time";
    EXPECT_EQ(pdu, nullptr);
    EXPECT_EQ(connection_.Transport.ReceiveToken.Packet.RxData, nullptr);
    CloseTimers();
    const hosted::PlatformAccount after = platform().TakeAccount();
    EXPECT_EQ(after.poolBlocks + 1, before.poolBlocks) << "only the caller's timer was let go";
    EXPECT_EQ(after.events + 1, before.events);
    Disconnect();
  }
}

// CheckEvent takes a timer's signal as it reports it. The scripted check
// reports the caller's timer fired once, in the very pass in which the
// header comes in: the header still counts, and the data segment, which
// never comes, must not be waited for beyond that deadline.
struct ScriptedTimer {
  EFI_BOOT_SERVICES table;
  EFI_CHECK_EVENT real = nullptr;
  EFI_EVENT timer = nullptr;
  ISCSI_TCP_LINK* link = nullptr;
  hosted::testing::PeerGate* headerGate = nullptr;
  const std::string* header = nullptr;
  bool reported = false;
};
ScriptedTimer* gScripted = nullptr;

EFI_STATUS EFIAPI FireAsTheHeaderArrives(EFI_EVENT event) {
  ScriptedTimer& s = *gScripted;
  if (event != s.timer || s.reported) return s.real(event);
  s.reported = true;
  // The peer holds the header back until now, so this is the header's wait.
  s.headerGate->Open();
  // Until the header is in its buffer; the token's own notification may
  // have to wait for the end of this check to run, so the flag is not it.
  const UINT8* landing = static_cast<const UINT8*>(s.link->ReceiveToken.Packet.RxData->FragmentTable[0].FragmentBuffer);
  EFI_TCP4_PROTOCOL* tcp = s.link->Tcp4;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::memcmp(landing, s.header->data(), ISCSI_BHS_LENGTH) != 0 && std::chrono::steady_clock::now() < until)
    (void)tcp->Poll(tcp);
  return EFI_SUCCESS;
}

TEST_F(ReadIscsiPduTest, ATimerSeenToFireAsTheHeaderArrivesStillBoundsTheDataSegment) {
  const std::string headers[] = {
      HeaderOf({.opcode = ISCSI_OPCODE_LOGIN_RESPONSE}, 100),
      HeaderOf({.opcode = ISCSI_OPCODE_SCSI_DATA_IN}, 100),
  };
  for (const std::string& header : headers) {
    SCOPED_TRACE(header[0] == ISCSI_OPCODE_SCSI_DATA_IN ? "Data-In" : "Login Response");
    hosted::testing::PeerGate gate;
    Connect([&](PeerConnection& c) {
      if (!gate.Wait()) return;
      c.Write(header);
      (void)c.NextEvent();
    });
    // Far off: only the script says it fired.
    ISCSI_TCP_DEADLINE* deadline = Deadline(600 * kSecond);
    ScriptedTimer script{*bs(), bs()->CheckEvent, deadline->Timer, &connection_.Transport, &gate, &header};
    script.table.CheckEvent = FireAsTheHeaderArrives;
    gScripted = &script;
    LibBootServices = &script.table;

    std::string input(100, '.');
    DATA_IN_BUFFER buffer = {reinterpret_cast<UINT8*>(input.data()), UINT32(input.size())};
    const auto realStart = std::chrono::steady_clock::now();
    PACKET_BUFFER* pdu = nullptr;
    EXPECT_EQ(Read(&buffer, deadline, &pdu), EFI_TIMEOUT);
    LibBootServices = bs();
    gScripted = nullptr;
    EXPECT_TRUE(script.reported);
    EXPECT_LT(std::chrono::steady_clock::now() - realStart, std::chrono::seconds(8))
        << "waited until the peer gave up";
    EXPECT_EQ(pdu, nullptr);
    Disconnect();
  }
}

// A caller at callback level reads and times out as well.
TEST_F(ReadIscsiPduTest, ACallerAtCallbackLevelReadsAndTimesOut) {
  const PduPlan login{.opcode = ISCSI_OPCODE_LOGIN_RESPONSE, .data = Payload(5, 1)};
  Serving(Wire(login) + HeaderOf({.opcode = ISCSI_OPCODE_LOGIN_RESPONSE}, 100));
  ISCSI_TCP_DEADLINE *first = Deadline(5 * kSecond), *second = Deadline(2 * kSecond);
  PACKET_BUFFER* pdu = nullptr;
  PACKET_BUFFER* never = nullptr;
  const EFI_TPL old = bs()->RaiseTPL(TPL_CALLBACK);
  const EFI_STATUS read = Read(nullptr, first, &pdu);
  const UINT64 start = Now();
  const EFI_STATUS timedOut = Read(nullptr, second, &never);
  const UINT64 waited = Now() - start;
  bs()->RestoreTPL(old);
  ASSERT_EQ(read, EFI_SUCCESS);
  EXPECT_EQ(DataOf(pdu), HeaderOf(login, 5) + login.data);
  PacketBufferFree(pdu);
  EXPECT_EQ(timedOut, EFI_TIMEOUT);
  EXPECT_GE(waited, 2 * kSecond);
  EXPECT_EQ(never, nullptr);
}

TEST_F(ReadIscsiPduTest, AConnectionEndingInsideAPduFailsTheReadWithTheTcpStatus) {
  struct Row {
    const char* name;
    std::string stream;
    bool reset;
    EFI_STATUS status;
  };
  const std::string header = HeaderOf({.opcode = ISCSI_OPCODE_LOGIN_RESPONSE}, 5);
  const Row rows[] = {
      {"closed inside the header", header.substr(0, 20), false, EFI_CONNECTION_FIN},
      {"closed inside the data segment", header + "ab", false, EFI_CONNECTION_FIN},
      {"closed inside the padding", header + "abcde" + "p", false, EFI_CONNECTION_FIN},
      {"reset inside the data segment", header + "ab", true, EFI_CONNECTION_RESET},
      {"closed before anything", "", false, EFI_CONNECTION_FIN},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Connect([&row](PeerConnection& c) {
      c.Write(row.stream);
      if (row.reset) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        c.Reset();
      } else {
        c.CloseWrite();
        (void)c.NextEvent();
      }
    });
    const hosted::PlatformAccount before = platform().TakeAccount();
    PACKET_BUFFER* pdu = nullptr;
    // No timer: the read waits as long as the connection lasts.
    EXPECT_EQ(Read(nullptr, nullptr, &pdu), row.status);
    EXPECT_EQ(pdu, nullptr);
    EXPECT_EQ(platform().TakeAccount(), before) << hosted::Describe(platform().TakeAccount());
    Disconnect();
  }
}

TEST_F(ReadIscsiPduTest, AnAllocationFailureAnywhereLeavesNothingBehind) {
  // A Login Response has a pieces record, a header, a segment and the
  // join; a Data-In, or a PDU without data, goes into the connection's own
  // buffer, made at its first use (the buffer and its block).
  struct Row {
    const char* name;
    PduPlan pdu;
    bool timer;
    int allocations;
  };
  const Row rows[] = {
      {"Login Response with padding, timer",
       {.opcode = ISCSI_OPCODE_LOGIN_RESPONSE, .data = std::string("A=1\0B", 5)},
       true, 4},
      {"Data-In with padding, timer", {.opcode = ISCSI_OPCODE_SCSI_DATA_IN, .data = "xyzzy", .bufferOffset = 3}, true, 2},
      {"NOP-In without data or timer", {.opcode = ISCSI_OPCODE_NOP_IN}, false, 2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    int failures = 0;
    for (std::size_t nth = 1;; ++nth) {
      SCOPED_TRACE("allocation " + std::to_string(nth));
      Serving(Wire(row.pdu));
      ISCSI_TCP_DEADLINE* timer = row.timer ? Deadline(5 * kSecond) : nullptr;
      std::string input(16, '.');
      DATA_IN_BUFFER buffer = {reinterpret_cast<UINT8*>(input.data()), UINT32(input.size())};
      const hosted::PlatformAccount before = platform().TakeAccount();
      platform().pool().FailAllocation(nth);
      PACKET_BUFFER* pdu = nullptr;
      EFI_STATUS status = Read(&buffer, timer, &pdu);
      const bool injected = platform().pool().InjectedFailureFired();
      platform().pool().FailAllocation(0);
      if (!injected) {
        ASSERT_EQ(status, EFI_SUCCESS);
        EXPECT_EQ(DataOf(pdu), Wire(row.pdu).substr(0, ISCSI_BHS_LENGTH + row.pdu.data.size()));
        PacketBufferFree(pdu);
        // The connection keeps its buffer for the next PDU.
        ReleaseConnectionPdus(&connection_);
        EXPECT_EQ(platform().TakeAccount(), before);
        Disconnect();
        break;
      }
      ++failures;
      EXPECT_EQ(status, EFI_OUT_OF_RESOURCES);
      EXPECT_EQ(pdu, nullptr);
      EXPECT_EQ(platform().TakeAccount(), before) << hosted::Describe(platform().TakeAccount());
      Disconnect();
      ASSERT_LT(nth, 50u);
    }
    EXPECT_GE(failures, row.allocations);
  }
}

}  // namespace
