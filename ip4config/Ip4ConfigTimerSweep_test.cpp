// The one-second media poll's tick swept over every service call of the
// paths that run while it is armed: binding Stop, the interface's Stop and
// Start, the DHCP4 child taken away, and unload. Wherever the tick lands the
// poll must not reach the managed-network child after it is gone, nor
// announce a reconfiguration to a consumer whose interface is gone, and the
// port must be let go of whole.
#include <gtest/gtest.h>

#include <string>

#include "ip4config/Ip4ConfigTestFixture.h"
#include "platform/core/Events.h"

namespace {

using ip4_test::Addr;
using ip4_test::Ip;
using ip4_test::kOneSecond;

// Stands between the poll and the port's managed-network child: it finds
// out whether the child is still there before passing a call on.
struct MnpWatch {
  EFI_MANAGED_NETWORK_PROTOCOL protocol{};  // first: found from This
  EFI_MANAGED_NETWORK_PROTOCOL* child = nullptr;
  EFI_HANDLE childHandle = nullptr;
  EFI_BOOT_SERVICES* bs = nullptr;
  int calls = 0;
  int callsOnAGoneChild = 0;

  static EFI_STATUS EFIAPI GetModeData(EFI_MANAGED_NETWORK_PROTOCOL* This, EFI_MANAGED_NETWORK_CONFIG_DATA* config,
                                       EFI_SIMPLE_NETWORK_MODE* mode) {
    auto* watch = reinterpret_cast<MnpWatch*>(This);
    ++watch->calls;
    VOID* iface = nullptr;
    if (EFI_ERROR(watch->bs->HandleProtocol(watch->childHandle, &EFI_MANAGED_NETWORK_PROTOCOL_GUID, &iface)) ||
        iface != watch->child) {
      ++watch->callsOnAGoneChild;
      return EFI_INVALID_PARAMETER;
    }
    return watch->child->GetModeData(watch->child, config, mode);
  }
};

class Ip4ConfigTimerSweepTest : public ip4_test::Ip4ConfigTest {
 protected:
  // A started port whose interface holds a DHCP lease, so the media poll is
  // armed, and whose last poll saw the link down while it is up again: the
  // next tick announces a reconfiguration.
  EFI_IP4_CONFIG_PROTOCOL* PortWithThePollArmed() {
    port_ = &AddPort();
    ip4_test::ScriptedDhcp4& dhcp = AddScriptedDhcp(*port_);
    dhcp.client = Addr(Ip{192, 168, 0, 20});
    dhcp.mask = Addr(Ip{255, 255, 255, 0});
    EXPECT_EQ(Start(*port_), EFI_SUCCESS);
    EFI_IP4_CONFIG_PROTOCOL* p = InterfaceOf(*port_);
    EXPECT_EQ(ConfigStart(p), EFI_SUCCESS);
    dhcp.Finish(true);
    port_->SetMediaPresent(false);
    Elapse(kOneSecond);
    IP4_CONFIG_PORT_CONTEXT* c = ContextOf(*port_);
    EXPECT_EQ(c->LinkUp, 0);
    port_->SetMediaPresent(true);

    watch_ = MnpWatch{};
    watch_.protocol.GetModeData = MnpWatch::GetModeData;
    watch_.child = c->MnpProtocol;
    watch_.childHandle = c->MnpChild;
    watch_.bs = bs();
    c->MnpProtocol = &watch_.protocol;
    reconfig_.signals = 0;
    reconfigWhileGone_ = 0;
    return p;
  }

  static VOID EFIAPI NoteReconfig(EFI_EVENT, VOID* context) {
    auto* test = static_cast<Ip4ConfigTimerSweepTest*>(context);
    ++test->reconfig_.signals;
    VOID* iface = nullptr;
    if (EFI_ERROR(test->bs()->HandleProtocol(test->port_->Handle(), &EFI_IP4_CONFIG_PROTOCOL_GUID, &iface)))
      ++test->reconfigWhileGone_;
  }

  void SetUp() override {
    Ip4ConfigTest::SetUp();
    ASSERT_EQ(bs()->CloseEvent(reconfig_.event), EFI_SUCCESS);
    ASSERT_EQ(bs()->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, NoteReconfig, this, &reconfig_.event), EFI_SUCCESS);
  }

  enum class Path { StopPort, Unload, RestartInterface, TakeDhcpChild };
  void RunPath(Path path, EFI_IP4_CONFIG_PROTOCOL* p) {
    switch (path) {
      case Path::StopPort:
        EXPECT_EQ(StopPort(*port_), EFI_SUCCESS);
        return;
      case Path::Unload:
        Unload();
        return;
      case Path::RestartInterface:
        EXPECT_EQ(p->Stop(p), EFI_SUCCESS);
        EXPECT_EQ(ConfigStart(p), EFI_SUCCESS);
        dhcp_->Finish(true);
        return;
      case Path::TakeDhcpChild:
        EXPECT_EQ(p->Stop(p), EFI_SUCCESS);
        EXPECT_EQ(ConfigStart(p), EFI_SUCCESS);
        ASSERT_NE(dhcp_->Only(), nullptr);
        EXPECT_EQ(bs()->DisconnectController(dhcp_->Only()->handle, nullptr, nullptr), EFI_SUCCESS);
        EXPECT_EQ(ContextOf(*port_)->Outcome, EFI_DEVICE_ERROR);
        return;
    }
  }

  void Reenter() {
    NicSettingsPurged = FALSE;
    ASSERT_EQ(DriverImageEntry(image_, st()), EFI_SUCCESS);
    entered_ = true;
  }

  hosted::NetworkPort* port_ = nullptr;
  MnpWatch watch_;
  int reconfigWhileGone_ = 0;
};

TEST_F(Ip4ConfigTimerSweepTest, TheMediaPollMayTickBetweenAnyTwoCallsOfStopStartAndTeardown) {
  struct Row {
    const char* name;
    Path path;
    bool portGone;  // the path lets go of the port's context
  } rows[] = {
      {"the port is stopped", Path::StopPort, true},
      {"the driver is unloaded", Path::Unload, true},
      {"the interface is stopped and started again", Path::RestartInterface, false},
      {"the DHCP4 child is taken away", Path::TakeDhcpChild, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const hosted::PlatformAccount before = platform().TakeAccount();
    std::size_t nth = 1;
    int ticks = 0;
    std::vector<std::size_t> onAGoneChild, toAGoneInterface, unbalanced;
    for (; nth < 400; ++nth) {
      SCOPED_TRACE("tick at call " + std::to_string(nth));
      EFI_IP4_CONFIG_PROTOCOL* p = PortWithThePollArmed();
      ASSERT_NE(p, nullptr);
      ASSERT_EQ(platform().events().MakeTimerDueAtCall(ContextOf(*port_)->MediaTimer, nth), EFI_SUCCESS);
      RunPath(row.path, p);
      // The port's Stop is swept too when the path leaves the poll armed.
      if (!row.portGone) EXPECT_EQ(StopPort(*port_), EFI_SUCCESS);
      bool fired = platform().events().SweptTimerFired();
      (void)platform().events().MakeTimerDueAtCall(nullptr, 0);
      if (watch_.callsOnAGoneChild != 0) onAGoneChild.push_back(nth);
      if (reconfigWhileGone_ != 0) toAGoneInterface.push_back(nth);
      if (fired) ++ticks;
      EXPECT_LE(watch_.calls, 1);
      if (!entered_) Reenter();
      dhcp_.reset();
      ports_.clear();
      if (platform().TakeAccount() != before) unbalanced.push_back(nth);
      // Once the path ends with the poll cancelled, or passes its last call
      // with the poll still armed, the tick no longer lands inside it.
      if (!fired) break;
    }
    auto text = [](const std::vector<std::size_t>& calls) {
      std::string s;
      for (std::size_t c : calls) s += (s.empty() ? "" : " ") + std::to_string(c);
      return s.empty() ? std::string("none") : s;
    };
    std::printf("[ sweep    ] %s: %d ticks; on a destroyed child at calls: %s; reconfiguration for a gone "
                "interface at calls: %s; account unbalanced at calls: %s\n",
                row.name, ticks, text(onAGoneChild).c_str(), text(toAGoneInterface).c_str(), text(unbalanced).c_str());
    EXPECT_LT(nth, 400u);
    EXPECT_GT(ticks, 3) << "the sweep covered the path";
    EXPECT_TRUE(onAGoneChild.empty()) << "the poll called the managed-network child after it was destroyed";
    EXPECT_TRUE(toAGoneInterface.empty()) << "a reconfiguration announced for an interface that is gone";
    EXPECT_TRUE(unbalanced.empty()) << "the port was not let go of whole";
  }
}

}  // namespace
