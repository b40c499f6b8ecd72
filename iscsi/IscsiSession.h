// The records of an iSCSI session and its connection.
//
// For now the connection holds only what reading PDUs needs; its other
// fields (signature, list link, timer, stages, sequence numbers, reply
// queue, limits) come in before and after Transport as the login needs them.
#pragma once
#include "iscsi/TcpLink.h"

struct ISCSI_CONNECTION_STATE {
  ISCSI_TCP_LINK Transport;  // the TCP connection
};
