// The records of an iSCSI session and its connection, the serial arithmetic
// of iSCSI sequence numbers, and the two sequence-number rules that the
// login and the command path share.
//
// A port owns one session, embedded in its context and living as long as
// it. A session carries one connection at a time; connections are made by
// OpenConnection and freed by FreeConnection (IscsiConnection.h), the
// session only refers to the one it carries. Neither record is stored or sent: they
// are in-memory records, not byte layouts.
#pragma once
#include "iscsi/IscsiConfigRecords.h"
#include "iscsi/IscsiPdu.h"
#include "iscsi/TcpLink.h"
#include "lib/base/List.h"
#include "lib/netbuf/PacketBuffer.h"
#include "uefi/Base.h"
#include "uefi/Status.h"

constexpr UINT32 IscsiSignature(char a, char b, char c, char d) {
  return UINT32(UINT8(a)) | (UINT32(UINT8(b)) << 8) | (UINT32(UINT8(c)) << 16) | (UINT32(UINT8(d)) << 24);
}
// The four ASCII bytes in this order, as they show in a memory dump.
inline constexpr UINT32 ISCSI_SESSION_SIGNATURE = IscsiSignature('I', 'S', 'S', 'N');
inline constexpr UINT32 ISCSI_CONNECTION_SIGNATURE = IscsiSignature('I', 'S', 'C', 'N');
static_assert(ISCSI_SESSION_SIGNATURE == 0x4E535349);
static_assert(ISCSI_CONNECTION_SIGNATURE == 0x4E435349);

// Login stages (CSG and NSG); 2 is reserved.
inline constexpr UINT8 ISCSI_SECURITY_NEGOTIATION = 0;
inline constexpr UINT8 ISCSI_LOGIN_OPERATIONAL_NEGOTIATION = 1;
inline constexpr UINT8 ISCSI_FULL_FEATURE_PHASE = 3;

// LoginState of a session.
inline constexpr UINT8 ISCSI_SESSION_FRESH = 0;      // never logged in
inline constexpr UINT8 ISCSI_SESSION_LOGGED_IN = 1;  // in full feature phase
inline constexpr UINT8 ISCSI_SESSION_ABORTED = 2;    // torn down after having been logged in

// Steps of a connection's CHAP exchange (AuthStep).
inline constexpr UINT8 AUTH_STEP_START = 0;           // nothing sent yet on this connection
inline constexpr UINT8 AUTH_STEP_METHOD_AGREED = 1;   // the target accepted the proposed AuthMethod
inline constexpr UINT8 AUTH_STEP_ALGORITHM_SENT = 2;  // CHAP_A was sent
inline constexpr UINT8 AUTH_STEP_ANSWER_DUE = 3;      // the target's challenge was answered
inline constexpr UINT8 AUTH_STEP_TARGET_CHECK = 4;    // mutual: the target's answer must be checked

inline constexpr UINTN ISCSI_CHAP_CHALLENGE_MAX = 1024;
inline constexpr UINTN ISCSI_CHAP_RESPONSE_SIZE = 16;  // an MD5 digest
inline constexpr UINT32 ISCSI_CHAP_OWN_CHALLENGE_LENGTH = 16;

// Start values of what the login negotiates, before any answer: the
// protocol's defaults, except InitialR2T, which starts at what this
// initiator proposes.
inline constexpr UINT32 ISCSI_START_MAX_CONNECTIONS = 1;
inline constexpr BOOLEAN ISCSI_START_INITIAL_R2T = FALSE;
inline constexpr BOOLEAN ISCSI_START_IMMEDIATE_DATA = TRUE;
inline constexpr UINT32 ISCSI_START_MAX_BURST_LENGTH = 262144;
inline constexpr UINT32 ISCSI_START_FIRST_BURST_LENGTH = 65536;
inline constexpr UINT32 ISCSI_START_DEFAULT_TIME2WAIT = 2;
inline constexpr UINT32 ISCSI_START_DEFAULT_TIME2RETAIN = 20;
inline constexpr UINT16 ISCSI_START_MAX_OUTSTANDING_R2T = 1;
inline constexpr BOOLEAN ISCSI_START_DATA_PDU_IN_ORDER = TRUE;
inline constexpr BOOLEAN ISCSI_START_DATA_SEQUENCE_IN_ORDER = TRUE;
inline constexpr UINT8 ISCSI_START_ERROR_RECOVERY_LEVEL = 0;

inline constexpr UINT32 ISCSI_DIGEST_NONE = 0;  // the only digest used

struct ISCSI_CONNECTION_STATE;

// One request, from CreateTask to the end of RunScsiRequest. Requests run
// one after the other, so a session has at most one: the session's Task,
// in use while TaskActive is set.
struct ISCSI_TASK {
  UINT32 ExpectedSN;         // next DataSN of Data-In and R2TSN of R2T: one counter for both
  BOOLEAN StatusReceived;    // a SCSI Response, or a Data-In with S, arrived
  UINT32 ITT;
  UINT32 CmdSN;
  UINT32 TTT;                // of the burst being sent; ISCSI_RESERVED_TARGET_TRANSFER_TAG unsolicited
  UINT32 DataOffset;         // of the next Data-Out byte in the output buffer
  UINT32 BurstLength;        // bytes still to send in the current burst
  ISCSI_CONNECTION_STATE* Connection;
  // How far the data goes without a hole, from offset 0: what a status may
  // call transferred. A PDU that starts beyond the end does not extend it,
  // and one that covers bytes again does not count them twice.
  UINT32 InReceivedEnd;  // Data-In payload placed in the input buffer
  UINT32 OutSentEnd;     // immediate data and Data-Out handed to the transport
  BOOLEAN LogoutRequested;  // an Asynchronous Message asked for a logout
};

// Invariant: Connection points at a connection exactly when that
// connection's Session points back at this session.
struct ISCSI_SESSION_STATE {
  UINT32 Signature;  // ISCSI_SESSION_SIGNATURE
  // The port's configuration as loaded at start: the stored settings record,
  // then the addresses that only DHCP writes (zero otherwise). A redirection
  // rewrites the target address and port in place.
  ISCSI_PORT_SETTINGS Settings;
  EFI_IPv4_ADDRESS FirstDnsServer;
  EFI_IPv4_ADDRESS SecondDnsServer;
  EFI_IPv4_ADDRESS DhcpServerAddress;
  ISCSI_CHAP_SETTINGS ChapSettings;

  // The CHAP exchange. The fields persist across logins; each login
  // overwrites what it uses.
  UINT32 TargetChallengeId;  // the target's CHAP_I; its low 8 bits are the identifier
  UINT8 TargetChallenge[ISCSI_CHAP_CHALLENGE_MAX];  // the target's CHAP_C, decoded
  UINT32 TargetChallengeLength;
  UINT8 InitiatorAnswer[ISCSI_CHAP_RESPONSE_SIZE];  // sent as CHAP_R
  UINT32 OwnChallengeId;                            // mutual: one random byte, the upper bytes 0
  UINT8 OwnChallenge[ISCSI_CHAP_CHALLENGE_MAX];     // mutual: sent as CHAP_C
  UINT32 OwnChallengeLength;                        // ISCSI_CHAP_OWN_CHALLENGE_LENGTH once sent

  CHAR8 InitiatorIqn[ISCSI_NAME_MAX_SIZE];  // terminated ASCII
  UINTN InitiatorIqnSize;                   // terminator included

  UINT8 LoginState;  // ISCSI_SESSION_FRESH, ISCSI_SESSION_LOGGED_IN or ISCSI_SESSION_ABORTED
  UINT8 ISID[6];     // of this login, copied from the settings at every login
  UINT16 TSIH;       // 0 until the target assigns one on entering full feature phase

  UINT32 CmdSN;     // the next command's
  UINT32 ExpCmdSN;  // the latest the target stated and this side accepted
  UINT32 MaxCmdSN;  // commands may go while CmdSN is not serially greater
  UINT32 NextTaskTag;
  UINT16 NextConnectionId;

  ISCSI_CONNECTION_STATE* Connection;  // the one the session is carried on; null between logins
  ISCSI_TASK Task;
  BOOLEAN TaskActive;  // a command is outstanding: Task is its

  UINT16 TargetPortalGroupTag;  // from the first security-stage response

  // Negotiated.
  UINT32 MaxConnections;
  BOOLEAN InitialR2T;
  BOOLEAN ImmediateData;
  UINT32 MaxBurstLength;
  UINT32 FirstBurstLength;
  UINT32 DefaultTime2Wait;
  UINT32 DefaultTime2Retain;
  UINT16 MaxOutstandingR2T;
  BOOLEAN DataPDUInOrder;
  BOOLEAN DataSequenceInOrder;
  UINT8 ErrorRecoveryLevel;
};
static_assert(__builtin_offsetof(ISCSI_SESSION_STATE, Signature) == 0);
// The addresses follow the stored record directly.
static_assert(__builtin_offsetof(ISCSI_SESSION_STATE, FirstDnsServer) ==
              __builtin_offsetof(ISCSI_SESSION_STATE, Settings) + sizeof(ISCSI_PORT_SETTINGS));
static_assert(__builtin_offsetof(ISCSI_SESSION_STATE, DhcpServerAddress) ==
              __builtin_offsetof(ISCSI_SESSION_STATE, FirstDnsServer) + 2 * sizeof(EFI_IPv4_ADDRESS));

// The longest header an outgoing command PDU has: the BHS, the
// bidirectional AHS and the extended CDB AHS of the longest CDB a request
// packet can carry.
inline constexpr UINT32 ISCSI_OUTGOING_HEADER_MAX =
    ISCSI_BHS_LENGTH + UINT32(sizeof(ISCSI_BIDIRECTIONAL_READ_AHS)) + IscsiExtendedCdbAhsSize(255);

// One PDU buffer the connection keeps for the command path and points at
// each PDU in turn (PacketBufferRewrap), so a command costs no allocation:
// made at the first PDU that needs it, freed with the connection. Its
// header bytes are the connection's too. A user takes it with a reference
// of its own, and only while no one else holds it.
struct ISCSI_CONNECTION_PDU {
  PACKET_BUFFER* Buffer;  // null until first used
  UINT8 Header[ISCSI_OUTGOING_HEADER_MAX];
};

// One TCP connection of a session, made for one login and the full feature
// phase after it, never reused.
struct ISCSI_CONNECTION_STATE {
  UINT32 Signature;  // ISCSI_CONNECTION_SIGNATURE
  // Every wait of the connection (connect, login rounds, command PDUs,
  // abort) runs against this one deadline; its timer is an EVT_TIMER at
  // TPL_CALLBACK without a notification function, only checked.
  ISCSI_TCP_DEADLINE Deadline;
  ISCSI_SESSION_STATE* Session;  // null while unlinked

  UINT8 Csg;  // current stage
  UINT8 Nsg;  // next stage requested
  UINT8 AuthStep;
  BOOLEAN ReplyContinues;    // the last Login Response had C set
  BOOLEAN TransitRequested;  // T of the last login request that carried keys
  UINT16 CID;
  UINT32 ExpStatSN;  // the next StatSN expected

  // Data segments of the Login Response being received, possibly over
  // several PDUs; the text is the queue's until the response is complete.
  PACKET_QUEUE ReplyParts;
  ISCSI_TCP_LINK Transport;

  // The target's receive limit; ISCSI_DEFAULT_MAX_RECV_DATA_SEGMENT_LENGTH
  // until it states one.
  UINT32 MaxRecvDataSegmentLength;
  UINT32 HeaderDigest;              // ISCSI_DIGEST_NONE
  UINT32 DataDigest;                // ISCSI_DIGEST_NONE

  // The command path's PDUs: the one being sent (SCSI Command or Data-Out)
  // and the one being received (its header, then a Data-In's payload in
  // the caller's buffer and its padding in the scratch bytes).
  ISCSI_CONNECTION_PDU Outgoing;
  ISCSI_CONNECTION_PDU Incoming;
  UINT8 PaddingScratch[3];
};
static_assert(__builtin_offsetof(ISCSI_CONNECTION_STATE, Signature) == 0);

// Serial arithmetic of 32-bit sequence numbers (RFC 1982). A difference of
// exactly 2^31 has no defined order: such numbers are neither greater nor
// less than one another.
constexpr BOOLEAN SeriallyGreater(UINT32 A, UINT32 B) {
  return A != B && UINT32(A - B) < 0x80000000u ? TRUE : FALSE;
}
constexpr BOOLEAN SeriallyLess(UINT32 A, UINT32 B) { return SeriallyGreater(B, A); }

// Start values. With ValuesOnly FALSE (a new session) also the signature,
// LoginState ISCSI_SESSION_FRESH, no connection and no task; with TRUE
// (before a re-login) the state, ISID, configuration and the command window
// stay as they are. ExpCmdSN and MaxCmdSN are never touched: the first
// Login Response of every login sets them.
VOID InitSessionState(ISCSI_SESSION_STATE* Session, BOOLEAN ValuesOnly);

// Checks a received StatSN (or DataSN, or R2TSN) against the one expected at
// *ExpStatSN. Equal: *ExpStatSN advances past it, EFI_SUCCESS. Serially
// less (a repeat): EFI_NOT_READY. Anything else (a gap): EFI_PROTOCOL_ERROR.
// *ExpStatSN changes only on a match.
EFI_STATUS AcceptStatSN(UINT32* ExpStatSN, UINT32 StatSN);

// Takes a received command window. A MaxCmdSN serially less than
// ExpCmdSN - 1 makes both values meaningless and they are ignored;
// otherwise each replaces the session's value only when serially greater,
// so the window never moves backwards.
VOID AdvanceCommandWindow(ISCSI_SESSION_STATE* Session, UINT32 MaxCmdSN, UINT32 ExpCmdSN);
