#include "iscsi/IscsiLoginKeys.h"

#include "iscsi/IscsiPdu.h"
#include "iscsi/IscsiTextConversions.h"
#include "lib/base/Format.h"
#include "lib/base/Memory.h"
#include "lib/base/Pool.h"
#include "lib/base/ScopeGuard.h"
#include "lib/base/String.h"
#include "lib/net/Ipv4.h"

namespace {

// Work buffer of one number written as text.
constexpr UINTN kNumberTextSize = 256;

// The splitter with the reason of a failure, which SplitTextKeys folds into
// null: a malformed text is the target's fault, a lack of memory is not.
EFI_STATUS SplitText(CHAR8* Text, UINT32 Length, LIST_LINK** List) {
  *List = nullptr;
  auto* head = static_cast<LIST_LINK*>(PoolAllocate(sizeof(LIST_LINK)));
  if (head == nullptr) return EFI_OUT_OF_RESOURCES;
  (void)ListInit(head);
  ScopeGuard discard([&] { DiscardTextKeys(head); });

  CHAR8* position = Text;
  UINT32 remaining = Length;
  while (remaining != 0) {
    CHAR8* key = position;
    // A NUL before the "=" would end the key early and hide the bytes
    // between it and the "=" from every reader of the pair.
    while (remaining != 0 && *position != '=') {
      if (*position == '\0') return EFI_PROTOCOL_ERROR;
      ++position;
      --remaining;
    }
    if (remaining == 0 || position == key) return EFI_PROTOCOL_ERROR;
    *position = '\0';
    ++position;
    --remaining;
    CHAR8* value = position;
    while (remaining != 0 && *position != '\0') {
      ++position;
      --remaining;
    }
    // The value's NUL must lie inside the text: the last data segment is
    // not terminated beyond its length.
    if (remaining == 0) return EFI_PROTOCOL_ERROR;
    ++position;
    --remaining;

    auto* entry = static_cast<TEXT_KEY_ENTRY*>(PoolAllocate(sizeof(TEXT_KEY_ENTRY)));
    if (entry == nullptr) return EFI_OUT_OF_RESOURCES;
    entry->Key = key;
    entry->Value = value;
    (void)ListInsertTail(head, &entry->Link);
  }
  discard.Dismiss();
  *List = head;
  return EFI_SUCCESS;
}

BOOLEAN IsDigit(CHAR8 Character) { return Character >= '0' && Character <= '9' ? TRUE : FALSE; }

// Outcome of reading a numeric answer.
enum class NumericAnswer { Missing, Irrelevant, Number, Malformed };

// Takes Key's answer and reads it as a decimal number: blanks may lead, then
// digits and nothing else. Reading stops at no other character, so
// "Reject", "NotUnderstood" or "8192x" never pass for a number; a number
// beyond 64 bits reads as the largest value and fails every range check.
// "Irrelevant" is an answer that leaves the value as it was.
NumericAnswer TakeNumber(LIST_LINK* Keys, const CHAR8* Key, UINT64* Number) {
  const CHAR8* value = TakeTextKey(Keys, Key);
  if (value == nullptr) return NumericAnswer::Missing;
  if (AsciiStrCompare(value, "Irrelevant") == 0) return NumericAnswer::Irrelevant;
  const CHAR8* p = value;
  while (*p == ' ' || *p == '\t') ++p;
  if (!IsDigit(*p)) return NumericAnswer::Malformed;
  while (IsDigit(*p)) ++p;
  if (*p != '\0') return NumericAnswer::Malformed;
  *Number = AsciiDecimalToUint64(value);
  return NumericAnswer::Number;
}

// A required numeric key: EFI_SUCCESS with *Given TRUE and the number,
// EFI_SUCCESS with *Given FALSE for "Irrelevant", EFI_PROTOCOL_ERROR when it
// is missing or not a number.
EFI_STATUS TakeRequiredNumber(LIST_LINK* Keys, const CHAR8* Key, UINT64* Number, BOOLEAN* Given) {
  *Given = FALSE;
  switch (TakeNumber(Keys, Key, Number)) {
    case NumericAnswer::Number:
      *Given = TRUE;
      return EFI_SUCCESS;
    case NumericAnswer::Irrelevant:
      return EFI_SUCCESS;
    case NumericAnswer::Missing:
    case NumericAnswer::Malformed:
      break;
  }
  return EFI_PROTOCOL_ERROR;
}

// A boolean key: whether it reads exactly "Yes". A missing answer is
// EFI_PROTOCOL_ERROR unless the offer decided the outcome by itself (an OR
// key offered as Yes, an AND key offered as No), which a target may leave
// unanswered: *Yes is then the offered value.
EFI_STATUS TakeBoolean(LIST_LINK* Keys, const CHAR8* Key, BOOLEAN Offered, BOOLEAN OrRule, BOOLEAN* Yes) {
  const CHAR8* value = TakeTextKey(Keys, Key);
  if (value == nullptr) {
    if (Offered != OrRule) return EFI_PROTOCOL_ERROR;
    *Yes = Offered;
    return EFI_SUCCESS;
  }
  *Yes = AsciiStrCompare(value, "Yes") == 0 ? TRUE : FALSE;
  return EFI_SUCCESS;
}

// A burst length: 512 to 2^24 - 1 bytes. Taken outside that range, 0 or a
// few bytes would leave every write without a usable burst.
BOOLEAN BurstLengthInRange(UINT64 Number) {
  return Number >= 512 && Number <= ISCSI_MAX_DATA_SEGMENT_LENGTH ? TRUE : FALSE;
}

EFI_STATUS TakeDigest(LIST_LINK* Keys, const CHAR8* Key, UINT32* Digest) {
  const CHAR8* value = TakeTextKey(Keys, Key);
  // No digest was offered, so CRC32 or any other answer is a violation.
  if (value == nullptr || AsciiStrCompare(value, "None") != 0) return EFI_PROTOCOL_ERROR;
  *Digest = ISCSI_DIGEST_NONE;
  return EFI_SUCCESS;
}

UINT32 Smaller(UINT32 Current, UINT64 Answer) { return Answer < Current ? UINT32(Answer) : Current; }

const CHAR8* YesNo(BOOLEAN Value) { return Value ? "Yes" : "No"; }

EFI_STATUS AppendNumberKey(PACKET_BUFFER* Pdu, const CHAR8* Key, UINT64 Value) {
  CHAR8 text[kNumberTextSize];
  (void)FormatAscii(text, sizeof text, "%ld", Value);
  return AppendTextKey(Pdu, Key, text);
}

// The merge of every operational answer, in the order the keys were
// offered; stops at the first broken rule.
EFI_STATUS MergeOperationalAnswers(ISCSI_CONNECTION_STATE* Connection, LIST_LINK* Keys) {
  ISCSI_SESSION_STATE* session = Connection->Session;
  EFI_STATUS status = TakeDigest(Keys, "HeaderDigest", &Connection->HeaderDigest);
  if (EFI_ERROR(status)) return status;
  status = TakeDigest(Keys, "DataDigest", &Connection->DataDigest);
  if (EFI_ERROR(status)) return status;

  UINT64 number = 0;
  BOOLEAN given = FALSE;
  status = TakeRequiredNumber(Keys, "ErrorRecoveryLevel", &number, &given);
  if (EFI_ERROR(status)) return status;
  if (given) {
    if (number > 2) return EFI_PROTOCOL_ERROR;
    if (number < session->ErrorRecoveryLevel) session->ErrorRecoveryLevel = UINT8(number);
  }

  BOOLEAN yes = FALSE;
  status = TakeBoolean(Keys, "InitialR2T", session->InitialR2T, /* OrRule= */ TRUE, &yes);
  if (EFI_ERROR(status)) return status;
  session->InitialR2T = session->InitialR2T || yes ? TRUE : FALSE;
  status = TakeBoolean(Keys, "ImmediateData", session->ImmediateData, /* OrRule= */ FALSE, &yes);
  if (EFI_ERROR(status)) return status;
  session->ImmediateData = session->ImmediateData && yes ? TRUE : FALSE;

  // Declarative and optional. Outside the protocol's 512 to 2^24 - 1 the
  // limit is refused rather than taken: 0 would leave Data-Out without a
  // usable size, and a value beyond 32 bits would wrap to a small one.
  switch (TakeNumber(Keys, "MaxRecvDataSegmentLength", &number)) {
    case NumericAnswer::Missing:
    case NumericAnswer::Irrelevant:
      break;
    case NumericAnswer::Malformed:
      return EFI_PROTOCOL_ERROR;
    case NumericAnswer::Number:
      if (number < 512 || number > ISCSI_MAX_DATA_SEGMENT_LENGTH) return EFI_PROTOCOL_ERROR;
      Connection->MaxRecvDataSegmentLength = UINT32(number);
      break;
  }

  status = TakeRequiredNumber(Keys, "MaxBurstLength", &number, &given);
  if (EFI_ERROR(status)) return status;
  if (given) {
    if (!BurstLengthInRange(number)) return EFI_PROTOCOL_ERROR;
    session->MaxBurstLength = Smaller(session->MaxBurstLength, number);
  }
  status = TakeRequiredNumber(Keys, "FirstBurstLength", &number, &given);
  if (EFI_ERROR(status)) return status;
  if (given) {
    if (!BurstLengthInRange(number)) return EFI_PROTOCOL_ERROR;
    session->FirstBurstLength = Smaller(session->FirstBurstLength, number);
  }
  // An unsolicited burst may never be longer than any burst: a target that
  // leaves it so would be sent more than it agreed to take.
  if (session->FirstBurstLength > session->MaxBurstLength) {
    if (given) return EFI_PROTOCOL_ERROR;
    // Irrelevant (no unsolicited data at all): the value is only made to
    // fit, so nothing could ever rely on the larger one.
    session->FirstBurstLength = session->MaxBurstLength;
  }

  status = TakeRequiredNumber(Keys, "MaxConnections", &number, &given);
  if (EFI_ERROR(status)) return status;
  if (given) {
    if (number < 1 || number > 65535) return EFI_PROTOCOL_ERROR;
    session->MaxConnections = Smaller(session->MaxConnections, number);
  }

  status = TakeBoolean(Keys, "DataPDUInOrder", session->DataPDUInOrder, /* OrRule= */ TRUE, &yes);
  if (EFI_ERROR(status)) return status;
  session->DataPDUInOrder = session->DataPDUInOrder || yes ? TRUE : FALSE;
  status = TakeBoolean(Keys, "DataSequenceInOrder", session->DataSequenceInOrder, /* OrRule= */ TRUE, &yes);
  if (EFI_ERROR(status)) return status;
  session->DataSequenceInOrder = session->DataSequenceInOrder || yes ? TRUE : FALSE;

  status = TakeRequiredNumber(Keys, "DefaultTime2Wait", &number, &given);
  if (EFI_ERROR(status)) return status;
  if (given) {
    if (number > 3600) return EFI_PROTOCOL_ERROR;
    if (number == 0) {
      session->DefaultTime2Wait = 0;
    } else if (number > session->DefaultTime2Wait) {
      session->DefaultTime2Wait = UINT32(number);
    }
  }
  status = TakeRequiredNumber(Keys, "DefaultTime2Retain", &number, &given);
  if (EFI_ERROR(status)) return status;
  if (given) {
    if (number > 3600) return EFI_PROTOCOL_ERROR;
    session->DefaultTime2Retain = number == 0 ? 0 : Smaller(session->DefaultTime2Retain, number);
  }

  status = TakeRequiredNumber(Keys, "MaxOutstandingR2T", &number, &given);
  if (EFI_ERROR(status)) return status;
  if (given) {
    if (number < 1 || number > 65535) return EFI_PROTOCOL_ERROR;
    session->MaxOutstandingR2T = UINT16(Smaller(session->MaxOutstandingR2T, number));
  }

  // Declarations of the target that need no answer.
  (void)TakeTextKey(Keys, "SessionType");
  (void)TakeTextKey(Keys, "TargetAlias");
  (void)TakeTextKey(Keys, "TargetPortalGroupTag");

  // Whatever is left is a key never offered or one answered twice.
  return ListIsEmpty(Keys) ? EFI_SUCCESS : EFI_PROTOCOL_ERROR;
}

// Reads the port of a TargetAddress: digits that end the value or stand
// before its portal group tag, 1 to 65535.
BOOLEAN ReadPort(const CHAR8* Text, UINT16* Port) {
  if (!IsDigit(*Text)) return FALSE;
  const CHAR8* p = Text;
  while (IsDigit(*p)) ++p;
  if (*p != '\0' && *p != ',') return FALSE;
  UINT64 port = AsciiDecimalToUint64(Text);
  if (port == 0 || port > 65535) return FALSE;
  *Port = UINT16(port);
  return TRUE;
}

}  // namespace

EFI_STATUS AppendTextKey(PACKET_BUFFER* Pdu, const CHAR8* Key, const CHAR8* Value) {
  if (Pdu == nullptr || Pdu->TotalLength < ISCSI_BHS_LENGTH) return EFI_PROTOCOL_ERROR;
  UINT32 slice = 0;
  UINT8* header = PacketBufferByteAt(Pdu, 0, &slice);
  if (header == nullptr || UINTN(Pdu->Slices[slice].DataEnd - header) < ISCSI_BHS_LENGTH) {
    return EFI_PROTOCOL_ERROR;
  }
  auto* bhs = reinterpret_cast<ISCSI_LOGIN_REQUEST*>(header);
  static_assert(alignof(ISCSI_LOGIN_REQUEST) == 1);

  UINTN keyLength = AsciiStrLength(Key);
  UINTN valueLength = AsciiStrLength(Value);
  UINT32 used = bhs->DataSegmentLength.Get();
  // Both lengths are bounded before they are added, so the sum cannot wrap.
  if (keyLength > ISCSI_LOGIN_TEXT_MAX || valueLength > ISCSI_LOGIN_TEXT_MAX || used > ISCSI_LOGIN_TEXT_MAX) {
    return EFI_OUT_OF_RESOURCES;
  }
  UINT32 pairLength = UINT32(keyLength + valueLength + 2);
  if (pairLength > ISCSI_LOGIN_TEXT_MAX - used) return EFI_OUT_OF_RESOURCES;
  UINT8* tail = PacketBufferReserve(Pdu, pairLength, /* FromHead= */ FALSE);
  if (tail == nullptr) return EFI_OUT_OF_RESOURCES;
  (void)CopyBytes(tail, Key, keyLength);
  tail[keyLength] = '=';
  (void)CopyBytes(tail + keyLength + 1, Value, valueLength);
  tail[pairLength - 1] = '\0';
  bhs->DataSegmentLength.Set(used + pairLength);
  return EFI_SUCCESS;
}

LIST_LINK* SplitTextKeys(CHAR8* Text, UINT32 Length) {
  LIST_LINK* list = nullptr;
  (void)SplitText(Text, Length, &list);
  return list;
}

EFI_STATUS SplitLoginText(CHAR8* Text, UINT32 Length, LIST_LINK** List) { return SplitText(Text, Length, List); }

CHAR8* TakeTextKey(LIST_LINK* List, const CHAR8* Key) {
  LIST_FOR_EACH(link, List) {
    TEXT_KEY_ENTRY* entry = LIST_CONTAINER(link, TEXT_KEY_ENTRY, Link);
    if (AsciiStrCompare(entry->Key, Key) == 0) {
      CHAR8* value = entry->Value;
      (void)ListRemove(link);
      PoolFree(entry);
      return value;
    }
  }
  return nullptr;
}

VOID DiscardTextKeys(LIST_LINK* List) {
  if (List == nullptr) return;
  while (LIST_LINK* link = ListRemoveFirst(List)) PoolFree(LIST_CONTAINER(link, TEXT_KEY_ENTRY, Link));
  PoolFree(List);
}

EFI_STATUS PutOperationalKeys(ISCSI_CONNECTION_STATE* Connection, PACKET_BUFFER* Pdu) {
  const ISCSI_SESSION_STATE* session = Connection->Session;
  // Pairs are written whole or not at all, so after a failure the rest
  // would not fit either: stop at the first.
  EFI_STATUS status = AppendTextKey(Pdu, "HeaderDigest", "None");
  if (!EFI_ERROR(status)) status = AppendTextKey(Pdu, "DataDigest", "None");
  if (!EFI_ERROR(status)) status = AppendNumberKey(Pdu, "ErrorRecoveryLevel", session->ErrorRecoveryLevel);
  if (!EFI_ERROR(status)) status = AppendTextKey(Pdu, "InitialR2T", YesNo(session->InitialR2T));
  if (!EFI_ERROR(status)) status = AppendTextKey(Pdu, "ImmediateData", YesNo(session->ImmediateData));
  if (!EFI_ERROR(status)) {
    status = AppendNumberKey(Pdu, "MaxRecvDataSegmentLength", ISCSI_INITIATOR_MAX_RECV_DATA_SEGMENT_LENGTH);
  }
  if (!EFI_ERROR(status)) status = AppendNumberKey(Pdu, "MaxBurstLength", session->MaxBurstLength);
  if (!EFI_ERROR(status)) status = AppendNumberKey(Pdu, "FirstBurstLength", session->FirstBurstLength);
  if (!EFI_ERROR(status)) status = AppendNumberKey(Pdu, "MaxConnections", session->MaxConnections);
  if (!EFI_ERROR(status)) status = AppendTextKey(Pdu, "DataPDUInOrder", YesNo(session->DataPDUInOrder));
  if (!EFI_ERROR(status)) status = AppendTextKey(Pdu, "DataSequenceInOrder", YesNo(session->DataSequenceInOrder));
  if (!EFI_ERROR(status)) status = AppendNumberKey(Pdu, "DefaultTime2Wait", session->DefaultTime2Wait);
  if (!EFI_ERROR(status)) status = AppendNumberKey(Pdu, "DefaultTime2Retain", session->DefaultTime2Retain);
  if (!EFI_ERROR(status)) status = AppendNumberKey(Pdu, "MaxOutstandingR2T", session->MaxOutstandingR2T);
  return status;
}

EFI_STATUS CheckOperationalReply(ISCSI_CONNECTION_STATE* Connection) {
  UINT32 length = Connection->ReplyParts.TotalLength;
  // One byte at least, so an empty answer still has a block to split.
  auto* text = static_cast<CHAR8*>(PoolAllocate(length == 0 ? 1 : length));
  if (text == nullptr) return EFI_OUT_OF_RESOURCES;
  ScopeGuard freeText([&] { PoolFree(text); });
  if (PacketQueueCopyOut(&Connection->ReplyParts, 0, length, reinterpret_cast<UINT8*>(text)) != length) {
    return EFI_PROTOCOL_ERROR;
  }

  LIST_LINK* keys = nullptr;
  EFI_STATUS status = SplitText(text, length, &keys);
  if (EFI_ERROR(status)) return status;
  ScopeGuard discardKeys([&] { DiscardTextKeys(keys); });
  return MergeOperationalAnswers(Connection, keys);
}

EFI_STATUS ApplyTargetAddress(ISCSI_SESSION_STATE* Session, CHAR8* Text, UINT32 Length) {
  LIST_LINK* keys = nullptr;
  EFI_STATUS status = SplitText(Text, Length, &keys);
  if (EFI_ERROR(status)) return status;
  ScopeGuard discardKeys([&] { DiscardTextKeys(keys); });

  EFI_STATUS result = EFI_NOT_FOUND;
  while (CHAR8* value = TakeTextKey(keys, "TargetAddress")) {
    // Host names would need a resolver, which the login does not have.
    if (!IsDigit(value[0])) continue;
    CHAR8* separator = value;
    while (*separator != '\0' && *separator != ':' && *separator != ',') ++separator;
    // A portal group tag with no port before it.
    if (*separator == ',') continue;
    UINT16 port = ISCSI_WELL_KNOWN_PORT;
    if (*separator == ':') {
      *separator = '\0';
      if (!ReadPort(separator + 1, &port)) continue;
    }
    EFI_IPv4_ADDRESS address;
    status = TextToIp4(value, address.Addr);
    if (EFI_ERROR(status)) {
      result = status;
      continue;
    }
    // Only now, so an unusable value leaves the whole target as it was.
    Session->Settings.TargetIpAddress = address;
    Session->Settings.TargetTcpPort.Set(port);
    return EFI_SUCCESS;
  }
  return result;
}
