// One connection of the test target: its socket, login state, sequence
// numbers and negotiated values. Private to the target's sources.
#pragma once
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "testing/IscsiTestTarget.h"

namespace hosted::testing {

using TextPairs = std::vector<std::pair<std::string, std::string>>;

struct IscsiTestTarget::Connection {
  Connection(IscsiTestTarget& owner, int index, int fd) : target(owner), index(index), fd(fd) {}

  IscsiTestTarget& target;
  int index;
  int fd;
  std::thread thread;
  std::atomic<bool> finished{false};

  // What the next read or write should do instead of going on.
  bool broken = false;  // the connection is over (reset, closed, peer gone)
  bool silent = false;  // send nothing more, read and discard

  std::map<std::pair<bool, std::uint8_t>, unsigned> opcodeCounts;
  std::map<bool, unsigned> totalCounts;

  // Sequence numbers: statSN is the next StatSN to give out.
  bool numbered = false;
  std::uint32_t statSN = 0;
  std::uint32_t expCmdSN = 0;
  std::uint32_t maxCmdSN = 0;
  // What the initiator's ExpStatSN is held to (CheckExpStatSN).
  std::uint32_t statSNWritten = 0;      // past the last status written
  std::uint32_t exchangeStatusEnd = 0;  // past the last response that ended a request
  std::uint32_t lastExpStatSN = 0;

  // Login.
  enum class SecurityStep { Start, MethodAgreed, ChallengeSent, Done };
  int stage = 0;
  bool fullFeature = false;
  bool loginOver = false;  // failed or redirected: nothing more is served
  SecurityStep securityStep = SecurityStep::Start;
  bool chapChosen = false;
  std::uint8_t chapIdentifier = 0;
  std::vector<std::uint8_t> challenge;
  std::vector<std::uint8_t> requestText;  // of a request sent in pieces
  std::vector<std::uint8_t> answerRest;   // of an answer sent in pieces
  std::uint8_t answerFinalFlags = 0;
  std::uint8_t answerCsg = 0;
  bool answerCompletesLogin = false;
  std::array<std::uint8_t, 6> isid{};
  std::uint16_t tsih = 0;
  bool unitAttentionDue = true;
  unsigned operationalHeld = 0;

  // Negotiated values (RFC defaults until answered).
  std::uint32_t initiatorMaxRecv = 8192;  // what the initiator declared
  std::uint32_t targetMaxRecv = 8192;     // what this target declared
  std::uint32_t maxBurstLength = 262144;
  std::uint32_t firstBurstLength = 65536;
  bool initialR2T = true;
  bool immediateData = true;

  // Pings sent and not yet answered, by Target Transfer Tag.
  struct Ping {
    std::uint64_t sentMs;
    std::array<std::uint8_t, 8> lun;
    std::vector<std::uint8_t> data;
  };
  std::map<std::uint32_t, Ping> pings;

  // Rules and I/O (IscsiTestTarget.cpp).
  IscsiTargetConfig Config() const;
  bool ReadPdu(TargetPdu& pdu);
  // Reads the next PDU and applies the rules on received PDUs; false when
  // the connection is over. `handle` is false for a PDU a rule dropped.
  bool Next(TargetPdu& pdu, bool& handle);
  // Applies the rules on sent PDUs and sends; false when the connection is over.
  // `wentOut` receives the PDU as the rules left it.
  bool Emit(TargetPdu pdu, TargetPdu* wentOut = nullptr);
  bool WriteRaw(const std::vector<std::uint8_t>& bytes);
  // Records a PDU about to go out (and a ping as outstanding); false when
  // the write failed.
  bool SendRecorded(const TargetPdu& pdu);
  // Gives the Asynchronous Messages a rule added their StatSN, in the order
  // they go out around `main`.
  void NumberAddedMessages(PduEvent& event, TargetPdu* main);
  std::uint64_t NowMs() const;
  // A ping left unanswered past the limit: noted, and the connection
  // closed; true then.
  bool DropForUnansweredPing();
  void TakeNopOutAnswer(const TargetPdu& answer);
  void Finish(PduEvent::Action action);
  void CheckExpStatSN(const TargetPdu& pdu);
  void Violation(const std::string& what);
  PduEvent MakeEvent(TargetPdu& pdu, bool sent);
  // Runs the rules that match the PDU, in the order they were added, until
  // one chooses an action other than Send.
  void ApplyEvent(PduEvent& event);

  // Login (IscsiTestTargetLogin.cpp).
  void HandleLogin(const TargetPdu& request);
  void SendLoginAnswer(const TargetPdu& request, const TextPairs& keys, std::uint8_t flags, bool completes);
  void SendLoginFailure(const TargetPdu& request, std::uint8_t statusClass, std::uint8_t detail,
                        const TextPairs& keys = {});
  void SendLoginPiece(const TargetPdu& request);
  void Security(const TargetPdu& request, TextPairs keys);
  void Operational(const TargetPdu& request, TextPairs keys);
  TargetPdu LoginResponseHeader(const TargetPdu& request);

  // Full feature phase (IscsiTestTargetScsi.cpp).
  void HandleFullFeature(const TargetPdu& pdu);
  void HandleCommand(const TargetPdu& command);
  void RunWrite(const TargetPdu& command, std::uint64_t lun, std::uint64_t offset, std::uint32_t needed,
                const ScsiVerdict* failure);
  void RunRead(const TargetPdu& command, const std::vector<std::uint8_t>& data, std::uint8_t status,
               const std::vector<std::uint8_t>& sense, std::optional<std::uint16_t> senseLength = std::nullopt,
               std::uint8_t response = 0);
  void SendResponse(const TargetPdu& command, std::uint8_t status, const std::vector<std::uint8_t>& sense,
                    std::uint32_t expected, std::uint32_t transferred, std::uint32_t dataSN,
                    std::optional<std::uint16_t> senseLength = std::nullopt, std::uint8_t response = 0);
  void AdvanceCmdSN(const TargetPdu& command);
  void RefreshWindow();
  void Stamp(TargetPdu& pdu, bool carriesStatus);
};

// Text helpers shared by the target's sources.
TextPairs SplitKeys(const std::vector<std::uint8_t>& text, bool& malformed);
std::optional<std::string> TakeKey(TextPairs& keys, const std::string& key);

}  // namespace hosted::testing
