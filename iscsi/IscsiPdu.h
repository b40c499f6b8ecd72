// iSCSI PDUs as they travel on the wire (RFC 3720): the 48-byte Basic Header
// Segment of every PDU the initiator sends or accepts, the additional header
// segments of a SCSI Command, and the opcodes, flag bits, padding rule and
// size limits that go with them.
//
// A PDU is the BHS, the AHS bytes announced by TotalAhsLength (only a SCSI
// Command carries any), the data segment of DataSegmentLength bytes, and
// zero padding to the next multiple of 4. Digests are never negotiated, so
// none is ever written or expected. Every multi-byte field is big-endian and
// stays so in memory: it is reached only through Get() and Set().
#pragma once
#include "lib/base/ByteOrder.h"
#include "uefi/Base.h"

// Byte 0: the immediate flag and the opcode.
inline constexpr UINT8 ISCSI_IMMEDIATE_FLAG = 0x40;
inline constexpr UINT8 ISCSI_OPCODE_MASK = 0x3F;

// Sent by the initiator.
inline constexpr UINT8 ISCSI_OPCODE_NOP_OUT = 0x00;  // only ever as the answer to a target's ping
inline constexpr UINT8 ISCSI_OPCODE_SCSI_COMMAND = 0x01;
inline constexpr UINT8 ISCSI_OPCODE_LOGIN_REQUEST = 0x03;
inline constexpr UINT8 ISCSI_OPCODE_SCSI_DATA_OUT = 0x05;
// Sent by targets: 0x20 to 0x3f.
inline constexpr UINT8 ISCSI_OPCODE_FIRST_TARGET = 0x20;
inline constexpr UINT8 ISCSI_OPCODE_NOP_IN = 0x20;
inline constexpr UINT8 ISCSI_OPCODE_SCSI_RESPONSE = 0x21;
inline constexpr UINT8 ISCSI_OPCODE_LOGIN_RESPONSE = 0x23;
inline constexpr UINT8 ISCSI_OPCODE_TEXT_RESPONSE = 0x24;
inline constexpr UINT8 ISCSI_OPCODE_SCSI_DATA_IN = 0x25;
inline constexpr UINT8 ISCSI_OPCODE_R2T = 0x31;
inline constexpr UINT8 ISCSI_OPCODE_ASYNC_MESSAGE = 0x32;
inline constexpr UINT8 ISCSI_OPCODE_FIRST_VENDOR = 0x3C;
inline constexpr UINT8 ISCSI_OPCODE_LAST_VENDOR = 0x3E;
inline constexpr UINT8 ISCSI_OPCODE_REJECT = 0x3F;

// A login request always goes out immediate.
inline constexpr UINT8 ISCSI_LOGIN_REQUEST_BYTE0 = ISCSI_IMMEDIATE_FLAG | ISCSI_OPCODE_LOGIN_REQUEST;
static_assert(ISCSI_LOGIN_REQUEST_BYTE0 == 0x43);

// Byte 1 of Login Request and Login Response.
inline constexpr UINT8 ISCSI_LOGIN_FLAG_TRANSIT = 0x80;   // T
inline constexpr UINT8 ISCSI_LOGIN_FLAG_CONTINUE = 0x40;  // C
inline constexpr UINT8 ISCSI_LOGIN_CSG_MASK = 0x0C;
inline constexpr UINT8 ISCSI_LOGIN_CSG_SHIFT = 2;
inline constexpr UINT8 ISCSI_LOGIN_NSG_MASK = 0x03;
constexpr UINT8 IscsiLoginStages(UINT8 Csg, UINT8 Nsg) {
  return UINT8(((Csg << ISCSI_LOGIN_CSG_SHIFT) & ISCSI_LOGIN_CSG_MASK) | (Nsg & ISCSI_LOGIN_NSG_MASK));
}
constexpr UINT8 IscsiLoginCsg(UINT8 Flags) { return UINT8((Flags & ISCSI_LOGIN_CSG_MASK) >> ISCSI_LOGIN_CSG_SHIFT); }
constexpr UINT8 IscsiLoginNsg(UINT8 Flags) { return UINT8(Flags & ISCSI_LOGIN_NSG_MASK); }

// Status-Class of a Login Response; every other value is a failure.
inline constexpr UINT8 ISCSI_LOGIN_STATUS_SUCCESS = 0;
inline constexpr UINT8 ISCSI_LOGIN_STATUS_REDIRECTION = 1;

// Byte 1 of a SCSI Command.
inline constexpr UINT8 ISCSI_COMMAND_FLAG_FINAL = 0x80;  // F
inline constexpr UINT8 ISCSI_COMMAND_FLAG_READ = 0x40;   // R
inline constexpr UINT8 ISCSI_COMMAND_FLAG_WRITE = 0x20;  // W
inline constexpr UINT8 ISCSI_COMMAND_ATTR_MASK = 0x07;
inline constexpr UINT8 ISCSI_COMMAND_ATTR_SIMPLE = 1;

// Byte 1 of SCSI Data-Out and SCSI Data-In.
inline constexpr UINT8 ISCSI_DATA_FLAG_FINAL = 0x80;      // F
inline constexpr UINT8 ISCSI_DATA_IN_FLAG_ACK = 0x40;     // A, never examined
inline constexpr UINT8 ISCSI_DATA_IN_FLAG_OVERFLOW = 0x04;   // O
inline constexpr UINT8 ISCSI_DATA_IN_FLAG_UNDERFLOW = 0x02;  // U
inline constexpr UINT8 ISCSI_DATA_IN_FLAG_STATUS = 0x01;     // S

// Byte 1 of a SCSI Response.
inline constexpr UINT8 ISCSI_RESPONSE_FLAG_BIDI_OVERFLOW = 0x10;   // o
inline constexpr UINT8 ISCSI_RESPONSE_FLAG_BIDI_UNDERFLOW = 0x08;  // u
inline constexpr UINT8 ISCSI_RESPONSE_FLAG_OVERFLOW = 0x04;        // O
inline constexpr UINT8 ISCSI_RESPONSE_FLAG_UNDERFLOW = 0x02;       // U

// The Target Transfer Tag of data nobody asked for, and of a NOP-In that
// wants no answer.
inline constexpr UINT32 ISCSI_RESERVED_TARGET_TRANSFER_TAG = 0xFFFFFFFF;
// The Initiator Task Tag of a PDU that belongs to no task: a target's own
// NOP-In or Asynchronous Message, and the NOP-Out that answers a ping.
inline constexpr UINT32 ISCSI_RESERVED_TASK_TAG = 0xFFFFFFFF;

// Byte 1 of a NOP-Out: always final.
inline constexpr UINT8 ISCSI_NOP_OUT_FLAGS = 0x80;

// AsyncEvent of an Asynchronous Message (RFC 7143).
inline constexpr UINT8 ISCSI_ASYNC_SCSI_EVENT = 0;
inline constexpr UINT8 ISCSI_ASYNC_LOGOUT_REQUESTED = 1;
inline constexpr UINT8 ISCSI_ASYNC_CONNECTION_DROPPED = 2;
inline constexpr UINT8 ISCSI_ASYNC_SESSION_DROPPED = 3;

// Sizes.
inline constexpr UINT32 ISCSI_BHS_LENGTH = 48;
inline constexpr UINT32 ISCSI_HEADER_CDB_LENGTH = 16;
inline constexpr UINT32 ISCSI_MAX_DATA_SEGMENT_LENGTH = 0xFFFFFF;  // what 24 bits can announce
// One login request is built in a buffer of this capacity, so its text can
// never exceed ISCSI_LOGIN_TEXT_MAX.
inline constexpr UINT32 ISCSI_LOGIN_TEXT_MAX = 8192;
inline constexpr UINT32 ISCSI_LOGIN_REQUEST_CAPACITY = ISCSI_BHS_LENGTH + ISCSI_LOGIN_TEXT_MAX;
static_assert(ISCSI_LOGIN_REQUEST_CAPACITY == 8240);
// What a target may send in one data segment until it has declared its own
// limit; outgoing immediate data and Data-Out stay within the declared one.
inline constexpr UINT32 ISCSI_DEFAULT_MAX_RECV_DATA_SEGMENT_LENGTH = 8192;
// What the initiator declares to the target.
inline constexpr UINT32 ISCSI_INITIATOR_MAX_RECV_DATA_SEGMENT_LENGTH = 65536;

// Zero bytes that follow a data segment (or an AHS body) of Length bytes.
constexpr UINT32 IscsiPaddingLength(UINT32 Length) { return (0u - Length) & 3u; }

#pragma pack(push, 1)

// The part every BHS shares; the rest depends on the opcode.
struct ISCSI_BASIC_HEADER {
  UINT8 Opcode;  // immediate flag and opcode
  UINT8 Flags;
  UINT8 OpcodeSpecific1[2];
  UINT8 TotalAhsLength;  // in 4-byte words
  BigEndian24 DataSegmentLength;  // bytes, padding excluded
  UINT8 LunOrOpcodeSpecific[8];
  BigEndian<UINT32> InitiatorTaskTag;
  UINT8 OpcodeSpecific2[28];
};

struct ISCSI_LOGIN_REQUEST {
  UINT8 Opcode;  // ISCSI_LOGIN_REQUEST_BYTE0
  UINT8 Flags;   // T, C (always 0), CSG, NSG
  UINT8 VersionMax;
  UINT8 VersionMin;
  UINT8 TotalAhsLength;
  BigEndian24 DataSegmentLength;
  UINT8 ISID[6];
  BigEndian<UINT16> TSIH;
  BigEndian<UINT32> InitiatorTaskTag;
  BigEndian<UINT16> CID;
  UINT8 Reserved1[2];
  BigEndian<UINT32> CmdSN;
  BigEndian<UINT32> ExpStatSN;
  UINT8 Reserved2[16];
};

struct ISCSI_LOGIN_RESPONSE {
  UINT8 Opcode;
  UINT8 Flags;  // T, C, CSG, NSG
  UINT8 VersionMax;
  UINT8 VersionActive;
  UINT8 TotalAhsLength;
  BigEndian24 DataSegmentLength;
  UINT8 ISID[6];
  BigEndian<UINT16> TSIH;
  BigEndian<UINT32> InitiatorTaskTag;
  UINT8 Reserved1[4];
  BigEndian<UINT32> StatSN;
  BigEndian<UINT32> ExpCmdSN;
  BigEndian<UINT32> MaxCmdSN;
  UINT8 StatusClass;
  UINT8 StatusDetail;
  UINT8 Reserved2[10];
};

struct ISCSI_SCSI_COMMAND {
  UINT8 Opcode;  // never immediate
  UINT8 Flags;   // F, R, W, ATTR
  UINT8 Reserved1[2];
  UINT8 TotalAhsLength;
  BigEndian24 DataSegmentLength;  // immediate data
  UINT8 Lun[8];
  BigEndian<UINT32> InitiatorTaskTag;
  BigEndian<UINT32> ExpectedDataTransferLength;
  BigEndian<UINT32> CmdSN;
  BigEndian<UINT32> ExpStatSN;
  UINT8 Cdb[16];  // a shorter CDB is followed by zeros; a longer one goes on in an AHS
};

struct ISCSI_SCSI_DATA_OUT {
  UINT8 Opcode;
  UINT8 Flags;  // F
  UINT8 Reserved1[2];
  UINT8 TotalAhsLength;
  BigEndian24 DataSegmentLength;
  UINT8 Lun[8];
  BigEndian<UINT32> InitiatorTaskTag;
  BigEndian<UINT32> TargetTransferTag;
  UINT8 Reserved2[4];
  BigEndian<UINT32> ExpStatSN;
  UINT8 Reserved3[4];
  BigEndian<UINT32> DataSN;
  BigEndian<UINT32> BufferOffset;
  UINT8 Reserved4[4];
};

struct ISCSI_SCSI_DATA_IN {
  UINT8 Opcode;
  UINT8 Flags;  // F, A, O, U, S
  UINT8 Reserved1;
  UINT8 Status;  // valid with S
  UINT8 TotalAhsLength;
  BigEndian24 DataSegmentLength;
  UINT8 Lun[8];
  BigEndian<UINT32> InitiatorTaskTag;
  BigEndian<UINT32> TargetTransferTag;
  BigEndian<UINT32> StatSN;  // valid with S
  BigEndian<UINT32> ExpCmdSN;
  BigEndian<UINT32> MaxCmdSN;
  BigEndian<UINT32> DataSN;
  BigEndian<UINT32> BufferOffset;
  BigEndian<UINT32> ResidualCount;
};

// A non-empty data segment starts with ISCSI_SENSE_DATA.
struct ISCSI_SCSI_RESPONSE {
  UINT8 Opcode;
  UINT8 Flags;  // o, u, O, U
  UINT8 Response;
  UINT8 Status;
  UINT8 TotalAhsLength;
  BigEndian24 DataSegmentLength;
  UINT8 Reserved1[8];
  BigEndian<UINT32> InitiatorTaskTag;
  UINT8 SnackTag[4];
  BigEndian<UINT32> StatSN;
  BigEndian<UINT32> ExpCmdSN;
  BigEndian<UINT32> MaxCmdSN;
  BigEndian<UINT32> ExpDataSN;
  BigEndian<UINT32> BidirectionalReadResidualCount;
  BigEndian<UINT32> ResidualCount;
};

struct ISCSI_R2T {
  UINT8 Opcode;
  UINT8 Flags;
  UINT8 Reserved1[2];
  UINT8 TotalAhsLength;
  BigEndian24 DataSegmentLength;
  UINT8 Lun[8];
  BigEndian<UINT32> InitiatorTaskTag;
  BigEndian<UINT32> TargetTransferTag;
  BigEndian<UINT32> StatSN;
  BigEndian<UINT32> ExpCmdSN;
  BigEndian<UINT32> MaxCmdSN;
  BigEndian<UINT32> R2TSN;
  BigEndian<UINT32> BufferOffset;
  BigEndian<UINT32> DesiredDataTransferLength;
};

struct ISCSI_NOP_IN {
  UINT8 Opcode;
  UINT8 Flags;
  UINT8 Reserved1[2];
  UINT8 TotalAhsLength;
  BigEndian24 DataSegmentLength;
  UINT8 Lun[8];
  BigEndian<UINT32> InitiatorTaskTag;
  BigEndian<UINT32> TargetTransferTag;
  BigEndian<UINT32> StatSN;
  BigEndian<UINT32> ExpCmdSN;
  BigEndian<UINT32> MaxCmdSN;
  UINT8 Reserved2[12];
};

// Sent only to answer a NOP-In whose Target Transfer Tag asks for one:
// immediate, Initiator Task Tag ISCSI_RESERVED_TASK_TAG, the ping's Target
// Transfer Tag and LUN, and its data echoed.
struct ISCSI_NOP_OUT {
  UINT8 Opcode;  // ISCSI_IMMEDIATE_FLAG | ISCSI_OPCODE_NOP_OUT
  UINT8 Flags;   // ISCSI_NOP_OUT_FLAGS
  UINT8 Reserved1[2];
  UINT8 TotalAhsLength;
  BigEndian24 DataSegmentLength;
  UINT8 Lun[8];
  BigEndian<UINT32> InitiatorTaskTag;
  BigEndian<UINT32> TargetTransferTag;
  BigEndian<UINT32> CmdSN;  // the next command's, not advanced: the PDU is immediate
  BigEndian<UINT32> ExpStatSN;
  UINT8 Reserved2[16];
};

struct ISCSI_ASYNC_MESSAGE {
  UINT8 Opcode;
  UINT8 Flags;
  UINT8 Reserved1[2];
  UINT8 TotalAhsLength;
  BigEndian24 DataSegmentLength;
  UINT8 Lun[8];
  BigEndian<UINT32> InitiatorTaskTag;  // ISCSI_RESERVED_TASK_TAG
  UINT8 Reserved2[4];
  BigEndian<UINT32> StatSN;
  BigEndian<UINT32> ExpCmdSN;
  BigEndian<UINT32> MaxCmdSN;
  UINT8 AsyncEvent;
  UINT8 AsyncVCode;
  BigEndian<UINT16> Parameter1;
  BigEndian<UINT16> Parameter2;
  BigEndian<UINT16> Parameter3;
  UINT8 Reserved3[4];
};

// Start of the data segment of a SCSI Response that carries sense data.
struct ISCSI_SENSE_DATA {
  BigEndian<UINT16> SenseLength;
  UINT8 SenseData[1];  // SenseLength bytes
};

// Every AHS of a SCSI Command starts with this; AhsLength counts the body
// (and, for an extended CDB, its first reserved byte) but not the padding.
struct ISCSI_AHS_HEADER {
  BigEndian<UINT16> AhsLength;
  UINT8 AhsType;
  UINT8 Reserved;
};

// The expected read length of a bidirectional command; placed first.
struct ISCSI_BIDIRECTIONAL_READ_AHS {
  ISCSI_AHS_HEADER Header;  // AhsLength ISCSI_BIDIRECTIONAL_READ_AHS_LENGTH
  BigEndian<UINT32> ExpectedReadDataLength;
};

// CDB bytes past the 16 in the header, zero-padded to a multiple of 4.
struct ISCSI_EXTENDED_CDB_AHS {
  ISCSI_AHS_HEADER Header;
  UINT8 ExtendedCdb[1];
};

#pragma pack(pop)

inline constexpr UINT8 ISCSI_AHS_TYPE_EXTENDED_CDB = 1;
inline constexpr UINT8 ISCSI_AHS_TYPE_BIDIRECTIONAL_READ_LENGTH = 2;
inline constexpr UINT16 ISCSI_BIDIRECTIONAL_READ_AHS_LENGTH = 5;

// The AhsLength and the total bytes, padding included, of the extended CDB
// AHS for a CDB of CdbLength bytes (more than 16).
constexpr UINT16 IscsiExtendedCdbAhsLength(UINT32 CdbLength) { return UINT16(CdbLength - 15); }
constexpr UINT32 IscsiExtendedCdbAhsSize(UINT32 CdbLength) {
  UINT32 rest = CdbLength - ISCSI_HEADER_CDB_LENGTH;
  return UINT32(sizeof(ISCSI_AHS_HEADER)) + rest + IscsiPaddingLength(rest);
}
static_assert(IscsiExtendedCdbAhsLength(32) == 17 && IscsiExtendedCdbAhsSize(32) == 20);

// Offsets of every field a builder writes or a reader depends on.

static_assert(sizeof(ISCSI_BASIC_HEADER) == ISCSI_BHS_LENGTH && alignof(ISCSI_BASIC_HEADER) == 1);
static_assert(__builtin_offsetof(ISCSI_BASIC_HEADER, Flags) == 1);
static_assert(__builtin_offsetof(ISCSI_BASIC_HEADER, TotalAhsLength) == 4);
static_assert(__builtin_offsetof(ISCSI_BASIC_HEADER, DataSegmentLength) == 5);
static_assert(__builtin_offsetof(ISCSI_BASIC_HEADER, LunOrOpcodeSpecific) == 8);
static_assert(__builtin_offsetof(ISCSI_BASIC_HEADER, InitiatorTaskTag) == 16);
static_assert(__builtin_offsetof(ISCSI_BASIC_HEADER, OpcodeSpecific2) == 20);

static_assert(sizeof(ISCSI_LOGIN_REQUEST) == ISCSI_BHS_LENGTH && alignof(ISCSI_LOGIN_REQUEST) == 1);
static_assert(__builtin_offsetof(ISCSI_LOGIN_REQUEST, Flags) == 1);
static_assert(__builtin_offsetof(ISCSI_LOGIN_REQUEST, VersionMax) == 2);
static_assert(__builtin_offsetof(ISCSI_LOGIN_REQUEST, VersionMin) == 3);
static_assert(__builtin_offsetof(ISCSI_LOGIN_REQUEST, TotalAhsLength) == 4);
static_assert(__builtin_offsetof(ISCSI_LOGIN_REQUEST, DataSegmentLength) == 5);
static_assert(__builtin_offsetof(ISCSI_LOGIN_REQUEST, ISID) == 8);
static_assert(__builtin_offsetof(ISCSI_LOGIN_REQUEST, TSIH) == 14);
static_assert(__builtin_offsetof(ISCSI_LOGIN_REQUEST, InitiatorTaskTag) == 16);
static_assert(__builtin_offsetof(ISCSI_LOGIN_REQUEST, CID) == 20);
static_assert(__builtin_offsetof(ISCSI_LOGIN_REQUEST, Reserved1) == 22);
static_assert(__builtin_offsetof(ISCSI_LOGIN_REQUEST, CmdSN) == 24);
static_assert(__builtin_offsetof(ISCSI_LOGIN_REQUEST, ExpStatSN) == 28);
static_assert(__builtin_offsetof(ISCSI_LOGIN_REQUEST, Reserved2) == 32);

static_assert(sizeof(ISCSI_LOGIN_RESPONSE) == ISCSI_BHS_LENGTH && alignof(ISCSI_LOGIN_RESPONSE) == 1);
static_assert(__builtin_offsetof(ISCSI_LOGIN_RESPONSE, Flags) == 1);
static_assert(__builtin_offsetof(ISCSI_LOGIN_RESPONSE, VersionMax) == 2);
static_assert(__builtin_offsetof(ISCSI_LOGIN_RESPONSE, VersionActive) == 3);
static_assert(__builtin_offsetof(ISCSI_LOGIN_RESPONSE, DataSegmentLength) == 5);
static_assert(__builtin_offsetof(ISCSI_LOGIN_RESPONSE, ISID) == 8);
static_assert(__builtin_offsetof(ISCSI_LOGIN_RESPONSE, TSIH) == 14);
static_assert(__builtin_offsetof(ISCSI_LOGIN_RESPONSE, InitiatorTaskTag) == 16);
static_assert(__builtin_offsetof(ISCSI_LOGIN_RESPONSE, StatSN) == 24);
static_assert(__builtin_offsetof(ISCSI_LOGIN_RESPONSE, ExpCmdSN) == 28);
static_assert(__builtin_offsetof(ISCSI_LOGIN_RESPONSE, MaxCmdSN) == 32);
static_assert(__builtin_offsetof(ISCSI_LOGIN_RESPONSE, StatusClass) == 36);
static_assert(__builtin_offsetof(ISCSI_LOGIN_RESPONSE, StatusDetail) == 37);

static_assert(sizeof(ISCSI_SCSI_COMMAND) == ISCSI_BHS_LENGTH && alignof(ISCSI_SCSI_COMMAND) == 1);
static_assert(__builtin_offsetof(ISCSI_SCSI_COMMAND, Flags) == 1);
static_assert(__builtin_offsetof(ISCSI_SCSI_COMMAND, TotalAhsLength) == 4);
static_assert(__builtin_offsetof(ISCSI_SCSI_COMMAND, DataSegmentLength) == 5);
static_assert(__builtin_offsetof(ISCSI_SCSI_COMMAND, Lun) == 8);
static_assert(__builtin_offsetof(ISCSI_SCSI_COMMAND, InitiatorTaskTag) == 16);
static_assert(__builtin_offsetof(ISCSI_SCSI_COMMAND, ExpectedDataTransferLength) == 20);
static_assert(__builtin_offsetof(ISCSI_SCSI_COMMAND, CmdSN) == 24);
static_assert(__builtin_offsetof(ISCSI_SCSI_COMMAND, ExpStatSN) == 28);
static_assert(__builtin_offsetof(ISCSI_SCSI_COMMAND, Cdb) == 32);
static_assert(sizeof(ISCSI_SCSI_COMMAND::Cdb) == ISCSI_HEADER_CDB_LENGTH);

static_assert(sizeof(ISCSI_SCSI_DATA_OUT) == ISCSI_BHS_LENGTH && alignof(ISCSI_SCSI_DATA_OUT) == 1);
static_assert(__builtin_offsetof(ISCSI_SCSI_DATA_OUT, Flags) == 1);
static_assert(__builtin_offsetof(ISCSI_SCSI_DATA_OUT, DataSegmentLength) == 5);
static_assert(__builtin_offsetof(ISCSI_SCSI_DATA_OUT, Lun) == 8);
static_assert(__builtin_offsetof(ISCSI_SCSI_DATA_OUT, InitiatorTaskTag) == 16);
static_assert(__builtin_offsetof(ISCSI_SCSI_DATA_OUT, TargetTransferTag) == 20);
static_assert(__builtin_offsetof(ISCSI_SCSI_DATA_OUT, ExpStatSN) == 28);
static_assert(__builtin_offsetof(ISCSI_SCSI_DATA_OUT, DataSN) == 36);
static_assert(__builtin_offsetof(ISCSI_SCSI_DATA_OUT, BufferOffset) == 40);
static_assert(__builtin_offsetof(ISCSI_SCSI_DATA_OUT, Reserved4) == 44);

static_assert(sizeof(ISCSI_SCSI_DATA_IN) == ISCSI_BHS_LENGTH && alignof(ISCSI_SCSI_DATA_IN) == 1);
static_assert(__builtin_offsetof(ISCSI_SCSI_DATA_IN, Flags) == 1);
static_assert(__builtin_offsetof(ISCSI_SCSI_DATA_IN, Status) == 3);
static_assert(__builtin_offsetof(ISCSI_SCSI_DATA_IN, DataSegmentLength) == 5);
static_assert(__builtin_offsetof(ISCSI_SCSI_DATA_IN, InitiatorTaskTag) == 16);
static_assert(__builtin_offsetof(ISCSI_SCSI_DATA_IN, TargetTransferTag) == 20);
static_assert(__builtin_offsetof(ISCSI_SCSI_DATA_IN, StatSN) == 24);
static_assert(__builtin_offsetof(ISCSI_SCSI_DATA_IN, ExpCmdSN) == 28);
static_assert(__builtin_offsetof(ISCSI_SCSI_DATA_IN, MaxCmdSN) == 32);
static_assert(__builtin_offsetof(ISCSI_SCSI_DATA_IN, DataSN) == 36);
static_assert(__builtin_offsetof(ISCSI_SCSI_DATA_IN, BufferOffset) == 40);
static_assert(__builtin_offsetof(ISCSI_SCSI_DATA_IN, ResidualCount) == 44);

static_assert(sizeof(ISCSI_SCSI_RESPONSE) == ISCSI_BHS_LENGTH && alignof(ISCSI_SCSI_RESPONSE) == 1);
static_assert(__builtin_offsetof(ISCSI_SCSI_RESPONSE, Flags) == 1);
static_assert(__builtin_offsetof(ISCSI_SCSI_RESPONSE, Response) == 2);
static_assert(__builtin_offsetof(ISCSI_SCSI_RESPONSE, Status) == 3);
static_assert(__builtin_offsetof(ISCSI_SCSI_RESPONSE, DataSegmentLength) == 5);
static_assert(__builtin_offsetof(ISCSI_SCSI_RESPONSE, InitiatorTaskTag) == 16);
static_assert(__builtin_offsetof(ISCSI_SCSI_RESPONSE, StatSN) == 24);
static_assert(__builtin_offsetof(ISCSI_SCSI_RESPONSE, ExpCmdSN) == 28);
static_assert(__builtin_offsetof(ISCSI_SCSI_RESPONSE, MaxCmdSN) == 32);
static_assert(__builtin_offsetof(ISCSI_SCSI_RESPONSE, ExpDataSN) == 36);
static_assert(__builtin_offsetof(ISCSI_SCSI_RESPONSE, BidirectionalReadResidualCount) == 40);
static_assert(__builtin_offsetof(ISCSI_SCSI_RESPONSE, ResidualCount) == 44);

static_assert(sizeof(ISCSI_R2T) == ISCSI_BHS_LENGTH && alignof(ISCSI_R2T) == 1);
static_assert(__builtin_offsetof(ISCSI_R2T, DataSegmentLength) == 5);
static_assert(__builtin_offsetof(ISCSI_R2T, InitiatorTaskTag) == 16);
static_assert(__builtin_offsetof(ISCSI_R2T, TargetTransferTag) == 20);
static_assert(__builtin_offsetof(ISCSI_R2T, StatSN) == 24);
static_assert(__builtin_offsetof(ISCSI_R2T, ExpCmdSN) == 28);
static_assert(__builtin_offsetof(ISCSI_R2T, MaxCmdSN) == 32);
static_assert(__builtin_offsetof(ISCSI_R2T, R2TSN) == 36);
static_assert(__builtin_offsetof(ISCSI_R2T, BufferOffset) == 40);
static_assert(__builtin_offsetof(ISCSI_R2T, DesiredDataTransferLength) == 44);

static_assert(sizeof(ISCSI_NOP_IN) == ISCSI_BHS_LENGTH && alignof(ISCSI_NOP_IN) == 1);
static_assert(__builtin_offsetof(ISCSI_NOP_IN, DataSegmentLength) == 5);
static_assert(__builtin_offsetof(ISCSI_NOP_IN, InitiatorTaskTag) == 16);
static_assert(__builtin_offsetof(ISCSI_NOP_IN, TargetTransferTag) == 20);
static_assert(__builtin_offsetof(ISCSI_NOP_IN, StatSN) == 24);
static_assert(__builtin_offsetof(ISCSI_NOP_IN, ExpCmdSN) == 28);
static_assert(__builtin_offsetof(ISCSI_NOP_IN, MaxCmdSN) == 32);

static_assert(sizeof(ISCSI_NOP_OUT) == ISCSI_BHS_LENGTH && alignof(ISCSI_NOP_OUT) == 1);
static_assert(__builtin_offsetof(ISCSI_NOP_OUT, DataSegmentLength) == 5);
static_assert(__builtin_offsetof(ISCSI_NOP_OUT, Lun) == 8);
static_assert(__builtin_offsetof(ISCSI_NOP_OUT, InitiatorTaskTag) == 16);
static_assert(__builtin_offsetof(ISCSI_NOP_OUT, TargetTransferTag) == 20);
static_assert(__builtin_offsetof(ISCSI_NOP_OUT, CmdSN) == 24);
static_assert(__builtin_offsetof(ISCSI_NOP_OUT, ExpStatSN) == 28);

static_assert(sizeof(ISCSI_ASYNC_MESSAGE) == ISCSI_BHS_LENGTH && alignof(ISCSI_ASYNC_MESSAGE) == 1);
static_assert(__builtin_offsetof(ISCSI_ASYNC_MESSAGE, InitiatorTaskTag) == 16);
static_assert(__builtin_offsetof(ISCSI_ASYNC_MESSAGE, StatSN) == 24);
static_assert(__builtin_offsetof(ISCSI_ASYNC_MESSAGE, ExpCmdSN) == 28);
static_assert(__builtin_offsetof(ISCSI_ASYNC_MESSAGE, MaxCmdSN) == 32);
static_assert(__builtin_offsetof(ISCSI_ASYNC_MESSAGE, AsyncEvent) == 36);
static_assert(__builtin_offsetof(ISCSI_ASYNC_MESSAGE, Parameter1) == 38);
static_assert(__builtin_offsetof(ISCSI_ASYNC_MESSAGE, Parameter3) == 42);

static_assert(__builtin_offsetof(ISCSI_SENSE_DATA, SenseData) == 2 && alignof(ISCSI_SENSE_DATA) == 1);
static_assert(sizeof(ISCSI_AHS_HEADER) == 4 && alignof(ISCSI_AHS_HEADER) == 1);
static_assert(__builtin_offsetof(ISCSI_AHS_HEADER, AhsType) == 2);
static_assert(sizeof(ISCSI_BIDIRECTIONAL_READ_AHS) == 8 && alignof(ISCSI_BIDIRECTIONAL_READ_AHS) == 1);
static_assert(__builtin_offsetof(ISCSI_BIDIRECTIONAL_READ_AHS, ExpectedReadDataLength) == 4);
static_assert(__builtin_offsetof(ISCSI_EXTENDED_CDB_AHS, ExtendedCdb) == 4 && alignof(ISCSI_EXTENDED_CDB_AHS) == 1);
