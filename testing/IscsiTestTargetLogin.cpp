// The test target's side of the login: the security stage (no
// authentication, one-way and mutual CHAP), redirection, the operational
// answers and login answers sent in pieces.
#include <random>

#include "testing/IscsiTestTargetConnection.h"

namespace hosted::testing {
namespace {

// Flag bits in byte 1 of a login PDU. The T bit asks for, or grants, the move to the next stage,
// and the C bit says the text goes on in another PDU.
constexpr std::uint8_t kTransit = 0x80;
constexpr std::uint8_t kContinue = 0x40;
// Upper bound for the text of one login answer. SendLoginPiece lets config.loginSplitBytes lower
// it but not raise it.
constexpr std::size_t kLoginTextLimit = 8192;

// Packs the current stage into bits 3-2 and the next stage into bits 1-0: Stages(1, 3) is 0x07,
// and 0x87 once kTransit is added. The masks keep a stage number from spilling into the T and C
// bits.
std::uint8_t Stages(int csg, int nsg) { return std::uint8_t((csg & 3) << 2 | (nsg & 3)); }

// Compares whole comma-separated items, case-sensitively and without trimming spaces, so a longer
// name that merely contains the value does not match.
bool ListHas(const std::string& list, const std::string& value) {
  std::size_t at = 0;
  // For "CHAP,None" (9 characters) the items start at 0 and 5. After the last one `at` becomes 10,
  // past the size, which ends the loop. The <= lets an empty list or a trailing comma count as one
  // empty item.
  while (at <= list.size()) {
    std::size_t comma = list.find(',', at);
    if (comma == std::string::npos) comma = list.size();
    if (list.compare(at, comma - at, value) == 0) return true;
    at = comma + 1;
  }
  return false;
}

// Accepts plain decimal digits only; empty, signed, hexadecimal or longer text gives nullopt. The
// limit of 12 digits keeps the value below 10^12, so the accumulation cannot overflow 64 bits.
std::optional<std::uint64_t> Number(const std::string& text) {
  if (text.empty() || text.size() > 12) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + std::uint64_t(c - '0');
  }
  return value;
}

// Adds key=answer unless a test overrides (or omits) the answer; returns the
// answer that went out, if any.
std::optional<std::string> Answer(TextPairs& out, const IscsiTargetConfig& config, const std::string& key,
                                  const std::string& answer) {
  auto it = config.answers.find(key);
  if (it == config.answers.end()) {
    out.emplace_back(key, answer);
    return answer;
  }
  // An entry without a value leaves the key out of the answer. The caller gets nullopt and then
  // keeps the value it computed, as the CHAP_I and numeric keys do.
  if (!it->second) return std::nullopt;
  out.emplace_back(key, *it->second);
  return it->second;
}

}  // namespace

// Call this once for each PDU that really goes out: Stamp is told that the PDU carries status, so
// every call uses up a StatSN. The handle is copied from `tsih` here, so a new one has to be
// stored before the call.
TargetPdu IscsiTestTarget::Connection::LoginResponseHeader(const TargetPdu& request) {
  TargetPdu response;
  response.header[0] = iscsi_op::kLoginResponse;
  // Bytes 8 to 13 are the ISID, the same bytes HandleLogin remembers, echoed back to the
  // initiator.
  std::copy(request.header.begin() + 8, request.header.begin() + 14, response.header.begin() + 8);
  response.Set16(14, tsih);
  response.Set32(iscsi_field::kInitiatorTaskTag, request.Get32(iscsi_field::kInitiatorTaskTag));
  Stamp(response, true);
  return response;
}

// Ends the login for refusals and redirections alike. The text in `keys` goes out in a single PDU
// and does not pass through the splitting in SendLoginPiece.
void IscsiTestTarget::Connection::SendLoginFailure(const TargetPdu& request, std::uint8_t statusClass,
                                                   std::uint8_t detail, const TextPairs& keys) {
  TargetPdu response = LoginResponseHeader(request);
  // Without the T bit and with both stages equal, the answer grants no move.
  response.header[1] = Stages(stage, stage);
  response.header[iscsi_field::kLoginStatusClass] = statusClass;
  response.header[iscsi_field::kLoginStatusDetail] = detail;
  response.data = KeyText(keys);
  // Set whether or not the answer gets out, so HandleLogin meets any later Login Request with a
  // violation and a close.
  loginOver = true;
  if (!Emit(std::move(response))) return;
  // A target drops the connection after a failed login; a redirected
  // initiator goes on its own.
  if (statusClass != 1) Finish(PduEvent::Action::Close);
}

// Stores the whole answer in the connection and sends its first piece. HandleLogin sends the
// others, one for each further Login Request, and does not reach the stage handlers until the
// answer is used up, so a pending answer is not overwritten.
void IscsiTestTarget::Connection::SendLoginAnswer(const TargetPdu& request, const TextPairs& keys,
                                                  std::uint8_t flags, bool completes) {
  answerRest = KeyText(keys);
  answerFinalFlags = flags;
  // Taken from the flags and not from `stage`, because the stage handlers have already moved
  // `stage` on when they grant a transit. Flags of 0x87 give 1, the stage the answer belongs to.
  answerCsg = std::uint8_t((flags >> 2) & 3);
  answerCompletesLogin = completes;
  SendLoginPiece(request);
}

// Sends the next piece of the pending answer: C set while more follows.
void IscsiTestTarget::Connection::SendLoginPiece(const TargetPdu& request) {
  IscsiTargetConfig config = Config();
  std::size_t limit = config.loginSplitBytes == 0 ? kLoginTextLimit : std::min(config.loginSplitBytes, kLoginTextLimit);
  // Decided before the piece is cut off. With a limit of 100, an answer of 250 bytes goes out as
  // 100, 100 and 50, and only the third is last. An answer without text counts as last at once and
  // goes out as one empty PDU.
  bool last = answerRest.size() <= limit;
  // The session gets its handle with the answer that ends the login.
  if (last && answerCompletesLogin) tsih = config.tsih;
  TargetPdu response = LoginResponseHeader(request);
  std::size_t n = std::min(limit, answerRest.size());
  response.data.assign(answerRest.begin(), answerRest.begin() + std::ptrdiff_t(n));
  answerRest.erase(answerRest.begin(), answerRest.begin() + std::ptrdiff_t(n));
  if (last) {
    // Only the last piece carries the real flags, so the T bit reaches the initiator together with
    // the end of the text.
    response.header[1] = answerFinalFlags;
  } else {
    response.header[1] = std::uint8_t(kContinue | Stages(answerCsg, answerCsg));
  }
  // Counted before it goes out, so a test that has read the answer sees it.
  if (last && answerCompletesLogin) {
    // The login counts as complete only with the last piece, even though `stage` was advanced when
    // the answer was built. From here on HandleLogin refuses further Login Requests.
    fullFeature = true;
    ++target.loginsCompleted_;
  }
  (void)Emit(std::move(response));
}

void IscsiTestTarget::Connection::HandleLogin(const TargetPdu& request) {
  IscsiTargetConfig config = Config();
  std::uint8_t flags = request.Flags();
  bool transit = (flags & kTransit) != 0;
  bool more = (flags & kContinue) != 0;
  int csg = (flags >> 2) & 3;
  if (fullFeature || loginOver) {
    Violation("a Login Request after the login was over");
    Finish(PduEvent::Action::Close);
    return;
  }
  if (!numbered) {
    numbered = true;
    statSN = config.firstStatSN;
    statSNWritten = exchangeStatusEnd = lastExpStatSN = statSN;
    expCmdSN = request.Get32(24);
    RefreshWindow();
    std::copy(request.header.begin() + 8, request.header.begin() + 14, isid.begin());
  } else {
    CheckExpStatSN(request);
    if (!std::equal(isid.begin(), isid.end(), request.header.begin() + 8)) Violation("ISID changed during the login");
  }
  if (request.header[0] != 0x43) Violation("Login Request without the immediate bit");
  if (request.header[3] > 0) {
    SendLoginFailure(request, 2, 0x05);  // no version in common
    return;
  }
  if (transit && more) Violation("Login Request with both T and C");

  if (!answerRest.empty()) {
    if (!request.data.empty() || transit || more) {
      Violation("a Login Request with text while the target's answer was incomplete");
    }
    SendLoginPiece(request);
    return;
  }
  requestText.insert(requestText.end(), request.data.begin(), request.data.end());
  if (more) {
    // The rest of the request follows; acknowledge this part with nothing.
    TargetPdu response = LoginResponseHeader(request);
    response.header[1] = Stages(stage, stage);
    (void)Emit(std::move(response));
    return;
  }
  bool malformed = false;
  TextPairs keys = SplitKeys(requestText, malformed);
  requestText.clear();
  if (malformed) {
    Violation("malformed login text");
    SendLoginFailure(request, 2, 0x00);
    return;
  }
  if (csg != stage) {
    Violation("Login Request for stage " + std::to_string(csg) + " in stage " + std::to_string(stage));
    SendLoginFailure(request, 2, 0x00);
    return;
  }
  if (stage == 0) {
    Security(request, std::move(keys));
  } else if (stage == 1) {
    Operational(request, std::move(keys));
  } else {
    Violation("Login Request for an invalid stage");
    SendLoginFailure(request, 2, 0x00);
  }
}

// Advances one step per complete request: Start checks the names and picks the method,
// MethodAgreed sends the challenge, ChallengeSent checks the response, and Done only waits for the
// initiator to move on. Each step either refuses the login or answers through `finish`.
void IscsiTestTarget::Connection::Security(const TargetPdu& request, TextPairs keys) {
  IscsiTargetConfig config = Config();
  std::uint8_t flags = request.Flags();
  bool transit = (flags & kTransit) != 0;
  int nsg = flags & 3;
  // The security stage can lead to the operational stage (1) or straight to full feature phase
  // (3).
  if (transit && nsg != 1 && nsg != 3) {
    Violation("transit to stage " + std::to_string(nsg));
    SendLoginFailure(request, 2, 0x00);
    return;
  }
  TextPairs answer;
  // Moves on when the initiator asked to and the stage allows it.
  auto finish = [&](bool allowTransit) {
    std::uint8_t out = Stages(0, 0);
    bool completes = false;
    if (transit && allowTransit) {
      // A granted move to stage 1 gives flags of 0x81, and one to stage 3 gives 0x83, which also
      // completes the login. In any other case the answer stays at 0x00 and the initiator has to
      // ask again.
      out = std::uint8_t(kTransit | Stages(0, nsg));
      stage = nsg;
      completes = nsg == 3;
    }
    SendLoginAnswer(request, answer, out, completes);
  };

  switch (securityStep) {
    case SecurityStep::Start: {
      std::optional<std::string> name = TakeKey(keys, "InitiatorName");
      std::optional<std::string> type = TakeKey(keys, "SessionType");
      std::optional<std::string> targetName = TakeKey(keys, "TargetName");
      std::optional<std::string> methods = TakeKey(keys, "AuthMethod");
      if (!name || name->empty()) {
        Violation("first Login Request without InitiatorName");
        SendLoginFailure(request, 2, 0x07);  // missing parameter
        return;
      }
      bool discovery = type && *type == "Discovery";
      // A discovery session need not name a target; any other session has to name exactly the
      // configured one.
      if (!discovery && (!targetName || *targetName != config.targetName)) {
        SendLoginFailure(request, 2, 0x03);  // not found
        return;
      }
      bool redirect;
      {
        // The check and the count share one lock, so logins arriving in parallel cannot together
        // exceed the limit. With redirectLogins at 1, the first login finds 0 and is redirected,
        // and the second finds 1 and goes on. A negative limit redirects every login that gets
        // here while addresses are configured.
        std::lock_guard<std::mutex> lock(target.mutex_);
        redirect = !config.redirectAddresses.empty() &&
                   (config.redirectLogins < 0 || target.redirected_ < config.redirectLogins);
        if (redirect) ++target.redirected_;
      }
      if (redirect) {
        TextPairs addresses;
        for (const auto& address : config.redirectAddresses) addresses.emplace_back("TargetAddress", address);
        // Class 1 marks a redirection, for which SendLoginFailure leaves the connection open.
        SendLoginFailure(request, 1, config.redirectDetail, addresses);
        return;
      }
      std::string wanted = config.auth == TargetAuth::None ? "None" : "CHAP";
      // A request that offers no AuthMethod ends in "Reject" just like one that offers only
      // unsuitable methods.
      std::string chosen = methods && ListHas(*methods, wanted) ? wanted : "Reject";
      std::optional<std::string> sent = Answer(answer, config, "AuthMethod", chosen);
      (void)Answer(answer, config, "TargetPortalGroupTag", std::to_string(config.portalGroupTag));
      if (chosen == "Reject") {
        SendLoginFailure(request, 2, 0x01, answer);  // authentication failure
        return;
      }
      // Follows what was sent, not what was chosen: when a test replaces or omits the AuthMethod
      // answer, the next step matches what the initiator saw.
      chapChosen = sent && *sent == "CHAP";
      securityStep = chapChosen ? SecurityStep::MethodAgreed : SecurityStep::Done;
      // With CHAP agreed, a request to move on is held back, since the exchange has yet to take
      // place.
      finish(!chapChosen);
      return;
    }
    case SecurityStep::MethodAgreed: {
      // CHAP_A is a list of algorithm numbers; 5 stands for MD5 and is the only one accepted.
      std::optional<std::string> algorithms = TakeKey(keys, "CHAP_A");
      if (!algorithms || !ListHas(*algorithms, "5")) {
        (void)Answer(answer, config, "CHAP_A", "Reject");
        SendLoginFailure(request, 2, 0x01, answer);
        return;
      }
      std::random_device random;
      challenge.resize(config.challengeLength);
      for (auto& byte : challenge) byte = std::uint8_t(random());
      chapIdentifier = config.chapIdentifier;
      (void)Answer(answer, config, "CHAP_A", "5");
      std::optional<std::string> id = Answer(answer, config, "CHAP_I", std::to_string(chapIdentifier));
      std::optional<std::string> text =
          Answer(answer, config, "CHAP_C", TargetHexText(challenge.data(), challenge.size()));
      // The target checks the answer to what it actually sent.
      if (id) {
        // An override that does not read as a number leaves the configured identifier in place.
        // One that does is cut to a byte, so "260" is checked as 4.
        if (auto n = Number(*id)) chapIdentifier = std::uint8_t(*n);
      }
      if (text) {
        if (auto bytes = TargetHexBytes(*text)) challenge = *bytes;
      }
      securityStep = SecurityStep::ChallengeSent;
      finish(false);
      return;
    }
    case SecurityStep::ChallengeSent: {
      std::optional<std::string> name = TakeKey(keys, "CHAP_N");
      std::optional<std::string> response = TakeKey(keys, "CHAP_R");
      std::optional<std::string> theirId = TakeKey(keys, "CHAP_I");
      std::optional<std::string> theirChallenge = TakeKey(keys, "CHAP_C");
      std::optional<std::vector<std::uint8_t>> bytes;
      if (response) bytes = TargetHexBytes(*response);
      auto expected = TargetChapResponse(chapIdentifier, config.initiatorChapSecret, challenge);
      // The length is tested before std::equal runs, because that call reads from `bytes` without
      // knowing where it ends.
      if (!name || *name != config.initiatorChapName || !bytes || bytes->size() != 16 ||
          !std::equal(expected.begin(), expected.end(), bytes->begin())) {
        SendLoginFailure(request, 2, 0x01);
        return;
      }
      bool mutual = theirId && theirChallenge;
      // The initiator's identifier and challenge are only usable together; neither of them means
      // one-way CHAP.
      if (theirId.has_value() != theirChallenge.has_value()) {
        SendLoginFailure(request, 2, 0x07);  // half a challenge
        return;
      }
      // MutualChap insists on being challenged. Otherwise an initiator may still send a challenge,
      // and it is answered as long as a target secret is configured.
      if (!mutual && config.auth == TargetAuth::MutualChap) {
        SendLoginFailure(request, 2, 0x01);
        return;
      }
      if (mutual) {
        std::optional<std::uint64_t> id = Number(*theirId);
        std::optional<std::vector<std::uint8_t>> theirs = TargetHexBytes(*theirChallenge);
        // A challenge the target sent itself, coming back, is a reflection
        // attack: answering it would hand out the answer to its own question.
        if (!id || *id > 255 || !theirs || theirs->empty() || theirs->size() > 1024 || *theirs == challenge ||
            config.targetChapSecret.empty()) {
          SendLoginFailure(request, 2, 0x01);
          return;
        }
        // The roles are reversed here: identifier and challenge come from the initiator and the
        // secret is the target's. The range check above means the cast loses nothing.
        auto ours = TargetChapResponse(std::uint8_t(*id), config.targetChapSecret, *theirs);
        (void)Answer(answer, config, "CHAP_N", config.targetChapName);
        (void)Answer(answer, config, "CHAP_R", TargetHexText(ours.data(), ours.size()));
      }
      securityStep = SecurityStep::Done;
      finish(true);
      return;
    }
    case SecurityStep::Done:
      // Reached when authentication is settled but the initiator did not ask to move on in that
      // request. It can repeat until a request has the T bit.
      finish(true);
      return;
  }
}

void IscsiTestTarget::Connection::Operational(const TargetPdu& request, TextPairs keys) {
  IscsiTargetConfig config = Config();
  std::uint8_t flags = request.Flags();
  bool transit = (flags & kTransit) != 0;
  int nsg = flags & 3;
  if (transit && nsg != 3) {
    Violation("transit from the operational stage to stage " + std::to_string(nsg));
    SendLoginFailure(request, 2, 0x00);
    return;
  }
  TextPairs answer;
  bool declared = false;
  auto yes = [](bool b) { return std::string(b ? "Yes" : "No"); };
  // The outcome the target acts on: the answer it sent when that reads,
  // otherwise what it computed.
  auto numberOf = [](const std::optional<std::string>& sent, std::uint64_t computed) {
    if (sent) {
      if (auto n = Number(*sent)) return *n;
    }
    return computed;
  };
  auto boolOf = [](const std::optional<std::string>& sent, bool computed) {
    if (sent && (*sent == "Yes" || *sent == "No")) return *sent == "Yes";
    return computed;
  };
  for (const auto& [key, offer] : keys) {
    std::optional<std::uint64_t> n = Number(offer);
    if (key == "HeaderDigest" || key == "DataDigest") {
      (void)Answer(answer, config, key, ListHas(offer, "None") ? "None" : "Reject");
    } else if (key == "ErrorRecoveryLevel") {
      (void)Answer(answer, config, key, std::to_string(std::min<std::uint64_t>(n.value_or(0), config.errorRecoveryLevel)));
    } else if (key == "InitialR2T") {
      bool outcome = offer == "Yes" || config.initialR2T;
      initialR2T = boolOf(Answer(answer, config, key, yes(outcome)), outcome);
    } else if (key == "ImmediateData") {
      bool outcome = offer == "Yes" && config.immediateData;
      immediateData = boolOf(Answer(answer, config, key, yes(outcome)), outcome);
    } else if (key == "MaxRecvDataSegmentLength") {
      if (!n || *n < 512 || *n > (1u << 24) - 1) Violation("MaxRecvDataSegmentLength " + offer + " declared");
      initiatorMaxRecv = std::uint32_t(std::clamp<std::uint64_t>(n.value_or(8192), 512, (1u << 24) - 1));
      targetMaxRecv = std::uint32_t(numberOf(Answer(answer, config, key, std::to_string(config.maxRecvDataSegmentLength)),
                                             config.maxRecvDataSegmentLength));
      declared = true;
    } else if (key == "MaxBurstLength") {
      std::uint64_t outcome = std::min<std::uint64_t>(n.value_or(262144), config.maxBurstLength);
      maxBurstLength = std::uint32_t(numberOf(Answer(answer, config, key, std::to_string(outcome)), outcome));
    } else if (key == "FirstBurstLength") {
      // Never above MaxBurstLength, which the protocol forbids.
      std::uint64_t outcome = std::min<std::uint64_t>({n.value_or(65536), config.firstBurstLength, config.maxBurstLength});
      firstBurstLength = std::uint32_t(numberOf(Answer(answer, config, key, std::to_string(outcome)), outcome));
    } else if (key == "MaxConnections") {
      (void)Answer(answer, config, key, "1");
    } else if (key == "DataPDUInOrder" || key == "DataSequenceInOrder") {
      (void)Answer(answer, config, key, "Yes");
    } else if (key == "DefaultTime2Wait") {
      (void)Answer(answer, config, key, std::to_string(std::max<std::uint64_t>(n.value_or(2), config.defaultTime2Wait)));
    } else if (key == "DefaultTime2Retain") {
      (void)Answer(answer, config, key,
                   std::to_string(std::min<std::uint64_t>(n.value_or(20), config.defaultTime2Retain)));
    } else if (key == "MaxOutstandingR2T") {
      (void)Answer(answer, config, key, std::to_string(std::min<std::uint64_t>(n.value_or(1), config.maxOutstandingR2T)));
    } else if (key == "IFMarker" || key == "OFMarker") {
      (void)Answer(answer, config, key, "No");
    } else if (key == "InitiatorName" || key == "TargetName" || key == "SessionType" || key == "InitiatorAlias" ||
               key == "AuthMethod") {
      // Declarations of the security stage: nothing to answer here.
    } else {
      (void)Answer(answer, config, key, "NotUnderstood");
    }
  }
  if (!declared && !keys.empty()) {
    // The target declares its own receive limit even when not asked.
    targetMaxRecv = std::uint32_t(numberOf(
        Answer(answer, config, "MaxRecvDataSegmentLength", std::to_string(config.maxRecvDataSegmentLength)),
        config.maxRecvDataSegmentLength));
  }
  if (!config.targetAlias.empty()) (void)Answer(answer, config, "TargetAlias", config.targetAlias);
  answer.insert(answer.end(), config.extraOperationalAnswers.begin(), config.extraOperationalAnswers.end());

  std::uint8_t out = Stages(1, 1);
  bool completes = false;
  if (transit && operationalHeld < config.holdOperationalStage) {
    ++operationalHeld;
  } else if (transit) {
    out = std::uint8_t(kTransit | Stages(1, 3));
    stage = 3;
    completes = true;
  }
  SendLoginAnswer(request, answer, out, completes);
}

}  // namespace hosted::testing
