#include "iscsi/IscsiChapStage.h"

#include "iscsi/Chap.h"
#include "iscsi/IscsiLoginKeys.h"
#include "iscsi/IscsiPdu.h"
#include "iscsi/IscsiTextConversions.h"
#include "lib/base/Format.h"
#include "lib/base/Pool.h"
#include "lib/base/ScopeGuard.h"
#include "lib/base/String.h"

namespace {

// The length of a text field that must hold its terminator within Size;
// a field without one counts as Size long, never more.
UINTN BoundedLength(const CHAR8* Field, UINTN Size) {
  UINTN length = 0;
  while (length < Size && Field[length] != '\0') ++length;
  return length;
}

BOOLEAN IsDecimal(const CHAR8* Text) {
  if (*Text == '\0') return FALSE;
  for (const CHAR8* p = Text; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return FALSE;
  }
  return TRUE;
}

BOOLEAN IsHexDigit(CHAR8 C) {
  return (C >= '0' && C <= '9') || (C >= 'a' && C <= 'f') || (C >= 'A' && C <= 'F') ? TRUE : FALSE;
}

// TargetPortalGroupTag is a 16-bit binary value: decimal, or hexadecimal
// after "0x" (any number of leading zeros). A larger number must not be cut
// down to another target's tag.
BOOLEAN ReadPortalGroupTag(const CHAR8* Text, UINT16* Tag) {
  UINT32 value = 0;
  if (Text[0] == '0' && (Text[1] == 'x' || Text[1] == 'X')) {
    const CHAR8* p = Text + 2;
    if (*p == '\0') return FALSE;
    for (; *p != '\0'; ++p) {
      if (!IsHexDigit(*p)) return FALSE;
      const CHAR8 c = *p;
      const UINT32 digit = c <= '9' ? UINT32(c - '0') : (c | 0x20) - 'a' + 10;
      value = value * 16 + digit;
      if (value > 0xFFFF) return FALSE;
    }
  } else {
    if (!IsDecimal(Text)) return FALSE;
    for (const CHAR8* p = Text; *p != '\0'; ++p) {
      value = value * 10 + UINT32(*p - '0');
      if (value > 0xFFFF) return FALSE;
    }
  }
  *Tag = UINT16(value);
  return TRUE;
}

BOOLEAN ChapConfigured(const ISCSI_SESSION_STATE* Session) {
  return Session->ChapSettings.ChapMode != ISCSI_CHAP_NONE ? TRUE : FALSE;
}

ISCSI_LOGIN_REQUEST* RequestHeader(PACKET_BUFFER* Pdu) {
  if (Pdu == nullptr || Pdu->TotalLength < ISCSI_BHS_LENGTH) return nullptr;
  UINT32 slice = 0;
  UINT8* header = PacketBufferByteAt(Pdu, 0, &slice);
  if (header == nullptr || UINTN(Pdu->Slices[slice].DataEnd - header) < ISCSI_BHS_LENGTH) return nullptr;
  return reinterpret_cast<ISCSI_LOGIN_REQUEST*>(header);
}

// CHAP_N, CHAP_R and in mutual mode the own identifier and challenge.
EFI_STATUS PutAnswer(ISCSI_CONNECTION_STATE* Connection, PACKET_BUFFER* Pdu) {
  ISCSI_SESSION_STATE* session = Connection->Session;
  CHAR8 hex[ISCSI_CHAP_HEX_TEXT_SIZE];
  ScopeGuard wipeHex([&] { WipeSecretBytes(hex, sizeof hex); });

  CHAR8 name[ISCSI_CHAP_NAME_SIZE + 1];
  UINTN nameLength = BoundedLength(session->ChapSettings.InitiatorChapName, ISCSI_CHAP_NAME_SIZE);
  for (UINTN i = 0; i < nameLength; ++i) name[i] = session->ChapSettings.InitiatorChapName[i];
  name[nameLength] = '\0';
  EFI_STATUS status = AppendTextKey(Pdu, "CHAP_N", name);
  if (EFI_ERROR(status)) return status;

  UINTN size = sizeof hex;
  status = BytesToHexText(session->InitiatorAnswer, ISCSI_CHAP_RESPONSE_SIZE, hex, &size);
  if (EFI_ERROR(status)) return status;
  status = AppendTextKey(Pdu, "CHAP_R", hex);
  if (EFI_ERROR(status)) return status;

  if (session->ChapSettings.ChapMode == ISCSI_CHAP_MUTUAL) {
    UINT8 identifier = 0;
    FillRandomBytes(&identifier, 1);
    session->OwnChallengeId = identifier;
    CHAR8 decimal[8];
    (void)FormatAscii(decimal, sizeof decimal, "%d", UINT32(identifier));
    status = AppendTextKey(Pdu, "CHAP_I", decimal);
    if (EFI_ERROR(status)) return status;

    FillRandomBytes(session->OwnChallenge, ISCSI_CHAP_OWN_CHALLENGE_LENGTH);
    session->OwnChallengeLength = ISCSI_CHAP_OWN_CHALLENGE_LENGTH;
    size = sizeof hex;
    status = BytesToHexText(session->OwnChallenge, ISCSI_CHAP_OWN_CHALLENGE_LENGTH, hex, &size);
    if (EFI_ERROR(status)) return status;
    status = AppendTextKey(Pdu, "CHAP_C", hex);
    if (EFI_ERROR(status)) return status;
    Connection->AuthStep = AUTH_STEP_TARGET_CHECK;
  }
  return EFI_SUCCESS;
}

// The first response: the method agreed and the portal group tag.
EFI_STATUS TakeMethod(ISCSI_CONNECTION_STATE* Connection, LIST_LINK* Keys) {
  ISCSI_SESSION_STATE* session = Connection->Session;
  const CHAR8* tag = TakeTextKey(Keys, "TargetPortalGroupTag");
  const CHAR8* method = TakeTextKey(Keys, "AuthMethod");
  if (tag == nullptr || method == nullptr) return EFI_PROTOCOL_ERROR;
  UINT16 value = 0;
  if (!ReadPortalGroupTag(tag, &value)) return EFI_PROTOCOL_ERROR;
  BOOLEAN chap = AsciiStrCompare(method, "CHAP") == 0 ? TRUE : FALSE;
  if (chap != ChapConfigured(session)) return EFI_PROTOCOL_ERROR;
  session->TargetPortalGroupTag = value;
  Connection->AuthStep = AUTH_STEP_METHOD_AGREED;
  return EFI_SUCCESS;
}

// The target's challenge, answered at once.
EFI_STATUS TakeChallenge(ISCSI_CONNECTION_STATE* Connection, LIST_LINK* Keys) {
  ISCSI_SESSION_STATE* session = Connection->Session;
  const CHAR8* algorithm = TakeTextKey(Keys, "CHAP_A");
  const CHAR8* identifier = TakeTextKey(Keys, "CHAP_I");
  const CHAR8* challenge = TakeTextKey(Keys, "CHAP_C");
  if (algorithm == nullptr || identifier == nullptr || challenge == nullptr) return EFI_PROTOCOL_ERROR;
  if (!IsDecimal(algorithm) || AsciiDecimalToUint64(algorithm) != CHAP_ALGORITHM_MD5) return EFI_PROTOCOL_ERROR;

  UINTN length = ISCSI_CHAP_CHALLENGE_MAX;
  // A longer challenge is not answered as far as it fits: the response to
  // a cut challenge could only be refused, after one more round.
  if (HexTextToBytes(session->TargetChallenge, &length, challenge) != EFI_SUCCESS) return EFI_PROTOCOL_ERROR;
  session->TargetChallengeId = UINT32(AsciiDecimalToUint64(identifier));
  session->TargetChallengeLength = UINT32(length);
  Connection->AuthStep = AUTH_STEP_ANSWER_DUE;

  const CHAR8* secret = session->ChapSettings.InitiatorChapSecret;
  return ComputeChapResponse(session->TargetChallengeId, reinterpret_cast<const UINT8*>(secret),
                             BoundedLength(secret, ISCSI_CHAP_SECRET_SIZE), session->TargetChallenge,
                             session->TargetChallengeLength, session->InitiatorAnswer);
}

// Mutual mode: the target's answer to the own challenge.
EFI_STATUS CheckTarget(ISCSI_CONNECTION_STATE* Connection, LIST_LINK* Keys) {
  const CHAR8* name = TakeTextKey(Keys, "CHAP_N");
  const CHAR8* response = TakeTextKey(Keys, "CHAP_R");
  if (name == nullptr || response == nullptr) return EFI_PROTOCOL_ERROR;
  UINT8 received[ISCSI_CHAP_RESPONSE_SIZE] = {};
  UINTN length = sizeof received;
  // Anything but exactly 16 bytes cannot be the response; it is not
  // compared as far as it goes.
  if (HexTextToBytes(received, &length, response) != EFI_SUCCESS || length != sizeof received) {
    return EFI_SECURITY_VIOLATION;
  }
  return VerifyTargetResponse(Connection->Session, received);
}

}  // namespace

EFI_STATUS PutSecurityKeys(ISCSI_CONNECTION_STATE* Connection, PACKET_BUFFER* Pdu) {
  ISCSI_LOGIN_REQUEST* header = RequestHeader(Pdu);
  if (header == nullptr) return EFI_PROTOCOL_ERROR;
  ISCSI_SESSION_STATE* session = Connection->Session;
  EFI_STATUS status = EFI_SUCCESS;

  switch (Connection->AuthStep) {
    case AUTH_STEP_START: {
      CHAR8 target[ISCSI_NAME_MAX_SIZE + 1];
      UINTN length = BoundedLength(session->Settings.TargetIqn, ISCSI_NAME_MAX_SIZE);
      for (UINTN i = 0; i < length; ++i) target[i] = session->Settings.TargetIqn[i];
      target[length] = '\0';
      CHAR8 initiator[ISCSI_NAME_MAX_SIZE + 1];
      length = BoundedLength(session->InitiatorIqn, ISCSI_NAME_MAX_SIZE);
      for (UINTN i = 0; i < length; ++i) initiator[i] = session->InitiatorIqn[i];
      initiator[length] = '\0';

      status = AppendTextKey(Pdu, "InitiatorName", initiator);
      if (!EFI_ERROR(status)) status = AppendTextKey(Pdu, "SessionType", "Normal");
      if (!EFI_ERROR(status)) status = AppendTextKey(Pdu, "TargetName", target);
      if (!EFI_ERROR(status)) status = AppendTextKey(Pdu, "AuthMethod", ChapConfigured(session) ? "CHAP" : "None");
      if (EFI_ERROR(status)) return status;
      if (!ChapConfigured(session)) header->Flags |= ISCSI_LOGIN_FLAG_TRANSIT;
      return EFI_SUCCESS;
    }
    case AUTH_STEP_METHOD_AGREED:
      // Without CHAP the target kept the stage after agreeing on None: ask
      // to leave it again, with nothing more to say.
      if (!ChapConfigured(session)) {
        header->Flags |= ISCSI_LOGIN_FLAG_TRANSIT;
        return EFI_SUCCESS;
      }
      status = AppendTextKey(Pdu, "CHAP_A", "5");
      if (EFI_ERROR(status)) return status;
      Connection->AuthStep = AUTH_STEP_ALGORITHM_SENT;
      return EFI_SUCCESS;
    case AUTH_STEP_ANSWER_DUE:
      status = PutAnswer(Connection, Pdu);
      if (EFI_ERROR(status)) return status;
      // Only now: a kernel target refuses a login that asks to leave the
      // stage before its challenge is answered.
      header->Flags |= ISCSI_LOGIN_FLAG_TRANSIT;
      return EFI_SUCCESS;
    default:
      return EFI_PROTOCOL_ERROR;
  }
}

EFI_STATUS HandleSecurityReply(ISCSI_CONNECTION_STATE* Connection) {
  UINT32 length = Connection->ReplyParts.TotalLength;
  auto* text = static_cast<CHAR8*>(PoolAllocate(length == 0 ? 1 : length));
  if (text == nullptr) return EFI_OUT_OF_RESOURCES;
  // The target's answer to the own challenge is made from its secret.
  ScopeGuard freeText([&] {
    WipeSecretBytes(text, length);
    PoolFree(text);
  });
  if (PacketQueueCopyOut(&Connection->ReplyParts, 0, length, reinterpret_cast<UINT8*>(text)) != length) {
    return EFI_PROTOCOL_ERROR;
  }
  LIST_LINK* keys = nullptr;
  EFI_STATUS status = SplitLoginText(text, length, &keys);
  if (EFI_ERROR(status)) return status;
  ScopeGuard discardKeys([&] { DiscardTextKeys(keys); });

  switch (Connection->AuthStep) {
    case AUTH_STEP_START:
      return TakeMethod(Connection, keys);
    case AUTH_STEP_METHOD_AGREED:
      // Only without CHAP does a request go out in this step (one asking
      // to leave the stage again); its answer has nothing to check.
      return ChapConfigured(Connection->Session) ? EFI_PROTOCOL_ERROR : EFI_SUCCESS;
    case AUTH_STEP_ALGORITHM_SENT:
      return TakeChallenge(Connection, keys);
    case AUTH_STEP_ANSWER_DUE:
      // One-way CHAP: the target checks, this side has nothing to.
      return EFI_SUCCESS;
    case AUTH_STEP_TARGET_CHECK:
      return CheckTarget(Connection, keys);
    default:
      return EFI_PROTOCOL_ERROR;
  }
}

EFI_STATUS VerifyTargetResponse(const ISCSI_SESSION_STATE* Session,
                                const UINT8 Received[ISCSI_CHAP_RESPONSE_SIZE]) {
  UINT8 expected[ISCSI_CHAP_RESPONSE_SIZE];
  ScopeGuard wipeExpected([&] { WipeSecretBytes(expected, sizeof expected); });
  const CHAR8* secret = Session->ChapSettings.TargetChapSecret;
  EFI_STATUS status = ComputeChapResponse(Session->OwnChallengeId, reinterpret_cast<const UINT8*>(secret),
                                          BoundedLength(secret, ISCSI_CHAP_SECRET_SIZE), Session->OwnChallenge,
                                          Session->OwnChallengeLength, expected);
  if (EFI_ERROR(status)) return status;
  // Every byte is looked at, so the time taken tells nothing of where the
  // first difference lies.
  UINT8 difference = 0;
  for (UINTN i = 0; i < ISCSI_CHAP_RESPONSE_SIZE; ++i) difference |= UINT8(expected[i] ^ Received[i]);
  return difference == 0 ? EFI_SUCCESS : EFI_SECURITY_VIOLATION;
}
