// The security stage of the login (stage 0): the keys of its requests, the
// choice of authentication method and the CHAP exchange (RFC 3720 with the
// response of RFC 1994), one-way or mutual.
//
// Secrets stay inside: no text this code writes, other than the MD5
// response on the wire, is derived from a secret, and what it computes from
// one on the stack is wiped before it returns.
#pragma once
#include "iscsi/IscsiSession.h"
#include "lib/netbuf/PacketBuffer.h"

// Longest CHAP_I, CHAP_C and CHAP_R texts this side writes or reads: "0x",
// two digits per byte, NUL.
inline constexpr UINTN ISCSI_CHAP_HEX_TEXT_SIZE = 2 * ISCSI_CHAP_RESPONSE_SIZE + 3;
static_assert(ISCSI_CHAP_HEX_TEXT_SIZE == 35);

// Writes the stage-0 keys of the connection's current AuthStep into the
// login request Pdu (its first 48 bytes the BHS) and advances the step:
//   AUTH_STEP_START          InitiatorName, SessionType, TargetName and
//                            AuthMethod (CHAP, or None with T set);
//   AUTH_STEP_METHOD_AGREED  CHAP_A=5 (no CHAP: no keys, T set again);
//   AUTH_STEP_ANSWER_DUE     CHAP_N, CHAP_R, in mutual mode also CHAP_I and
//                            CHAP_C of a fresh own challenge; T set.
// EFI_PROTOCOL_ERROR in any other step or when the header cannot be read;
// the failure of AppendTextKey when the request is full.
EFI_STATUS PutSecurityKeys(ISCSI_CONNECTION_STATE* Connection, PACKET_BUFFER* Pdu);

// Processes a complete stage-0 Login Response, its text in ReplyParts:
// the agreed method and portal group tag, the target's challenge (answered
// at once into the session's InitiatorAnswer) or, in mutual mode, the
// target's answer to the own challenge. EFI_PROTOCOL_ERROR for a missing
// or wrong key, a malformed text, a challenge over ISCSI_CHAP_CHALLENGE_MAX
// bytes, a secret too short to be used; EFI_SECURITY_VIOLATION when the
// target's CHAP_R is not the 16-byte response to the own challenge;
// EFI_OUT_OF_RESOURCES when memory runs out.
EFI_STATUS HandleSecurityReply(ISCSI_CONNECTION_STATE* Connection);

// Checks Received, the 16 bytes the target sent as CHAP_R, against the
// response to the session's own challenge under TargetChapSecret.
// EFI_SECURITY_VIOLATION when they differ, the computation's failure when
// the secret cannot be used.
EFI_STATUS VerifyTargetResponse(const ISCSI_SESSION_STATE* Session, const UINT8 Received[ISCSI_CHAP_RESPONSE_SIZE]);
