// RawInitiator: a minimal iSCSI initiator on a plain host socket, for tests
// of the test target and of the tgtd harness. It builds Login Requests and
// SCSI Commands by hand and reads whatever comes back, so tests can check a
// target's side of the conversation byte by byte.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <poll.h>

#include <cerrno>

#include "testing/IscsiTestTarget.h"

namespace hosted::testing {

// A client socket whose every wait is bounded in real time.
class RawSocket {
 public:
  // Holds a plain descriptor with no closing destructor, so copies and discarded temporaries leave
  // the socket open. The owner has to call Close() on exactly one copy.
  explicit RawSocket(int fd) : fd_(fd) {}
  int Fd() const { return fd_; }
  // Reads exactly n bytes; on failure `got` and `error` say how far it came
  // and why (0 for an orderly end or a time-out).
  bool ReadExactly(void* buffer, std::size_t n, std::size_t* got = nullptr, int* error = nullptr) {
    auto* p = static_cast<std::uint8_t*>(buffer);
    std::size_t total = 0;
    if (got != nullptr) *got = 0;
    if (error != nullptr) *error = 0;
    while (n > 0) {
      // The ten-second limit applies to each wait, not to the whole read, so a peer that trickles
      // bytes can keep this loop going longer.
      if (!WaitFor(POLLIN)) return false;
      ssize_t part = recv(fd_, p, n, 0);
      // A result of 0 is the peer's orderly end, which leaves `error` at 0; only a negative result
      // has an errno to report.
      if (part <= 0) {
        if (part < 0 && error != nullptr) *error = errno;
        return false;
      }
      p += part;
      n -= static_cast<std::size_t>(part);
      total += static_cast<std::size_t>(part);
      // Updated after each part, so a connection cut 24 bytes into a 48-byte header fails with
      // `got` at 24.
      if (got != nullptr) *got = total;
    }
    return true;
  }
  bool Write(const void* data, std::size_t n) {
    auto* p = static_cast<const std::uint8_t*>(data);
    while (n > 0) {
      if (!WaitFor(POLLOUT)) return false;
      // MSG_NOSIGNAL turns a write to a connection the peer has closed into an error return;
      // without it SIGPIPE could end the whole test process.
      ssize_t put = send(fd_, p, n, MSG_NOSIGNAL);
      if (put <= 0) return false;
      p += put;
      n -= static_cast<std::size_t>(put);
    }
    return true;
  }
  // What the next read sees: "data", "eof", "reset", "error" or "timeout".
  std::string NextEvent() {
    // A socket that was closed or never connected also answers "timeout", because WaitFor fails on
    // a negative descriptor.
    if (!WaitFor(POLLIN)) return "timeout";
    std::uint8_t byte;
    // MSG_PEEK leaves the byte queued, so a later ReadExactly still starts at the beginning of the
    // PDU.
    ssize_t got = recv(fd_, &byte, 1, MSG_PEEK);
    if (got > 0) return "data";
    if (got == 0) return "eof";
    return errno == ECONNRESET ? "reset" : "error";
  }
  void Close() {
    if (fd_ >= 0) (void)close(fd_);
    // With -1 stored, a second Close does nothing and later reads and writes fail at once in
    // WaitFor.
    fd_ = -1;
  }

 private:
  bool WaitFor(short events) {
    if (fd_ < 0) return false;
    pollfd p{fd_, events, 0};
    // Errors and hang-ups also make poll return a positive count. They pass as ready, and the recv
    // or send that follows then finds out what happened.
    return poll(&p, 1, 10000) > 0;
  }
  int fd_;
};

using KeyPairs = std::vector<std::pair<std::string, std::string>>;

// The first pair wins when a key is repeated, which matters for answers that Login joins from
// several rounds.
inline std::optional<std::string> FindKey(const KeyPairs& keys, const std::string& key) {
  for (const auto& [k, v] : keys) {
    if (k == key) return v;
  }
  return std::nullopt;
}

struct RawLoginOptions {
  std::string initiatorName = "iqn.2026-12.test.firmware:raw";
  std::string targetName;
  TargetAuth auth = TargetAuth::None;
  std::string chapName, chapSecret;
  std::string targetSecret;  // mutual: what the target must prove it knows
  KeyPairs operational = {{"HeaderDigest", "None"},          {"DataDigest", "None"},
                          {"ErrorRecoveryLevel", "0"},       {"InitialR2T", "No"},
                          {"ImmediateData", "Yes"},          {"MaxRecvDataSegmentLength", "65536"},
                          {"MaxBurstLength", "262144"},      {"FirstBurstLength", "65536"},
                          {"MaxConnections", "1"},           {"DataPDUInOrder", "Yes"},
                          {"DataSequenceInOrder", "Yes"},    {"DefaultTime2Wait", "2"},
                          {"DefaultTime2Retain", "20"},      {"MaxOutstandingR2T", "1"}};
};

struct RawLoginResult {
  bool completed = false;  // reached full feature phase
  // The value 0xff means no login response arrived, since 0 would read as success.
  std::uint8_t statusClass = 0xff;
  std::uint8_t statusDetail = 0xff;
  KeyPairs securityAnswer, operationalAnswer;  // whole texts, pieces joined
  std::vector<TargetPdu> responses;
  std::uint16_t tsih = 0;
  bool targetProved = false;  // mutual: the target's CHAP_R was right
};

// When `finished` stays false the command ended without a status, and `status` and `response` keep
// 0xff so they can't pass for a good result.
struct RawCommandResult {
  bool finished = false;
  std::uint8_t status = 0xff;
  std::uint8_t response = 0xff;
  std::uint8_t flags = 0;
  std::uint32_t residual = 0;
  std::vector<std::uint8_t> data;   // Data-In placed at its offsets
  std::vector<std::uint8_t> sense;  // without the length field
  std::vector<TargetPdu> pdus;      // everything received for the command
};

class RawInitiator {
 public:
  RawInitiator(const std::string& address, std::uint16_t port) : connection_(-1) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    (void)inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
    // If socket() itself failed, connect fails on the -1 as well, so both failures end with fd at
    // -1 and Connected() false.
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      (void)close(fd);
      fd = -1;
    }
    connection_ = RawSocket(fd);
  }
  ~RawInitiator() { connection_.Close(); }
  RawInitiator(const RawInitiator&) = delete;
  RawInitiator& operator=(const RawInitiator&) = delete;

  bool Connected() const { return connection_.Fd() >= 0; }
  RawSocket& Socket() { return connection_; }

  bool Send(const TargetPdu& pdu) {
    auto bytes = pdu.Serialize();
    return connection_.Write(bytes.data(), bytes.size());
  }
  std::optional<TargetPdu> Receive() {
    TargetPdu pdu;
    // Only the header read fills the lastReceive fields; a failure in the data segment below
    // leaves them showing a complete header.
    if (!connection_.ReadExactly(pdu.header.data(), 48, &lastReceiveBytes, &lastReceiveErrno)) return std::nullopt;
    std::uint32_t length = pdu.DataSegmentLength();
    // Data segments are padded to four bytes on the wire: a length of 5 gives 3 pad bytes and
    // reads 8, while a length of 8 gives none. The padding must be consumed here or the next
    // header would start inside it.
    std::size_t padded = length + (4 - length % 4) % 4;
    pdu.data.resize(padded);
    if (padded > 0 && !connection_.ReadExactly(pdu.data.data(), padded)) return std::nullopt;
    pdu.data.resize(length);
    // An R2T, or a Data-In without the S bit, does not use up a status number, so neither may
    // advance the StatSN that later requests acknowledge.
    if (pdu.Opcode() != iscsi_op::kDataIn && pdu.Opcode() != iscsi_op::kR2T) {
      std::uint32_t statSN = pdu.Get32(iscsi_field::kStatSN);
      expStatSN_ = statSN + 1;
    } else if (pdu.Opcode() == iscsi_op::kDataIn && (pdu.Flags() & 1) != 0) {
      expStatSN_ = pdu.Get32(iscsi_field::kStatSN) + 1;
    }
    return pdu;
  }

  TargetPdu LoginRequest(int csg, int nsg, bool transit, const KeyPairs& keys) {
    TargetPdu pdu;
    // 0x43 is the login opcode 0x03 with the immediate bit 0x40. Immediate requests do not use up
    // a CmdSN, which is why cmdSN_ is sent below but not advanced.
    pdu.header[0] = 0x43;
    // Moving from operational negotiation (1) to full feature phase (3) gives 0x80 | 1 << 2 | 3 =
    // 0x87.
    pdu.header[1] = std::uint8_t((transit ? 0x80 : 0) | csg << 2 | nsg);
    std::copy(isid_.begin(), isid_.end(), pdu.header.begin() + 8);
    // A zero TSIH asks for a new session; the target's own value comes back in the final response.
    pdu.Set16(14, 0);
    pdu.Set32(16, itt_);
    pdu.Set32(24, cmdSN_);
    pdu.Set32(28, expStatSN_);
    pdu.data = KeyText(keys);
    return pdu;
  }

  // Sends a login request and reads the whole answer, asking for the rest
  // of an answer that comes in pieces. The last response is returned; the
  // joined text goes to `keys`.
  std::optional<TargetPdu> Exchange(const TargetPdu& request, KeyPairs& keys, RawLoginResult& result) {
    if (!Send(request)) return std::nullopt;
    std::vector<std::uint8_t> text;
    for (int pieces = 0; pieces < 1000; ++pieces) {
      std::optional<TargetPdu> response = Receive();
      if (!response) return std::nullopt;
      result.responses.push_back(*response);
      result.statusClass = response->header[36];
      result.statusDetail = response->header[37];
      text.insert(text.end(), response->data.begin(), response->data.end());
      // 0x40 is the C bit, which promises more text. A non-zero status class ends the exchange
      // too, as a refused or redirected login has nothing further to ask for.
      if ((response->Flags() & 0x40) == 0 || result.statusClass != 0) {
        // Keys are parsed only after joining, because a piece may end in the middle of a pair. The
        // returned response is still the last piece alone, with its own flags.
        TargetPdu joined = *response;
        joined.data = text;
        keys = joined.Keys();
        return response;
      }
      // An empty request in the same stage with T clear fetches the next piece without proposing a
      // stage change.
      int csg = (request.Flags() >> 2) & 3;
      if (!Send(LoginRequest(csg, csg, false, {}))) return std::nullopt;
    }
    return std::nullopt;
  }

  RawLoginResult Login(const RawLoginOptions& options) {
    RawLoginResult result;
    bool chap = options.auth != TargetAuth::None;
    KeyPairs first = {{"InitiatorName", options.initiatorName},
                      {"SessionType", "Normal"},
                      {"TargetName", options.targetName},
                      {"AuthMethod", chap ? "CHAP" : "None"}};
    // Without CHAP the first request already asks to leave the security stage. With CHAP it has to
    // stay there until the proof has been sent.
    auto response = Exchange(LoginRequest(0, 1, !chap, first), result.securityAnswer, result);
    if (!response || result.statusClass != 0) return result;
    if (chap) {
      KeyPairs challenge;
      response = Exchange(LoginRequest(0, 1, false, {{"CHAP_A", "5"}}), challenge, result);
      if (!response || result.statusClass != 0) return result;
      auto id = FindKey(challenge, "CHAP_I");
      auto c = FindKey(challenge, "CHAP_C");
      if (!id || !c) return result;
      auto bytes = TargetHexBytes(*c);
      if (!bytes) return result;
      // The digest covers the decoded challenge bytes, not their hex text.
      auto r = TargetChapResponse(std::uint8_t(std::stoul(*id)), options.chapSecret, *bytes);
      KeyPairs answer = {{"CHAP_N", options.chapName}, {"CHAP_R", TargetHexText(r.data(), r.size())}};
      std::vector<std::uint8_t> own(16);
      // The challenge is fixed (0x30, 0x37, 0x3e and so on up to 0x99), so repeated runs put the
      // same bytes on the wire.
      for (std::size_t i = 0; i < own.size(); ++i) own[i] = std::uint8_t(0x30 + 7 * i);
      std::uint8_t ownId = 0x21;
      if (options.auth == TargetAuth::MutualChap) {
        answer.emplace_back("CHAP_I", std::to_string(ownId));
        answer.emplace_back("CHAP_C", TargetHexText(own.data(), own.size()));
      }
      KeyPairs proof;
      response = Exchange(LoginRequest(0, 1, true, answer), proof, result);
      if (!response || result.statusClass != 0) return result;
      if (options.auth == TargetAuth::MutualChap) {
        auto theirs = FindKey(proof, "CHAP_R");
        auto expected = TargetChapResponse(ownId, options.targetSecret, own);
        auto got = theirs ? TargetHexBytes(*theirs) : std::nullopt;
        // The size is checked first because std::equal would read 16 bytes from a shorter answer.
        result.targetProved = got && got->size() == 16 && std::equal(expected.begin(), expected.end(), got->begin());
        result.securityAnswer.insert(result.securityAnswer.end(), proof.begin(), proof.end());
      }
    }
    if ((response->Flags() & 0x80) == 0) return result;  // the target stays in the security stage
    response = Exchange(LoginRequest(1, 3, true, options.operational), result.operationalAnswer, result);
    if (!response || result.statusClass != 0) return result;
    // A target that stays in the stage (it declared something of its own)
    // is asked again, with nothing more to say.
    for (int round = 0; round < 4 && (response->Flags() & 0x80) == 0; ++round) {
      KeyPairs more;
      // Together with the first operational request this allows five attempts. After that the
      // login returns with `completed` false, although the status class may still be 0.
      response = Exchange(LoginRequest(1, 3, true, {}), more, result);
      if (!response || result.statusClass != 0) return result;
      result.operationalAnswer.insert(result.operationalAnswer.end(), more.begin(), more.end());
    }
    // Both T and a next stage of 3 are required; the mask leaves out the current-stage bits, so
    // 0x87 passes.
    if ((response->Flags() & 0x83) == 0x83) {
      result.completed = true;
      result.tsih = response->Get16(14);
      ApplyAnswers(result.operationalAnswer);
    }
    return result;
  }

  // How far the last failed header read came, and its errno.
  std::size_t lastReceiveBytes = 0;
  int lastReceiveErrno = 0;

  // The values this initiator sends with after the login.
  std::uint32_t targetMaxRecv = 8192;
  std::uint32_t firstBurst = 65536;
  std::uint32_t maxBurst = 262144;
  // A target that leaves InitialR2T unanswered keeps this value, so Command then sends no
  // unsolicited Data-Out.
  bool initialR2T = true;
  bool immediateData = true;

  // One SCSI command with up to `expected` bytes in (read) or `out` (write).
  // `tamper` may change the command's header before it goes out.
  RawCommandResult Command(const std::vector<std::uint8_t>& cdb, std::uint64_t lun, bool read,
                           std::uint32_t expected, const std::vector<std::uint8_t>& out = {},
                           const std::function<void(TargetPdu&)>& tamper = nullptr) {
    RawCommandResult result;
    bool write = !out.empty();
    TargetPdu command;
    command.header[0] = iscsi_op::kScsiCommand;
    std::uint32_t immediate = 0;
    // With 100000 bytes to write, a first burst of 65536 and a target limit of 8192, the command
    // carries 8192 bytes. If InitialR2T is No, seven Data-Out PDUs bring the total to 65536, and
    // the last 34464 bytes wait for R2Ts.
    if (write && immediateData) immediate = std::min({firstBurst, std::uint32_t(out.size()), targetMaxRecv});
    bool unsolicited = write && !initialR2T && immediate < std::min(firstBurst, std::uint32_t(out.size()));
    // The final bit 0x80 stays clear while unsolicited Data-Out is still to follow. The low 1
    // selects the simple task attribute.
    command.header[1] = std::uint8_t((unsolicited ? 0 : 0x80) | (read ? 0x40 : 0) | (write ? 0x20 : 0) | 1);
    command.header[9] = std::uint8_t(lun);
    // Incremented before use, so a command never shares the tag that the login requests carried.
    std::uint32_t itt = ++itt_;
    command.Set32(16, itt);
    command.Set32(20, write ? std::uint32_t(out.size()) : expected);
    command.Set32(24, cmdSN_++);
    command.Set32(28, expStatSN_);
    std::copy(cdb.begin(), cdb.begin() + std::min<std::size_t>(cdb.size(), 16), command.header.begin() + 32);
    command.data.assign(out.begin(), out.begin() + immediate);
    // Runs last so that its changes stand. The Data-Out PDUs below still use the local `itt`,
    // `lun` and `out`, whatever was changed in the header.
    if (tamper) tamper(command);
    if (!Send(command)) return result;
    // Sends one sequence of Data-Out in pieces the target accepts. DataSN restarts at 0 for each
    // sequence and the final bit marks the last piece; a zero length sends nothing and succeeds.
    auto burst = [&](std::uint32_t ttt, std::uint32_t offset, std::uint32_t length) {
      std::uint32_t sn = 0;
      while (length > 0) {
        std::uint32_t n = std::min(length, targetMaxRecv);
        TargetPdu pdu;
        pdu.header[0] = iscsi_op::kDataOut;
        pdu.header[1] = n == length ? 0x80 : 0;
        if (ttt != 0xffffffff) pdu.header[9] = std::uint8_t(lun);
        pdu.Set32(16, itt);
        pdu.Set32(20, ttt);
        pdu.Set32(28, expStatSN_);
        pdu.Set32(36, sn++);
        pdu.Set32(40, offset);
        pdu.data.assign(out.begin() + offset, out.begin() + offset + n);
        if (!Send(pdu)) return false;
        offset += n;
        length -= n;
      }
      return true;
    };
    if (unsolicited) {
      std::uint32_t end = std::min(firstBurst, std::uint32_t(out.size()));
      // The tag 0xffffffff marks data no R2T asked for; solicited data returns the R2T's own tag
      // instead.
      if (!burst(0xffffffff, immediate, end - immediate)) return result;
    }
    result.data.assign(expected, 0);
    for (;;) {
      std::optional<TargetPdu> pdu = Receive();
      if (!pdu) return result;
      result.pdus.push_back(*pdu);
      if (pdu->Opcode() == iscsi_op::kR2T) {
        std::uint32_t offset = pdu->Get32(40), length = pdu->Get32(44);
        // The sum is widened because in 32 bits an offset of 0xffffff00 plus a length of 0x200
        // would wrap to 0x100 and pass the check.
        if (std::uint64_t(offset) + length > out.size()) return result;
        if (!burst(pdu->Get32(20), offset, length)) return result;
      } else if (pdu->Opcode() == iscsi_op::kDataIn) {
        std::uint32_t offset = pdu->Get32(40);
        if (std::uint64_t(offset) + pdu->data.size() > result.data.size()) return result;
        std::copy(pdu->data.begin(), pdu->data.end(), result.data.begin() + offset);
        // The S bit means the status travels with this data, so no SCSI Response will follow and
        // waiting for one would run into the time-out.
        if ((pdu->Flags() & 1) != 0) {
          result.finished = true;
          result.status = pdu->header[3];
          result.response = 0;
          result.flags = pdu->Flags();
          result.residual = pdu->Get32(44);
          return result;
        }
      } else if (pdu->Opcode() == iscsi_op::kScsiResponse) {
        result.finished = true;
        result.response = pdu->header[2];
        result.status = pdu->header[3];
        result.flags = pdu->Flags();
        result.residual = pdu->Get32(44);
        if (pdu->data.size() >= 2) {
          std::size_t n = std::size_t(pdu->data[0] << 8 | pdu->data[1]);
          // The claimed sense length is capped by what arrived: 20 data bytes claiming 252 of
          // sense yield 18.
          result.sense.assign(pdu->data.begin() + 2, pdu->data.begin() + 2 + std::min(n, pdu->data.size() - 2));
        }
        return result;
      } else if (pdu->Opcode() != iscsi_op::kNopIn) {
        // A NOP-In is recorded and skipped, but other opcodes such as a Reject end the command
        // unfinished, with the PDU last in `pdus`.
        return result;
      }
    }
  }

 private:
  // Keys the target did not answer leave the current values in place. MaxRecvDataSegmentLength is
  // the target's own declaration and so limits what is sent to it, not what it sends.
  void ApplyAnswers(const KeyPairs& answers) {
    if (auto v = FindKey(answers, "MaxRecvDataSegmentLength")) targetMaxRecv = std::uint32_t(std::stoul(*v));
    if (auto v = FindKey(answers, "FirstBurstLength")) firstBurst = std::uint32_t(std::stoul(*v));
    if (auto v = FindKey(answers, "MaxBurstLength")) maxBurst = std::uint32_t(std::stoul(*v));
    if (auto v = FindKey(answers, "InitialR2T")) initialR2T = *v == "Yes";
    if (auto v = FindKey(answers, "ImmediateData")) immediateData = *v == "Yes";
  }

  RawSocket connection_;
  std::array<std::uint8_t, 6> isid_{0x80, 0x12, 0x34, 0x56, 0x00, 0x01};
  std::uint32_t itt_ = 1;
  std::uint32_t cmdSN_ = 1;
  // Stays 0 in the first login request; Receive then takes the numbering from whatever StatSN the
  // target starts with.
  std::uint32_t expStatSN_ = 0;
};

}  // namespace hosted::testing
