// The key=value text of Login Requests and Responses: writing pairs into a
// request, splitting a received text into its pairs, the operational keys
// this initiator offers with the check and merge of the target's answers,
// and the TargetAddress keys of a redirection.
//
// A text is a sequence of pairs, each key, "=", value and one NUL. Only the
// first "=" of a pair separates: a value may contain "=" itself.
#pragma once
#include "iscsi/IscsiSession.h"
#include "lib/base/List.h"
#include "lib/netbuf/PacketBuffer.h"
#include "uefi/Base.h"
#include "uefi/Status.h"

// One pair of a split text. Key and Value point into the text, which must
// outlive the list.
struct TEXT_KEY_ENTRY {
  LIST_LINK Link;  // in text order
  CHAR8* Key;
  CHAR8* Value;
};

// Appends Key, "=", Value and NUL at the tail of a login request whose
// first 48 bytes are its BHS, and adds their length to DataSegmentLength.
// The pair is written whole or not at all: EFI_OUT_OF_RESOURCES, with
// nothing changed, when the buffer's tail room or the login text area
// (ISCSI_LOGIN_TEXT_MAX bytes) cannot take it; EFI_PROTOCOL_ERROR when the
// buffer holds no whole header.
EFI_STATUS AppendTextKey(PACKET_BUFFER* Pdu, const CHAR8* Key, const CHAR8* Value);

// Splits Length bytes of text in place, each separating "=" becoming NUL.
// Null when memory runs out or the text is malformed: a pair without "=",
// with an empty key or a NUL inside its key, or a value without its NUL
// inside the Length bytes (so an extra NUL after the last pair is
// malformed too). Nothing beyond Length bytes is read. On failure some "="
// of the text may already have been overwritten. An empty text gives an
// empty list.
LIST_LINK* SplitTextKeys(CHAR8* Text, UINT32 Length);

// SplitTextKeys with the reason of a failure: EFI_PROTOCOL_ERROR for a
// malformed text (the target's fault), EFI_OUT_OF_RESOURCES when memory
// runs out. *List is null on failure.
EFI_STATUS SplitLoginText(CHAR8* Text, UINT32 Length, LIST_LINK** List);

// The value of the first pair whose key equals Key byte for byte, or null.
// That pair leaves the list, so a repeated key is found again only by a
// further call.
CHAR8* TakeTextKey(LIST_LINK* List, const CHAR8* Key);

// Frees every pair left and the list head; null is ignored.
VOID DiscardTextKeys(LIST_LINK* List);

// Writes the operational keys with the session's and connection's current
// values, so a repeated request carries what was merged so far. Fails only
// when the request has no room for them (never in a fresh login request):
// then the first failure of AppendTextKey is returned.
EFI_STATUS PutOperationalKeys(ISCSI_CONNECTION_STATE* Connection, PACKET_BUFFER* Pdu);

// Checks the target's answers to the operational keys, accumulated in
// Connection's ReplyParts, and merges them into the session and the
// connection. Every offered key except MaxRecvDataSegmentLength must be
// answered exactly once, except that an OR key offered as Yes or an AND key
// offered as No may go unanswered and keeps the offered value; no other key
// may appear but SessionType, TargetAlias and TargetPortalGroupTag (once
// each). A broken rule is EFI_PROTOCOL_ERROR, with the values merged before
// it kept. A numeric answer is a decimal number or "Irrelevant" (which
// leaves the value as it was); "Reject", "NotUnderstood" or any other text
// is a broken rule. MaxRecvDataSegmentLength, MaxBurstLength and
// FirstBurstLength must lie in 512 to 2^24 - 1. The queue is not changed.
// EFI_OUT_OF_RESOURCES when memory runs out.
EFI_STATUS CheckOperationalReply(ISCSI_CONNECTION_STATE* Connection);

// Takes the first usable TargetAddress of a redirection's text (split in
// place) as the session's target address and port: a dotted-decimal
// address, optionally ":" and a port of 1-65535 (ISCSI_WELL_KNOWN_PORT when
// none is given), optionally "," and a portal group tag. Host names, IPv6
// addresses and values with a portal group but no port are skipped. Address and port change together or not
// at all, and only in the session's copy of the settings. EFI_NOT_FOUND
// when no value is usable, EFI_INVALID_PARAMETER when none is but one had
// an address that did not parse, EFI_PROTOCOL_ERROR for a malformed text,
// EFI_OUT_OF_RESOURCES when memory runs out.
EFI_STATUS ApplyTargetAddress(ISCSI_SESSION_STATE* Session, CHAR8* Text, UINT32 Length);
