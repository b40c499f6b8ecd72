// The one form of the iSCSI tests that run over the hosted TCP4 service
// against a real peer on loopback (the TCP link, the PDU reader, the
// connection records and the engine against the test target):
//
// - IscsiTcpTest: the port and its TCP4 service (Tcp4Test), the library's
//   globals pointed at the platform, an image handle for the code under
//   test, timers closed at the end, the account with the service binding's
//   look-up already settled, and a test target that goes before the
//   platform's account is checked;
// - ScriptedPeer: one accepted connection served by a script on its own
//   thread, every wait bounded in real time (LoopbackPeer and
//   PeerConnection underneath), for tests that talk byte by byte.
#pragma once
#include <algorithm>
#include <cerrno>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "iscsi/TcpLink.h"
#include "lib/driver/LibGlobals.h"
#include "lib/net/ServiceChild.h"
#include "testing/IscsiTestTarget.h"
#include "testing/Tcp4TestFixture.h"
#include "testing/Tcp4TestPeer.h"

namespace hosted::testing {

class ScriptedPeer {
 public:
  explicit ScriptedPeer(int receiveBuffer = 0) : listener_(receiveBuffer) {}
  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;

  std::uint16_t Port() const { return listener_.Port(); }
  static std::uint16_t ClosedPort() { return LoopbackPeer::ClosedPort(); }

  void Serve(std::function<void(ScriptedPeer&)> script) {
    listener_.Serve([this, script = std::move(script)](PeerConnection& c) {
      connection_ = &c;
      script(*this);
      connection_ = nullptr;
    });
  }
  void Join() { listener_.Join(); }
  bool Accepted() const { return listener_.Accepted(); }

  // Up to n bytes: fewer when the stream ends or the patience runs out.
  std::string Read(std::size_t n) { return ReadInPieces(n, n); }
  // Reads n bytes taking at most `piece` per recv, so the other side's
  // writes meet a full window over and over.
  std::string ReadInPieces(std::size_t n, std::size_t piece) {
    std::string data;
    std::vector<char> chunk(std::max<std::size_t>(piece, 1));
    while (data.size() < n && Wait(POLLIN)) {
      ssize_t r = recv(Fd(), chunk.data(), std::min(chunk.size(), n - data.size()), 0);
      if (r <= 0) break;
      data.append(chunk.data(), static_cast<std::size_t>(r));
    }
    return data;
  }
  bool Write(const std::string& data) { return connection_->Write(data); }
  // Writes in pieces of at most `piece` bytes, each bounded in real time, so
  // a link that stops reading fails the test instead of blocking the peer.
  bool WriteInPieces(const std::string& data, std::size_t piece) {
    for (std::size_t at = 0; at < data.size();) {
      if (!Wait(POLLOUT)) return false;
      ssize_t put = send(Fd(), data.data() + at, std::min(piece, data.size() - at), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (put < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
      if (put <= 0) return false;
      at += static_cast<std::size_t>(put);
    }
    return true;
  }
  // "eof", "reset", "data" or "timeout": what the next read would see.
  std::string Next() { return connection_->NextEvent(); }
  // A reset once everything written has been delivered (PeerConnection).
  void Reset() { connection_->Reset(); }
  void CloseWrite() { connection_->CloseWrite(); }
  PeerConnection& Connection() { return *connection_; }

 private:
  int Fd() const { return connection_->Fd(); }
  bool Wait(short events) const {
    pollfd p{Fd(), events, 0};
    return Fd() >= 0 && poll(&p, 1, kPeerPatienceMs) > 0;
  }

  LoopbackPeer listener_;
  PeerConnection* connection_ = nullptr;
};

class IscsiTcpTest : public Tcp4Test {
 protected:
  void SetUp() override {
    Tcp4Test::SetUp();
    LibSystemTable = st();
    LibBootServices = bs();
    LibRuntimeServices = rt();
    ASSERT_EQ(bs()->InstallProtocolInterface(&image_, &kImageGuid, EFI_NATIVE_INTERFACE, &imageTag_), EFI_SUCCESS);
    LibImageHandle = image_;
  }
  // Derived fixtures release what they made first, then call this.
  void TearDown() override {
    target_.reset();
    CloseTimers();
    if (image_ != nullptr) {
      EXPECT_EQ(bs()->UninstallProtocolInterface(image_, &kImageGuid, &imageTag_), EFI_SUCCESS);
    }
    LibImageHandle = nullptr;
    LibRuntimeServices = nullptr;
    LibBootServices = nullptr;
    LibSystemTable = nullptr;
    Tcp4Test::TearDown();
  }

  // A timer armed relative; closed by CloseTimers or at the end.
  EFI_EVENT Timer(UINT64 timeout) {
    EFI_EVENT timer = nullptr;
    EXPECT_EQ(bs()->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &timer), EFI_SUCCESS);
    EXPECT_EQ(bs()->SetTimer(timer, TimerRelative, timeout), EFI_SUCCESS);
    timers_.push_back(timer);
    return timer;
  }
  // A link's deadline on a timer of its own, armed relative, or left
  // unarmed; closed with the timers.
  ISCSI_TCP_DEADLINE* Deadline(UINT64 timeout) {
    ISCSI_TCP_DEADLINE* deadline = UnarmedDeadline();
    EXPECT_EQ(ArmTcpDeadline(deadline, timeout), EFI_SUCCESS);
    return deadline;
  }
  ISCSI_TCP_DEADLINE* UnarmedDeadline() {
    ISCSI_TCP_DEADLINE& deadline = deadlines_.emplace_back();
    EXPECT_EQ(CreateTcpDeadline(&deadline), EFI_SUCCESS);
    return &deadline;
  }
  void CloseTimers() {
    for (EFI_EVENT t : timers_) (void)bs()->CloseEvent(t);
    timers_.clear();
    for (ISCSI_TCP_DEADLINE& d : deadlines_) CloseTcpDeadline(&d);
    deadlines_.clear();
  }

  // The account with the service binding's look-up open already recorded:
  // GET_PROTOCOL opens are never closed, and repeated ones share a record.
  hosted::PlatformAccount SettledAccount() {
    EFI_HANDLE child = nullptr;
    EXPECT_EQ(MakeServiceChild(nic_, image_, &EFI_TCP4_SERVICE_BINDING_PROTOCOL_GUID, &child), EFI_SUCCESS);
    EXPECT_EQ(DropServiceChild(nic_, image_, &EFI_TCP4_SERVICE_BINDING_PROTOCOL_GUID, child), EFI_SUCCESS);
    return platform().TakeAccount();
  }

  // The project's test target, stopped before the account is checked.
  IscsiTestTarget& StartTestTarget(IscsiTargetConfig config = {}) {
    target_ = std::make_unique<IscsiTestTarget>(std::move(config));
    EXPECT_TRUE(target_->Ok());
    return *target_;
  }

  static constexpr EFI_GUID kImageGuid = {
      0x3c5f0a9e, 0x61d4, 0x4b27, {0x8e, 0x93, 0x1a, 0x7c, 0x25, 0xd0, 0x4f, 0xb6}};
  EFI_HANDLE image_ = nullptr;
  int imageTag_ = 0;
  std::vector<EFI_EVENT> timers_;
  std::deque<ISCSI_TCP_DEADLINE> deadlines_;  // stable addresses
  std::unique_ptr<IscsiTestTarget> target_;
};

}  // namespace hosted::testing
