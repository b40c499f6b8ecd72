// The login of a port's session: a fresh TCP connection taken through the
// security and operational stages into full feature phase, redirection,
// the tear-down that aborts the connections (there is no logout), and the
// re-login after a failed command.
//
// Every wait is bounded: the connect by ISCSI_CONNECT_TIMEOUT, each login
// round (request out, response in) by ISCSI_LOGIN_ROUND_TIMEOUT, and the
// whole login by ISCSI_LOGIN_MAX_ROUNDS. A target that stays silent, keeps
// answering with C or never lets the login leave a stage ends it with
// EFI_TIMEOUT, which an authentication failure (EFI_PROTOCOL_ERROR for a
// refused initiator, EFI_SECURITY_VIOLATION for a target that failed the
// mutual check) never gives.
#pragma once
#include "iscsi/IscsiPortContext.h"
#include "iscsi/IscsiSession.h"
#include "lib/netbuf/PacketBuffer.h"

inline constexpr UINT64 ISCSI_CONNECT_TIMEOUT = 160000000;      // 16 s in 100 ns units
inline constexpr UINT64 ISCSI_LOGIN_ROUND_TIMEOUT = 160000000;  // 16 s
// Mutual CHAP with an operational stage needs four rounds; the rest leaves
// room for answers sent in pieces.
inline constexpr UINT32 ISCSI_LOGIN_MAX_ROUNDS = 64;

// Logs the session in on one new connection. EFI_NO_MEDIA without a cable
// (a probe that cannot tell goes on), EFI_OUT_OF_RESOURCES when the
// connection cannot be made, EFI_MEDIA_CHANGED for a redirection (the new
// target already in the session's settings), otherwise the failure of the
// login. A failed login leaves no connection and the session's LoginState
// as it was.
EFI_STATUS LoginSession(ISCSI_PORT_CONTEXT* Port);

// Aborts and frees the connection of a logged-in session, which is then
// ISCSI_SESSION_ABORTED. The connection of a session handed off at
// ExitBootServices is freed without a reset; a session in any other state
// has none and is left as it is.
VOID TearDownSession(ISCSI_SESSION_STATE* Session);

// What the exit-boot-services notification does: the session is aborted
// (no command is carried any more) and its connection left as it stands,
// without a call to the network stack, which may neither send nor free
// memory then. The operating system's initiator logs in with the same ISID
// and the target reinstates the session on its new connection. A later
// TearDownSession frees the records.
VOID HandOffSession(ISCSI_SESSION_STATE* Session);

// The longest recovery wait, whatever DefaultTime2Wait the target asked for
// (it may ask for up to an hour). 20 s is the protocol's default
// DefaultTime2Retain, the time a target keeps a lost session for its
// reinstatement; a target needing longer than that to come back has lost
// the session anyway, and a boot that stands still for minutes looks hung.
inline constexpr UINT32 ISCSI_MAX_RECOVERY_WAIT_SECONDS = 20;

// TearDownSession, the session's start values again (values only: the
// ISID and the configuration stay) and LoginSession: a new login with TSIH
// 0 and the old ISID, which the target takes as reinstatement. When a
// logged-in connection ended, the new connection waits the negotiated
// DefaultTime2Wait (at most ISCSI_MAX_RECOVERY_WAIT_SECONDS) first.
EFI_STATUS ReloginSession(ISCSI_PORT_CONTEXT* Port);
// The wait before a re-login of this session, in seconds.
UINT32 RecoveryWaitSeconds(const ISCSI_SESSION_STATE* Session);

// The connect and the login rounds on a linked connection, until full
// feature phase or the first failure.
EFI_STATUS LoginConnection(ISCSI_CONNECTION_STATE* Connection);
// One round's halves. Both are bounded by the connection's Deadline,
// which LoginConnection arms for each round.
// Builds and sends the next Login Request; EFI_DEVICE_ERROR when it cannot
// be built.
EFI_STATUS SendLoginStep(ISCSI_CONNECTION_STATE* Connection);
// Reads one Login Response and handles it.
EFI_STATUS ReadLoginReply(ISCSI_CONNECTION_STATE* Connection);
// The next Login Request of the connection's stage and step, or null when
// there is none to send or memory runs out.
PACKET_BUFFER* BuildLoginStep(ISCSI_CONNECTION_STATE* Connection);
// Checks one Login Response and moves the login on. The caller keeps its
// reference to Pdu.
EFI_STATUS HandleLoginReply(ISCSI_CONNECTION_STATE* Connection, PACKET_BUFFER* Pdu);
