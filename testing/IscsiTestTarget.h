// The project's own iSCSI target for tests: ordinary hosted C++ on host
// sockets, listening on 127.0.0.1 at an ephemeral port and serving every
// connection on a thread of its own, so a test on the platform's virtual
// clock can drive the initiator while the target answers.
//
// It logs in with no authentication, one-way CHAP or mutual CHAP (MD5),
// redirects, splits long login answers with the C bit, answers every
// operational key by the negotiation rules (or as a test overrides it), and
// serves a RAM disk per LUN through INQUIRY, TEST UNIT READY, READ CAPACITY
// (10 and 16), REPORT LUNS, REQUEST SENSE, READ and WRITE (10 and 16), with
// Data-In, R2T and Data-Out as the negotiated values require.
//
// Misbehaviour is scripted with rules: "at the Nth PDU of kind K that the
// target sends (or receives), call this", and the call may rewrite the PDU,
// put other PDUs before or after it, or drop it, reset the connection (also
// in the middle of the PDU), close it, or fall silent. Every PDU received and
// sent is recorded, and every rule the initiator broke is noted as a
// violation, so tests can check what the initiator did on the wire.
//
// Each fault as a rule (e is the PduEvent):
//   Reject, Asynchronous Message, Text Response mid-command, NOP-In:
//     e.before.push_back(e.Reject()) (e.AsyncMessage(), e.TextResponse(), e.NopIn())
//   wrong tag:          e.pdu.Set32(iscsi_field::kInitiatorTaskTag, ...)
//   StatSN gap, repeat: e.pdu.Set32(iscsi_field::kStatSN, e.statSN + 2) (e.statSN - 1)
//   closed window:      config.cmdWindow = 0, or Update() it mid-session
//   residual flags:     e.pdu.SetFlags(...) on a SCSI Response or the last Data-In
//   sense of any length: config.scsiHook, or e.pdu.SetSense(...) on a response
//   oversized, padded:  e.pdu.data, announcedLength, padding, padValue
//   R2T out of bounds or empty: e.pdu.Set32(kBufferOffset / kDesiredLength, ...)
//   reset mid-PDU:      e.action = ResetMidPdu, e.cutAt = n
//   silence:            e.action = Silence (or Drop for one PDU)
//   a ping:             e.before.push_back(e.NopIn(0xffffffff, tag)) (or after)
//   a logout request:   e.after.push_back(e.AsyncMessage(1))
//
// A NOP-In with a Target Transfer Tag other than 0xffffffff is a ping: the
// target expects a NOP-Out with that tag, its LUN and its data, notes every
// answer that breaks a rule, and with config.pingAnswerLimitMs closes a
// connection that leaves a ping unanswered that long (as tgtd does with
// nop_interval and nop_count), by config.clockMs. An Asynchronous Message a
// rule adds takes the next StatSN in the order the PDUs go out, and a NOP-In
// of the target's own put after a PDU carries the StatSN due after it.
//
// All blocking is bounded: a connection that sees nothing for the idle
// limit is closed, and the destructor stops every thread and closes every
// socket. Rules run on the connection's thread: they must not call Stop.
#pragma once
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace hosted::testing {

// Opcodes (low six bits of byte 0).
namespace iscsi_op {
inline constexpr std::uint8_t kNopOut = 0x00;
inline constexpr std::uint8_t kScsiCommand = 0x01;
inline constexpr std::uint8_t kTaskManagement = 0x02;
inline constexpr std::uint8_t kLoginRequest = 0x03;
inline constexpr std::uint8_t kTextRequest = 0x04;
inline constexpr std::uint8_t kDataOut = 0x05;
inline constexpr std::uint8_t kLogoutRequest = 0x06;
inline constexpr std::uint8_t kSnack = 0x10;
inline constexpr std::uint8_t kNopIn = 0x20;
inline constexpr std::uint8_t kScsiResponse = 0x21;
inline constexpr std::uint8_t kTaskManagementResponse = 0x22;
inline constexpr std::uint8_t kLoginResponse = 0x23;
inline constexpr std::uint8_t kTextResponse = 0x24;
inline constexpr std::uint8_t kDataIn = 0x25;
inline constexpr std::uint8_t kLogoutResponse = 0x26;
inline constexpr std::uint8_t kR2T = 0x31;
inline constexpr std::uint8_t kAsyncMessage = 0x32;
inline constexpr std::uint8_t kReject = 0x3f;
// Matches every opcode in a rule.
inline constexpr std::uint8_t kAny = 0xff;
}  // namespace iscsi_op

// Header offsets the tests touch most.
namespace iscsi_field {
inline constexpr std::size_t kFlags = 1;
inline constexpr std::size_t kStatus = 3;           // SCSI status (Response, Data-In with S)
inline constexpr std::size_t kInitiatorTaskTag = 16;
inline constexpr std::size_t kTargetTransferTag = 20;
inline constexpr std::size_t kStatSN = 24;
inline constexpr std::size_t kExpCmdSN = 28;
inline constexpr std::size_t kMaxCmdSN = 32;
inline constexpr std::size_t kDataSN = 36;          // Data-In; R2TSN of an R2T; ExpDataSN of a response
inline constexpr std::size_t kBufferOffset = 40;    // Data-In, R2T
inline constexpr std::size_t kDesiredLength = 44;   // R2T
inline constexpr std::size_t kResidualCount = 44;   // Data-In, SCSI Response
inline constexpr std::size_t kLoginStatusClass = 36;
inline constexpr std::size_t kLoginStatusDetail = 37;
}  // namespace iscsi_field

// One PDU as bytes: the 48-byte header and the data segment without its
// padding. When written, DataSegmentLength is the data size unless
// `announcedLength` says otherwise, and the padding is `padding` bytes of
// `padValue` (by default what the length needs, zeros).
struct TargetPdu {
  std::array<std::uint8_t, 48> header{};
  std::vector<std::uint8_t> data;
  std::optional<std::uint32_t> announcedLength;
  std::optional<std::size_t> padding;
  std::uint8_t padValue = 0;

  std::uint8_t Opcode() const { return header[0] & 0x3f; }
  std::uint8_t Flags() const { return header[1]; }
  void SetFlags(std::uint8_t flags) { header[1] = flags; }
  std::uint32_t Get32(std::size_t offset) const;
  void Set32(std::size_t offset, std::uint32_t value);
  std::uint16_t Get16(std::size_t offset) const;
  void Set16(std::size_t offset, std::uint16_t value);
  std::uint32_t DataSegmentLength() const;  // as the header says
  // The data segment as key=value pairs (login and text PDUs).
  std::vector<std::pair<std::string, std::string>> Keys() const;
  std::string Text() const { return std::string(data.begin(), data.end()); }
  // A SCSI Response's status and sense: byte 3 and the data segment
  // SenseLength + sense bytes. `senseLength` overrides the length field.
  void SetSense(std::uint8_t status, const std::vector<std::uint8_t>& sense,
                std::optional<std::uint16_t> senseLength = std::nullopt);
  // The bytes as they go on the wire.
  std::vector<std::uint8_t> Serialize() const;
};

// Text data segment from pairs: key=value NUL ...
std::vector<std::uint8_t> KeyText(const std::vector<std::pair<std::string, std::string>>& keys);

enum class TargetAuth { None, Chap, MutualChap };

// How a test answers a SCSI command instead of the disk: a Response byte
// other than 0 (the command failed in the target), or a status with sense
// (of any length; `senseLength` may claim another), and for a read the data
// that goes back before it (whose size against the Expected Data Transfer
// Length sets the residual).
struct ScsiVerdict {
  std::uint8_t response = 0;
  std::uint8_t status = 0;
  std::vector<std::uint8_t> sense;
  std::optional<std::uint16_t> senseLength;
  std::vector<std::uint8_t> data;
};

struct IscsiTargetConfig {
  std::string targetName = "iqn.2026-12.test.firmware:ramdisk";
  std::string targetAlias;  // sent in the operational answer when not empty
  std::uint16_t portalGroupTag = 1;
  std::uint16_t tsih = 0x0102;
  std::uint32_t firstStatSN = 0x1000;

  // Authentication the target insists on. The initiator proves itself with
  // `initiatorChapName` and `initiatorChapSecret`; in mutual CHAP the
  // target answers the initiator's challenge with `targetChapName` and
  // `targetChapSecret`. A target configured for Chap also answers a mutual
  // challenge when it has a secret of its own.
  TargetAuth auth = TargetAuth::None;
  std::string initiatorChapName = "initiator-user";
  std::string initiatorChapSecret = "initiator-secret-1";
  std::string targetChapName = "target-user";
  std::string targetChapSecret = "target-secret-12";
  std::size_t challengeLength = 16;
  std::uint8_t chapIdentifier = 0x5a;

  // Redirection: the first `redirectLogins` connections (-1: all) are
  // answered with Status-Class 1 and these TargetAddress values.
  std::vector<std::string> redirectAddresses;
  int redirectLogins = 1;
  std::uint8_t redirectDetail = 0x01;  // temporarily moved

  // The target's own operational values and the bounds of its answers.
  std::uint32_t maxRecvDataSegmentLength = 8192;  // what it declares
  std::uint32_t maxBurstLength = 262144;
  std::uint32_t firstBurstLength = 65536;
  bool initialR2T = false;
  bool immediateData = true;
  std::uint32_t maxOutstandingR2T = 1;
  std::uint32_t defaultTime2Wait = 2;
  std::uint32_t defaultTime2Retain = 20;
  std::uint32_t errorRecoveryLevel = 0;

  // Answers: a key listed here is answered with the given text, or left
  // unanswered when the value is nullopt. Applies to every stage (AuthMethod,
  // TargetPortalGroupTag, CHAP_A, CHAP_I, CHAP_C, CHAP_N, CHAP_R and the
  // operational keys). The target acts on the answer it gave when it can
  // read it.
  std::map<std::string, std::optional<std::string>> answers;
  // Pairs appended to the operational answer (unknown keys, repeats).
  std::vector<std::pair<std::string, std::string>> extraOperationalAnswers;
  // Login answers longer than this are sent in pieces with C set (0: only
  // split at the 8192 bytes a login PDU may carry).
  std::size_t loginSplitBytes = 0;
  // The first this many operational requests that ask to move on are
  // answered with T clear, so the initiator must ask again; tgtd does so
  // when it declares a MaxRecvDataSegmentLength of its own.
  unsigned holdOperationalStage = 0;

  // Command window: MaxCmdSN = ExpCmdSN + cmdWindow - 1 (0 closes it).
  std::uint32_t cmdWindow = 16;

  // Disk: one RAM disk of `blockCount` blocks per LUN.
  std::uint32_t blockSize = 512;
  std::uint64_t blockCount = 4096;
  std::vector<std::uint64_t> luns = {0};
  // A read's status travels in its last Data-In (S bit) when it is good.
  bool statusInDataIn = true;
  // The first command of each login other than INQUIRY and REPORT LUNS
  // meets CHECK CONDITION, UNIT ATTENTION (power on or reset), as from tgtd.
  bool unitAttentionAtLogin = false;
  // Called with each command's CDB (16 bytes) and LUN before the disk; a
  // verdict answers the command instead. Writes still take their data.
  std::function<std::optional<ScsiVerdict>(const std::vector<std::uint8_t>& cdb, std::uint64_t lun)> scsiHook;

  // A connection that receives nothing for this long is closed.
  int idleLimitMs = 30000;

  // A ping left unanswered this long closes the connection (0: never). The
  // target looks at each PDU it receives, before handling it, and while it
  // waits. Its clock is clockMs, in milliseconds (null: the host's
  // monotonic clock); a test on the platform's virtual clock hands it that
  // clock's time.
  int pingAnswerLimitMs = 0;
  std::function<std::uint64_t()> clockMs;
};

// A configuration that answers as Debian's tgtd does by default: its disk
// is LUN 1, the first command after a login meets a unit attention,
// InitialR2T is Yes, and MaxRecvDataSegmentLength is left out of the
// operational answer (so the initiator keeps 8192).
IscsiTargetConfig TgtdLikeConfig();

// What a rule sees and may change about one PDU.
struct PduEvent {
  enum class Action {
    Send,         // send it (a received PDU: handle it)
    Drop,         // do not send (do not handle) it; carry on
    Silence,      // send nothing more on this connection, read and discard
    Close,        // send `before`, then close with a FIN
    Reset,        // send `before`, then reset the connection
    ResetMidPdu,  // send `before` and the first `cutAt` bytes of the PDU, then reset
  };
  TargetPdu& pdu;
  bool sent;              // the target sends it (false: the target received it)
  int connection;         // 0, 1, ... in order of acceptance
  unsigned nth;           // 1-based count of this opcode in this direction on this connection
  std::uint32_t statSN;   // the StatSN the initiator expects next at this point
  std::uint32_t expCmdSN;
  std::uint32_t maxCmdSN;
  Action action = Action::Send;
  std::size_t cutAt = 24;
  int delayMs = 0;  // real time to wait before sending (bounded by Stop)
  std::vector<TargetPdu> before;  // sent first
  std::vector<TargetPdu> after;   // sent after it

  // PDUs a target sends on its own, numbered from this point.
  TargetPdu NopIn(std::uint32_t initiatorTaskTag = 0xffffffff, std::uint32_t targetTransferTag = 0xffffffff) const;
  TargetPdu Reject(std::uint8_t reason = 0x04) const;  // carries this PDU's header
  TargetPdu AsyncMessage(std::uint8_t event = 1) const;
  TargetPdu TextResponse(const std::string& text = "") const;  // pairs; the last NUL is added
};

struct PduRule {
  bool sent = true;  // rules on PDUs the target sends, or on those it receives
  std::uint8_t opcode = iscsi_op::kAny;
  unsigned nth = 1;     // 0: every one
  int connection = -1;  // -1: any
  std::function<void(PduEvent&)> apply;
};

// One PDU as recorded.
struct PduRecord {
  bool sent;
  int connection;
  std::uint8_t opcode;
  std::uint8_t flags;
  std::array<std::uint8_t, 48> header;
  std::uint32_t dataLength;  // of the data segment as received or sent
  std::vector<std::pair<std::string, std::string>> keys;  // login and text PDUs
  std::uint32_t Get32(std::size_t offset) const;
  // A Login Response's Status-Class and Status-Detail.
  std::uint8_t StatusClass() const { return header[36]; }
  std::uint8_t StatusDetail() const { return header[37]; }
  // The value of the first pair with this key.
  std::optional<std::string> Key(const std::string& key) const;
};

class IscsiTestTarget {
 public:
  explicit IscsiTestTarget(IscsiTargetConfig config = {});
  ~IscsiTestTarget();
  IscsiTestTarget(const IscsiTestTarget&) = delete;
  IscsiTestTarget& operator=(const IscsiTestTarget&) = delete;

  // False when the listening socket or the thread could not be made.
  bool Ok() const { return listener_ >= 0; }
  std::string Address() const { return "127.0.0.1"; }
  std::uint16_t Port() const { return port_; }
  std::string TargetName() const;
  // "127.0.0.1:PORT,TPGT", as a TargetAddress value names this target.
  std::string PortalText() const;

  // Changes the configuration; new connections and later PDUs see it.
  void Update(const std::function<void(IscsiTargetConfig&)>& change);
  void AddRule(PduRule rule);
  // Shorthands for rules.
  void OnSent(std::uint8_t opcode, unsigned nth, std::function<void(PduEvent&)> apply);
  void OnReceived(std::uint8_t opcode, unsigned nth, std::function<void(PduEvent&)> apply);
  void ClearRules();

  // The RAM disk of a LUN (empty for an unknown LUN).
  std::vector<std::uint8_t> Disk(std::uint64_t lun = 0) const;
  void FillDisk(std::uint64_t lun, const std::vector<std::uint8_t>& bytes, std::size_t offset = 0);

  std::vector<PduRecord> Records() const;
  std::vector<PduRecord> Received(std::uint8_t opcode = iscsi_op::kAny) const;
  std::vector<PduRecord> Sent(std::uint8_t opcode = iscsi_op::kAny) const;
  // Rules of the protocol the initiator broke, in words.
  std::vector<std::string> Violations() const;
  void ClearRecords();
  int ConnectionsAccepted() const { return accepted_.load(); }
  int ConnectionsClosed() const { return closed_.load(); }
  // Logins that reached full feature phase.
  int LoginsCompleted() const { return loginsCompleted_.load(); }
  // Waits in real time (bounded) until the predicate holds; true if it did.
  bool WaitUntil(const std::function<bool()>& predicate, int timeoutMs = 5000) const;

  // Stops serving: joins every thread and closes every socket. Idempotent.
  void Stop();

  struct Connection;

 private:
  friend struct Connection;
  void AcceptLoop();
  void RunConnection(Connection& connection);
  void Record(bool sent, int connection, const TargetPdu& pdu);
  void Violation(int connection, const std::string& what);

  int listener_ = -1;
  int wake_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;

  mutable std::mutex mutex_;  // everything below
  IscsiTargetConfig config_;
  std::vector<PduRule> rules_;
  std::map<std::uint64_t, std::vector<std::uint8_t>> disks_;
  std::vector<PduRecord> records_;
  std::vector<std::string> violations_;
  std::vector<std::unique_ptr<Connection>> connections_;
  std::atomic<int> accepted_{0};
  std::atomic<int> closed_{0};
  std::atomic<int> loginsCompleted_{0};
  int redirected_ = 0;
  std::uint32_t nextTransferTag_ = 0x100;
};

// MD5 (RFC 1321) of the target's own, for CHAP.
std::array<std::uint8_t, 16> TargetMd5(const std::vector<std::uint8_t>& bytes);
// The CHAP response MD5(identifier || secret || challenge).
std::array<std::uint8_t, 16> TargetChapResponse(std::uint8_t identifier, const std::string& secret,
                                                const std::vector<std::uint8_t>& challenge);
// "0x" and two upper-case hex digits per byte; and back (nullopt when the
// text is not hex).
std::string TargetHexText(const std::uint8_t* bytes, std::size_t n);
std::optional<std::vector<std::uint8_t>> TargetHexBytes(const std::string& text);

}  // namespace hosted::testing
