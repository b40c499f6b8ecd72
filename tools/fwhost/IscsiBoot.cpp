/*
 * Boots a hosted machine from an iSCSI LUN. The options are gathered in one record, checked
 * together and handed to a Machine, which makes the platform, the port and TCP, stores or reads
 * the iSCSI settings, and starts the initiator driver; the login happens inside the driver's
 * Start. SCSI commands, the boot table and ExitBootServices follow in that order. A step that
 * fails throws a Failure, which becomes one error line and status 1. Other verbs take the same
 * path with a callback that receives the LUN once its capacity is known, in place of the remaining
 * steps.
 */
#include "tools/fwhost/IscsiBoot.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <nlohmann/json.hpp>
#include <netdb.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>

#include "iscsi/IscsiNameCheck.h"
#include "platform/Platform.h"
#include "platform/acpi/AcpiTables.h"
#include "platform/core/Events.h"
#include "platform/core/ImageDirectory.h"
#include "platform/core/Images.h"
#include "platform/core/VariableFile.h"
#include "platform/core/Variables.h"
#include "platform/hii/BrowserText.h"
#include "platform/net/Dhcp4HostLink.h"
#include "platform/net/NetworkPort.h"
#include "platform/net/Tcp4Service.h"
#include "testing/IbftDecode.h"
#include "testing/IscsiTestTarget.h"
#include "tools/fwhost/Fwhost.h"
#include "tools/fwhost/HostLinkOption.h"
#include "tools/fwhost/JsonReport.h"
#include "tools/fwhost/OutputFile.h"
#include "tools/fwhost/SavedSettings.h"
#include "tools/fwhost/ScsiRecovery.h"
#include "tools/fwhost/TrafficTap.h"
#include "tools/fwhost/VerbCommandLine.h"
#include "uefi/protocol/DriverBinding.h"
#include "uefi/protocol/ExtScsiPassThru.h"

namespace fwhost {
namespace {

const char kUsage[] =
    "usage: fwhost iscsi-boot [--target URL|dhcp] [--mutual USER:SECRET] [--initiator IQN]\n"
    "                         [--local ADDR/PREFIX[,GATEWAY] [--link IFACE[@NETNS]] | --dhcp IFACE[@NETNS]]\n"
    "                         [--vlan ID] [--read LBA:COUNT --out FILE]\n"
    "                         [--ibft FILE] [--vars FILE [--save]] [--images DIR] [--json]";

const char kDescription[] =
    "Boots a hosted machine with one network port from an iSCSI target: stores the\n"
    "port's iSCSI settings, CHAP record and initiator name as the setup form does\n"
    "(or, with --vars FILE and no --target, takes them as FILE holds them), loads\n"
    "IscsiInitiator, connects the port, then plays the firmware's SCSI stack\n"
    "through the pass-thru interface (target and LUN, device path, INQUIRY, READ\n"
    "CAPACITY, the first blocks), prints what it found and the boot table as the\n"
    "operating system's initiator tools show it, and calls ExitBootServices.\n"
    "Without --target it boots from the project's test target, started here on\n"
    "loopback with a small RAM disk.";

const char kFooter[] =
    "A command that fails is sent again as a firmware SCSI disk driver does (a\n"
    "bounded number of retries with a wait between); each failure a retry\n"
    "recovered is reported in one line, and listed in --json.\n"
    "A CHAP name has at most 126 characters and a secret 1 to 16, as the CHAP\n"
    "record holds them; longer ones are refused before the boot.\n"
    "Secrets are never printed; the boot table shows their length only.\n"
    "Exit status: 0 booted, 1 failed (the reason names the EFI status), 2 usage.";

// The column the options' descriptions start at, in every verb that takes
// the machine's options.
constexpr std::size_t kHelpWidth = 21;

// Process-wide and read when Boot makes the platform, so a change affects the next machine and not
// one already running.
bool gVirtualClock = false;
// Off by default, so Run returns to its caller; the setter below can only turn it on.
bool gEndProcessAtHandOver = false;

// Only the wording for error lines. CheckIscsiName does the checking, so a change of the rule
// there needs this text changed as well.
const char kNameRule[] = "iqn. and at most 223 of a-z, 0-9, '.', '-', ':'";

const std::string kDefaultInitiator = "iqn.2026-12.org.example:fwhost";

}  // namespace

// What the command line says, read and checked option by option.
struct BootOptions {
  // Holds until --target is read or the boot is taken from a saved store. While it is true, Run
  // starts the test target and StoreSettings uses that target's name and port.
  bool embedded = true;
  bool dhcp = false;  // the port's addresses from DHCP
  // Set by "--target dhcp". CheckAndRun refuses it without --dhcp, since the root path arrives
  // with the port's lease.
  bool targetFromDhcp = false;
  bool link = false;  // the port attached to a host interface (--link or --dhcp)
  std::string linkInterface, linkNetns;
  UINT16 vlan = 0;  // 0: the port itself
  std::string host;
  // The port for a URL that names none.
  UINT16 port = 3260;
  std::string targetName;
  // Kept as text until StoreSettings turns it into bytes, so a LUN that is not a number ends the
  // boot with status 1 and is not reported as a usage error.
  std::string lunText = "0";
  std::string user, secret;
  bool mutual = false;
  std::string mutualUser, mutualSecret;
  std::string initiator = kDefaultInitiator;
  EFI_IPv4_ADDRESS local{{127, 0, 0, 2}};
  EFI_IPv4_ADDRESS mask{{255, 0, 0, 0}};
  EFI_IPv4_ADDRESS gateway{};
  // First LBA and block count; empty without --read. The option's check keeps the count between 1
  // and 1048576.
  std::optional<std::pair<UINT64, UINT32>> read;
  std::string out, ibft, vars, images;
  bool json = false;
  bool targetGiven = false;  // --target: the command line's settings, not FILE's
  bool save = false;         // --save: the command line's settings go into FILE
  // Filled by CheckAndRun for its message when such an option is given with --vars but without
  // --target.
  std::string settingsOption;  // the first option that sets what --target goes with
  // For verbs that use the booted LUN themselves.
  std::string verb = "iscsi-boot";
  // When set, Scsi stops after the capacity and Run calls this instead of printing a summary; its
  // result becomes the exit status.
  std::function<int(BootedLun&)> use;
  // Applied once every option is read: a secret from elsewhere replaces
  // the URL's.
  std::string secretFrom, mutualSecretFrom;
};

namespace {

using Options = BootOptions;

// A failure the user can act on; `what` never holds a secret.
struct Failure {
  std::string what;
};

// The platform names the common statuses; the network ones a login meets
// are named here.
std::string Status(EFI_STATUS status) {
  struct Name {
    EFI_STATUS status;
    const char* name;
  };
  static const Name kNetwork[] = {
      {EFI_NETWORK_UNREACHABLE, "EFI_NETWORK_UNREACHABLE"}, {EFI_HOST_UNREACHABLE, "EFI_HOST_UNREACHABLE"},
      {EFI_PROTOCOL_UNREACHABLE, "EFI_PROTOCOL_UNREACHABLE"}, {EFI_PORT_UNREACHABLE, "EFI_PORT_UNREACHABLE"},
      {EFI_CONNECTION_FIN, "EFI_CONNECTION_FIN"},           {EFI_CONNECTION_RESET, "EFI_CONNECTION_RESET"},
      {EFI_CONNECTION_REFUSED, "EFI_CONNECTION_REFUSED"},
  };
  // A status that is not in this table gets the platform's own text.
  for (const Name& n : kNetwork) {
    if (n.status == status) return n.name;
  }
  return hosted::StatusText(status);
}

bool ParseIp(const std::string& text, EFI_IPv4_ADDRESS& ip) {
  unsigned a, b, c, d;
  char tail;
  if (std::sscanf(text.c_str(), "%u.%u.%u.%u%c", &a, &b, &c, &d, &tail) != 4 || a > 255 || b > 255 || c > 255 ||
      d > 255) {
    return false;
  }
  ip = {{UINT8(a), UINT8(b), UINT8(c), UINT8(d)}};
  return true;
}

std::string IpText(const EFI_IPv4_ADDRESS& ip) {
  return std::to_string(ip.Addr[0]) + "." + std::to_string(ip.Addr[1]) + "." + std::to_string(ip.Addr[2]) + "." +
         std::to_string(ip.Addr[3]);
}

// env:NAME or file:PATH (the file's first line).
std::optional<std::string> SecretFrom(const std::string& source, std::string& why) {
  // The source is named by its prefix, and an unknown prefix is an error, so a secret typed here
  // by mistake is refused; the message does not repeat it.
  if (source.rfind("env:", 0) == 0) {
    const char* value = std::getenv(source.substr(4).c_str());
    if (value == nullptr) {
      why = "the environment has no " + source.substr(4);
      return std::nullopt;
    }
    return std::string(value);
  }
  if (source.rfind("file:", 0) == 0) {
    std::ifstream in(source.substr(5));
    std::string line;
    // An empty file has no first line and fails here. An empty first line is returned as an empty
    // secret, which CheckAndRun refuses where CHAP needs one.
    if (!in || !std::getline(in, line)) {
      why = "cannot read " + source.substr(5);
      return std::nullopt;
    }
    return line;
  }
  why = "a secret comes from env:NAME or file:PATH";
  return std::nullopt;
}

// A host name through the host's resolver (files, DNS), IPv4 only: the
// machine's stack has no other.
bool ResolveIpv4(const std::string& host, std::string& dotted, std::string& why) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  // Asking for one socket type keeps the resolver from listing each address once per type. The
  // first address found is the one used.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (rc != 0 || found == nullptr) {
    why = "the target's host '" + host + "' has no IPv4 address (" + gai_strerror(rc) + ")";
    return false;
  }
  char text[INET_ADDRSTRLEN] = {};
  (void)inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr, text, sizeof text);
  // The address lies inside the list, so the list is freed only after its text has been written to
  // the local buffer.
  freeaddrinfo(found);
  dotted = text;
  return true;
}

// An iSCSI name as the initiator's own rules take it (lower-cased).
bool IscsiName(std::string& name) {
  // The check works on a copy that it may rewrite in lower case; `name` takes the result only when
  // the check passes, so a refused name stays as the user typed it for the error line.
  std::vector<CHAR8> bytes(name.begin(), name.end());
  if (bytes.empty() || bytes.size() >= ISCSI_NAME_MAX_SIZE || EFI_ERROR(CheckIscsiName(bytes.data(), bytes.size()))) {
    return false;
  }
  name.assign(bytes.begin(), bytes.end());
  return true;
}

// iscsi://[USER[%SECRET]@]HOST[:PORT]/TARGET-IQN/LUN, as libiscsi writes
// it; USER:SECRET is taken too.
bool ParseUrl(const std::string& url, Options& o, std::string& why) {
  const std::string scheme = "iscsi://";
  if (url.rfind(scheme, 0) != 0) {
    why = "a target is iscsi://[USER[%SECRET]@]HOST[:PORT]/TARGET-IQN/LUN";
    return false;
  }
  std::string rest = url.substr(scheme.size());
  std::size_t at = rest.rfind('@', rest.find('/'));
  if (at != std::string::npos && at < rest.find('/')) {
    std::string credentials = rest.substr(0, at);
    rest = rest.substr(at + 1);
    std::size_t split = credentials.find('%');
    // The colon counts only when there is no %, so "a:b%c" is user a:b with secret c.
    if (split == std::string::npos) split = credentials.find(':');
    o.user = credentials.substr(0, split);
    if (split != std::string::npos) o.secret = credentials.substr(split + 1);
  }
  std::size_t slash = rest.find('/');
  std::size_t lastSlash = rest.rfind('/');
  // Two different slashes are needed: the target name is what lies between the first and the last,
  // and the LUN is what follows the last.
  if (slash == std::string::npos || lastSlash == slash) {
    why = "the target URL needs /TARGET-IQN/LUN";
    return false;
  }
  std::string hostPort = rest.substr(0, slash);
  // One colon separates a port; more than one, or an opening bracket, can only be an IPv6 address.
  if (hostPort.rfind('[', 0) == 0 || std::count(hostPort.begin(), hostPort.end(), ':') > 1) {
    why = "the target's host '" + hostPort + "' is IPv6: fwhost boots over IPv4 only";
    return false;
  }
  o.targetName = rest.substr(slash + 1, lastSlash - slash - 1);
  o.lunText = rest.substr(lastSlash + 1);
  std::size_t colon = hostPort.find(':');
  o.host = hostPort.substr(0, colon);
  if (colon != std::string::npos) {
    std::string port = hostPort.substr(colon + 1);
    // The length and digit checks come before std::stoul, which would throw on an empty or
    // non-numeric text. 65536 passes both and is caught by the range.
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
        std::stoul(port) == 0 || std::stoul(port) > 65535) {
      why = "the target's port '" + port + "' is not a port";
      return false;
    }
    o.port = UINT16(std::stoul(port));
  }
  EFI_IPv4_ADDRESS ip;
  if (o.host.empty()) {
    why = "the target URL names no host";
    return false;
  }
  // A dotted address does not go near the resolver. A name is replaced by the address it resolves
  // to, so o.host is dotted from here on and StoreSettings can parse it again.
  if (!ParseIp(o.host, ip) && !ResolveIpv4(o.host, o.host, why)) return false;
  if (!IscsiName(o.targetName)) {
    why = "the target name '" + o.targetName + "' is not an iSCSI name (" + kNameRule + ")";
    return false;
  }
  // Cleared last, after every part of the URL has been accepted.
  o.embedded = false;
  return true;
}

// The LUN text of a URL: a number, the single-level LUN structure.
bool LunBytes(const std::string& text, UINT8 lun[8]) {
  if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  unsigned long n = std::stoul(text);
  // 16383 is the largest number that fits 14 bits. The upper six go into byte 0, whose top two
  // bits stay zero, and the lower eight into byte 1: LUN 300 is 0x12C and gives 01 2C, followed by
  // six zero bytes.
  if (n > 16383) return false;
  std::memset(lun, 0, 8);
  lun[0] = UINT8((n >> 8) & 0x3F);
  lun[1] = UINT8(n);
  return true;
}

std::string Hex(const UINT8* p, std::size_t n) {
  std::string s;
  // Two digits and the terminator that snprintf writes; each pass overwrites the one before.
  char b[3];
  for (std::size_t i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, "%02X", p[i]);
    s += b;
  }
  return s;
}

// The nodes this machine's paths are made of, in the UEFI text forms.
std::string PathText(const EFI_DEVICE_PATH_PROTOCOL* path) {
  std::string text;
  const auto* p = reinterpret_cast<const UINT8*>(path);
  // Stops a path that has no end node after 64 nodes.
  for (int guard = 0; guard < 64; ++guard) {
    UINT8 type = p[0], sub = p[1];
    // The length is little-endian and counts the four header bytes as well. Anything below 4 could
    // not be a node and would make the walk stand still or step into a header, so it ends the
    // walk.
    UINT16 length = UINT16(p[2] | (p[3] << 8));
    if (type == END_DEVICE_PATH_TYPE || length < 4) break;
    if (!text.empty()) text += "/";
    char node[512];
    if (type == ACPI_DEVICE_PATH && sub == ACPI_DP && length >= 12) {
      std::snprintf(node, sizeof node, "PciRoot(0x%X)", p[8] | (p[9] << 8) | (p[10] << 16) | (p[11] << 24));
    } else if (type == HARDWARE_DEVICE_PATH && sub == HW_PCI_DP && length >= 6) {
      // The node stores the function before the device, while the text form has the device first.
      std::snprintf(node, sizeof node, "Pci(0x%X,0x%X)", p[5], p[4]);
    } else if (type == MESSAGING_DEVICE_PATH && sub == MSG_MAC_ADDR_DP && length >= 37) {
      std::snprintf(node, sizeof node, "MAC(%s,0x%X)", Hex(p + 4, 6).c_str(), p[36]);
    } else if (type == MESSAGING_DEVICE_PATH && sub == MSG_VLAN_DP && length >= 6) {
      std::snprintf(node, sizeof node, "Vlan(%u)", p[4] | (p[5] << 8));
    } else if (type == MESSAGING_DEVICE_PATH && sub == MSG_IPv4_DP && length >= 27) {
      // The node holds the local address at byte 4, the remote one at 8, the remote port at 14,
      // the static flag at 18, the gateway at 19 and the mask at 23. They are copied out because
      // these offsets are not aligned. The text puts the remote end first.
      EFI_IPv4_ADDRESS local, remote, gw, mask;
      std::memcpy(&local, p + 4, 4);
      std::memcpy(&remote, p + 8, 4);
      std::memcpy(&gw, p + 19, 4);
      std::memcpy(&mask, p + 23, 4);
      std::snprintf(node, sizeof node, "IPv4(%s:%u,TCP,%s,%s,%s,%s)", IpText(remote).c_str(),
                    p[14] | (p[15] << 8), p[18] ? "Static" : "DHCP", IpText(local).c_str(), IpText(gw).c_str(),
                    IpText(mask).c_str());
    } else if (type == MESSAGING_DEVICE_PATH && sub == MSG_ISCSI_DP && length > 18) {
      // The name fills the rest of the node after its 18 fixed bytes, so the search for a
      // terminator is bounded by the node's length.
      std::string name(reinterpret_cast<const char*>(p + 18), strnlen(reinterpret_cast<const char*>(p + 18),
                                                                      length - 18));
      std::snprintf(node, sizeof node, "iSCSI(%s,0x%X,0x%s,None,None,%s,TCP)", name.c_str(), p[16] | (p[17] << 8),
                    Hex(p + 8, 8).c_str(),
                    (p[6] | (p[7] << 8)) == 0x0800 ? "None" : (p[6] | (p[7] << 8)) == 0x1000 ? "CHAP_UNI" : "CHAP_BI");
    } else {
      // A node of another kind is still shown, as its type, subtype and data bytes, and the walk
      // goes on.
      std::snprintf(node, sizeof node, "Path(%u,%u,%s)", type, sub, Hex(p + 4, length - 4u).c_str());
    }
    text += node;
    p += length;
  }
  return text;
}

// What the first blocks hold.
std::string PartitionTable(const std::vector<UINT8>& lba0, const std::vector<UINT8>& lba1) {
  // GPT is tested first because such a disk also carries the 55 AA signature in block 0, as a
  // protective MBR. On a LUN with a single block lba1 is empty and the size check skips the
  // comparison.
  if (lba1.size() >= 8 && std::memcmp(lba1.data(), "EFI PART", 8) == 0) return "GPT";
  if (lba0.size() >= 512 && lba0[510] == 0x55 && lba0[511] == 0xAA) return "MBR";
  return "nothing recognised";
}

// Why a login failed, in the target's own terms (Status-Class and -Detail
// of its last Login Response), where the traffic shows it.
std::string TargetReason(UINT8 statusClass, UINT8 detail) {
  if (statusClass == 1) return "the target moved (redirection)";
  if (statusClass == 2) {
    switch (detail) {
      case 0x01:
        return "authentication failure";
      case 0x02:
        return "authorization failure";
      case 0x03:
        return "target not found";
      case 0x04:
        return "target removed";
      default:
        return "initiator error";
    }
  }
  if (statusClass == 3) return "target error";
  // Empty when the class names no failure, as after a successful login response; StartFailure then
  // adds nothing to its line.
  return "";
}

// One boot, from power-on to power-off. Boot leaves the controller, the driver image and the
// pass-thru interface in the members, Scsi works with them, and the print methods read what both
// found. The parts depend on each other, so PowerOff releases them in its own order and does not
// leave that to the members' destruction.
class Machine {
 public:
  explicit Machine(Options o) : o_(std::move(o)) {}
  // Covers an exception other than Failure as well. After a normal run PowerOff has already been
  // called and returns at once.
  ~Machine() { PowerOff(); }

  int Run(std::ostream& out, std::ostream& err);

 private:
  void Boot();
  EFI_HANDLE BootVlanDevice();
  void StoreSettings();
  void LoadDriver();
  void Scsi();
  void PowerOff();
  ScsiOutcome Command(const std::vector<UINT8>& cdb, std::vector<UINT8>& data, const std::string& name);
  void Print(std::ostream& out) const;
  void PrintJson(std::ostream& out) const;

  // Boots from what FILE saved rather than from the command line.
  bool FromSaved() const { return !o_.vars.empty() && !o_.targetGiven; }
  std::u16string RecordName() const;
  void TakeSavedDevice();
  void TakeSavedSettings();
  std::string StartFailure(EFI_STATUS status) const;
  void OpenVariableStore(hosted::PlatformOptions& options);

  Options o_;
  // Made only for the embedded target; null when the target is a real one.
  std::unique_ptr<hosted::testing::IscsiTestTarget> target_;
  std::unique_ptr<hosted::Platform> platform_;
  std::unique_ptr<hosted::NetworkPort> port_;
  std::unique_ptr<hosted::Tcp4Service> tcp4_;
  std::unique_ptr<TrafficTap> tap_;
  EFI_HANDLE nic_ = nullptr;  // the controller booted over: the port or its VLAN device
  // Null unless the driver was started: PowerOff unloads whatever is here.
  EFI_HANDLE image_ = nullptr;
  // Set once ExitBootServices has succeeded; PowerOff then has to revive the boot services before
  // it can unload anything.
  bool exited_ = false;

  EFI_EXT_SCSI_PASS_THRU_PROTOCOL* pt_ = nullptr;
  // Borrowed from Run's caller, and passed on to the recovery layer, which reports retries there.
  std::ostream* err_ = nullptr;
  // Made by Scsi once the target and LUN are known. Both print methods use it, so they may run
  // only after Scsi.
  std::unique_ptr<ScsiRecovery> scsi_;
  UINT8 target_id_[TARGET_MAX_BYTES] = {};
  UINT64 lun_ = 0;
  // What was found.
  std::string imageText_, targetText_, login_, devicePath_, vendor_, product_, revision_, table_, ibftText_;
  std::vector<std::pair<std::string, std::string>> negotiated_;
  UINT64 blocks_ = 0;
  UINT32 blockSize_ = 0;
  testing_support::IbftDecoded ibft_;
};

// The record is keyed by the port's MAC address and the VLAN, so the name is right only after
// port_ exists and o_.vlan has its final value.
std::u16string Machine::RecordName() const {
  const auto& mac = port_->Options().macAddress;
  return PortRecordName(mac.data(), mac.size(), o_.vlan);
}

// The command line's settings, stored as the setup form stores them.
void Machine::StoreSettings() {
  SavedPort p;
  ISCSI_PORT_SETTINGS& s = p.settings;
  // The ISID the form would show for a port never saved: the port's
  // address with the OUI-format type bits cleared.
  std::memcpy(s.SessionIsid, port_->Options().macAddress.data(), 6);
  s.SessionIsid[0] &= ISCSI_ISID_OUI_MASK;
  s.PortEnabled = 1;
  s.LocalAddress = o_.local;
  s.LocalNetmask = o_.mask;
  s.LocalGateway = o_.gateway;
  s.AddressFromDhcp = o_.dhcp ? 1 : 0;
  s.TargetFromDhcp = o_.targetFromDhcp ? 1 : 0;
  std::string targetName = o_.embedded ? target_->TargetName() : o_.targetName;
  // One byte less than the field is copied, so its last byte is left alone. The name has passed
  // IscsiName, which refuses names that would not fit.
  std::strncpy(s.TargetIqn, targetName.c_str(), sizeof s.TargetIqn - 1);
  // Loopback is the embedded target's address. With the target from DHCP it is stored too, next to
  // the TargetFromDhcp flag.
  EFI_IPv4_ADDRESS host{{127, 0, 0, 1}};
  if (!o_.embedded && !o_.targetFromDhcp) (void)ParseIp(o_.host, host);
  s.TargetIpAddress = host;
  s.TargetTcpPort.Set(o_.embedded ? target_->Port() : o_.port);
  // The default text "0" serves the embedded target; a URL's LUN gets its first check here.
  if (!LunBytes(o_.lunText, s.BootLogicalUnit)) throw Failure{"the LUN '" + o_.lunText + "' is not a LUN"};

  ISCSI_CHAP_SETTINGS& c = p.chap;
  // Without a user the CHAP record keeps its initial state. CheckAndRun has limited the names and
  // secrets to the sizes of these fields, so none of the copies below is cut short.
  if (!o_.user.empty()) {
    c.ChapMode = o_.mutual ? ISCSI_CHAP_MUTUAL : ISCSI_CHAP_ONE_WAY;
    std::strncpy(c.InitiatorChapName, o_.user.c_str(), sizeof c.InitiatorChapName - 1);
    std::strncpy(c.InitiatorChapSecret, o_.secret.c_str(), sizeof c.InitiatorChapSecret - 1);
    std::strncpy(c.TargetChapName, o_.mutualUser.c_str(), sizeof c.TargetChapName - 1);
    std::strncpy(c.TargetChapSecret, o_.mutualSecret.c_str(), sizeof c.TargetChapSecret - 1);
  }
  p.initiator = o_.initiator;
  std::string why;
  EFI_STATUS status = WriteSavedPort(platform_->RuntimeServices(), RecordName(), p, why);
  if (EFI_ERROR(status)) throw Failure{why + ": " + Status(status)};
}

// Which of the port's devices FILE saved a boot for, when --vlan does not
// say: the port itself when its record is enabled, else the first VLAN
// device the kept VLANs made again whose record is, as the firmware's
// driver, started on every device, would log in over that one.
void Machine::TakeSavedDevice() {
  // A record that cannot be read counts as not enabled. If no VLAN qualifies either, the port
  // itself stays selected and TakeSavedSettings reads its record again and reports the reason.
  auto enabled = [&](UINT16 vlan) {
    SavedPort p;
    std::string why;
    const auto& mac = port_->Options().macAddress;
    return !EFI_ERROR(ReadSavedPort(platform_->RuntimeServices(), PortRecordName(mac.data(), mac.size(), vlan), p,
                                    why)) &&
           p.settings.PortEnabled != 0;
  };
  if (enabled(0)) return;
  std::vector<UINT16> kept;
  for (const auto& device : port_->VlanDevices()) kept.push_back(device->VlanId());
  // Lowest ID first, whatever order the port lists them in: with VLANs 200 and 100 both enabled,
  // 100 is booted.
  std::sort(kept.begin(), kept.end());
  for (UINT16 vlan : kept) {
    if (!enabled(vlan)) continue;
    // A VLAN device needs a host interface to carry its traffic, and the store does not say which
    // one, so the user has to name it.
    if (!o_.link) {
      throw Failure{o_.vars + " saved the boot on the port's VLAN " + std::to_string(vlan) +
                    ": attach the port with --link or --dhcp IFACE[@NETNS], whose IFACE." + std::to_string(vlan) +
                    " carries the VLAN"};
    }
    o_.vlan = vlan;
    return;
  }
}

// What FILE saved for the port, as the firmware finds it after a reboot:
// only what the machine itself must know before the driver starts is taken
// from it here (how the port is attached, and what to call the target).
void Machine::TakeSavedSettings() {
  SavedPort p;
  std::string why;
  const std::u16string name = RecordName();
  EFI_STATUS status = ReadSavedPort(platform_->RuntimeServices(), name, p, why);
  // The name holds a MAC address and perhaps a VLAN number, so narrowing its characters one by one
  // is enough for the message.
  const std::string port(name.begin(), name.end());
  // A port that was never saved is told apart from a store that cannot be read, because the user
  // has something different to do in each case.
  if (status == EFI_NOT_FOUND) {
    throw Failure{o_.vars + " holds no iSCSI settings for the port " + port +
                  " (save them in fwhost setup's iSCSI form, or give --target): EFI_NOT_FOUND"};
  }
  if (EFI_ERROR(status)) throw Failure{o_.vars + ": " + why + ": " + Status(status)};
  const ISCSI_PORT_SETTINGS& s = p.settings;
  if (s.PortEnabled == 0) {
    throw Failure{"iSCSI is not enabled on the port " + port + " in " + o_.vars +
                  " (Enable iSCSI in fwhost setup's iSCSI form): EFI_NOT_STARTED"};
  }
  // The driver logs in with no name of its own only to fail (EFI_NOT_FOUND
  // from its Start): the user hears which setting is missing instead.
  if (p.initiator.empty()) {
    throw Failure{o_.vars + " holds no iSCSI initiator name (set \"iSCSI Initiator Name\" in fwhost setup's iSCSI "
                  "form, or give --target): EFI_NOT_FOUND"};
  }
  // Found here, before TCP is set up: a lease can only come over a host interface.
  if (s.AddressFromDhcp != 0 && !o_.link) {
    throw Failure{o_.vars + " takes the port's addresses from DHCP: attach the port with --dhcp IFACE[@NETNS]"};
  }
  // Boot looks at this address next to decide whether TCP binds to it, so the saved one has to
  // replace the command line's default first.
  if (s.AddressFromDhcp == 0) o_.local = s.LocalAddress;
  // Both flags have to be set for the target to come from the root path; with static addresses the
  // saved target is shown even if TargetFromDhcp is set.
  if (s.AddressFromDhcp != 0 && s.TargetFromDhcp != 0) {
    targetText_ = "from the DHCP root path on " + o_.linkInterface +
                  (o_.vlan != 0 ? "." + std::to_string(o_.vlan) : std::string()) + ", as " + o_.vars + " saved";
  } else {
    targetText_ = std::string(s.TargetIqn) + " on " + IpText(s.TargetIpAddress) + ":" +
                  std::to_string(s.TargetTcpPort.Get() == 0 ? ISCSI_WELL_KNOWN_PORT : s.TargetTcpPort.Get()) +
                  (o_.vlan != 0 ? " over VLAN " + std::to_string(o_.vlan) : std::string()) + ", as " + o_.vars +
                  " saved";
  }
}

// No --vars: a store in memory, so nothing of the run (its CHAP secrets
// above all) is ever written to a file. --vars: FILE itself when the boot
// is FILE's or --save stores into it; otherwise a copy in memory, so that
// what --target overrides for this run never reaches FILE.
void Machine::OpenVariableStore(hosted::PlatformOptions& options) {
  // When the file name stays empty although --vars was given, Boot sees that and copies the stored
  // variables into memory.
  if (!o_.vars.empty() && (FromSaved() || o_.save)) options.variableStoreFile = o_.vars;
}

// The port's VLAN device o_.vlan: the one its stored VLANs made again, or
// one made for this run (not stored), once the host has its interface.
EFI_HANDLE Machine::BootVlanDevice() {
  // VlanHostLink turns the port's interface and the ID into the host's VLAN interface, such as
  // eth0.100 for VLAN 100 on eth0, in the same namespace.
  const hosted::HostLink link = hosted::VlanHostLink({o_.linkInterface, o_.linkNetns}, o_.vlan);
  bool present = false;
  {
    // The inner block ends the namespace scope as soon as the lookup is done, before any device is
    // made. A namespace that cannot be entered counts as an interface that is absent.
    hosted::NetnsScope scope(link.netns);
    present = scope.Ok() && if_nametoindex(link.interface.c_str()) != 0;
  }
  if (!present) {
    throw Failure{"the host has no interface " + link.interface + (link.netns.empty() ? "" : " in " + link.netns) +
                  " for VLAN " + std::to_string(o_.vlan) + " (ip link add link " + o_.linkInterface + " name " +
                  link.interface + " type vlan id " + std::to_string(o_.vlan) + "): EFI_NOT_FOUND"};
  }
  // A device the port already made from the stored VLANs is used as it is; adding one is for an ID
  // that the store does not have.
  if (port_->FindVlanDevice(o_.vlan) == nullptr) {
    EFI_STATUS status = port_->AddVlanDevice(o_.vlan);
    if (EFI_ERROR(status)) throw Failure{"VLAN " + std::to_string(o_.vlan) + " could not be made: " + Status(status)};
  }
  return port_->FindVlanDevice(o_.vlan)->Handle();
}

void Machine::LoadDriver() {
  std::string images = o_.images.empty() ? DefaultImageDirectory() : o_.images;
  const std::string file = hosted::DriverImageFile(images, "IscsiInitiator");
  EFI_STATUS status = platform_->images().LoadImageFromFile(file, &image_);
  if (EFI_ERROR(status)) {
    throw Failure{"loading " + file + " failed: " + Status(status) + " " + platform_->images().LastError()};
  }
  imageText_ = file + " (" + platform_->images().Describe(image_) + ")";
  status = platform_->BootServices()->StartImage(image_, nullptr, nullptr);
  if (EFI_ERROR(status)) {
    // PowerOff unloads any image left here, so a driver that failed to start is taken out of its
    // reach.
    image_ = nullptr;
    throw Failure{"starting IscsiInitiator failed: " + Status(status)};
  }
}

// Why the driver's Start failed, in one line, from what the machine saw
// of its DHCP and its login.
std::string Machine::StartFailure(EFI_STATUS status) const {
  // The causes are tried in the order the boot meets them. Without a lease there was no login to
  // talk about, so a DHCP failure comes first; the status of the whole Start would only hide it.
  const auto dhcp = tap_->LastDhcpStart();
  if (dhcp && (*dhcp == EFI_TIMEOUT || *dhcp == EFI_NO_RESPONSE)) {
    return "no DHCP server answered on " + o_.linkInterface +
           (o_.vlan != 0 ? "." + std::to_string(o_.vlan) : std::string()) +
           (o_.linkNetns.empty() ? "" : " in " + o_.linkNetns) + ": " + Status(*dhcp);
  }
  if (dhcp && EFI_ERROR(*dhcp)) return "DHCP on " + o_.linkInterface + " failed: " + Status(*dhcp);
  // This status is the initiator's own verdict on the target's answer, so the login status that
  // the target sent would not explain it.
  if (status == EFI_SECURITY_VIOLATION) {
    return "login failed: " + Status(status) +
           " (the target failed the mutual CHAP check: its answer does not prove the target's secret of --mutual)";
  }
  std::string why = "login failed: " + Status(status);
  // A target that will only speak with digests answers the initiator's
  // None with Reject or its own choice.
  for (const auto& [key, value] : tap_->LoginKeys()) {
    if ((key == "HeaderDigest" || key == "DataDigest") && value != "None") {
      return why + " (the target insists on a " + (key == "HeaderDigest" ? "header" : "data") + " digest (" + key +
             "=" + value + "); this initiator sends none)";
    }
  }
  // The class and detail of the last login response, put into words; a response that names no
  // failure leaves the line as it is.
  if (auto login = tap_->LastLoginStatus()) {
    std::string reason = TargetReason(login->first, login->second);
    if (!reason.empty()) why += " (the target answered: " + reason + ")";
  }
  return why;
}

void Machine::Boot() {
  hosted::PlatformOptions options;
  options.acpi = true;
  options.rng = true;
  options.clock = gVirtualClock ? hosted::ClockMode::Virtual : hosted::ClockMode::Real;
  OpenVariableStore(options);
  platform_ = std::make_unique<hosted::Platform>(options);
  EFI_BOOT_SERVICES* bs = platform_->BootServices();
  // An empty file name in the options together with --vars means a run on a copy. The variables
  // are seeded before the port is made, since the port builds its stored VLAN devices from them. A
  // file that does not exist yet is no error; a damaged or unreadable one ends the boot.
  if (!o_.vars.empty() && options.variableStoreFile.empty()) {
    std::vector<hosted::StoredVariable> stored;
    std::string why;
    hosted::LoadResult loaded = hosted::LoadVariableFile(o_.vars, &stored, &why);
    if (loaded == hosted::LoadResult::Corrupt || loaded == hosted::LoadResult::Unreadable) {
      throw Failure{"the variable store " + o_.vars + " cannot be read: " + why};
    }
    for (const hosted::StoredVariable& v : stored) {
      (void)platform_->variables().Seed(v.name, v.vendor, v.attributes, v.data);
    }
  }
  // Made before the port, TCP and the driver, so that it is in place for their DHCP and login.
  // StartFailure and the negotiated keys depend on what it records.
  tap_ = std::make_unique<TrafficTap>(bs);

  hosted::NetworkPortOptions portOptions;
  // Applies to --link as well as --dhcp: this only attaches the port to the host. Whether its
  // addresses come from a lease is decided by the flag in the stored settings.
  if (o_.link) {
    const hosted::HostLink link{o_.linkInterface, o_.linkNetns};
    const std::string missing = MissingHostLink(link);
    // Reported before the port is made, so the user reads the missing interface or namespace by
    // name and not as a status from the port.
    if (!missing.empty()) throw Failure{missing};
    portOptions.dhcp4 = hosted::Dhcp4ServiceOptions{link};
  }
  portOptions.vlanServices = hosted::VlanServiceOptions{};
  port_ = std::make_unique<hosted::NetworkPort>(*platform_, portOptions);
  if (EFI_ERROR(port_->Status())) throw Failure{"the network port could not be made: " + Status(port_->Status())};
  // The order matters: the device fixes o_.vlan, which is part of the record name that
  // TakeSavedSettings reads. An ID given with --vlan is kept, and the search is skipped.
  if (FromSaved() && o_.vlan == 0) TakeSavedDevice();
  if (FromSaved()) TakeSavedSettings();
  hosted::Tcp4ServiceOptions tcp;
  // Loopback addresses exist on the host; any other station address is
  // the machine's own, and the host picks the source it really has.
  tcp.bindStationAddress = o_.link || o_.local.Addr[0] == 127;
  tcp4_ = std::make_unique<hosted::Tcp4Service>(*platform_, port_->Handle(), tcp);
  if (EFI_ERROR(tcp4_->Status())) throw Failure{"TCP4 on the port failed: " + Status(tcp4_->Status())};
  // The driver is started on this handle. TCP was set up on the port's own handle, also when the
  // boot goes over a VLAN device.
  nic_ = o_.vlan != 0 ? BootVlanDevice() : port_->Handle();

  // The driver finds its settings in the variable store, so they have to be there before it
  // starts. The port has to exist by now too, because its MAC address names the record.
  if (!FromSaved()) StoreSettings();
  LoadDriver();

  // The firmware's ConnectController, with the binding's own answer kept
  // for the reason of a failure.
  VOID* interface = nullptr;
  EFI_STATUS status = bs->HandleProtocol(image_, &EFI_DRIVER_BINDING_PROTOCOL_GUID, &interface);
  if (EFI_ERROR(status)) throw Failure{"IscsiInitiator installed no driver binding: " + Status(status)};
  auto* binding = static_cast<EFI_DRIVER_BINDING_PROTOCOL*>(interface);
  // Asked first because Start may be called only on a controller that Supported has accepted.
  status = binding->Supported(binding, nic_, nullptr);
  if (EFI_ERROR(status)) throw Failure{"IscsiInitiator does not take the port: " + Status(status)};
  status = binding->Start(binding, nic_, nullptr);
  // Start includes the DHCP exchange and the login, so a failure here is explained from the
  // recorded traffic.
  if (EFI_ERROR(status)) throw Failure{StartFailure(status)};
  login_ = "logged in";
  // The keys are copied before recording ends, and the print methods read the copy.
  negotiated_ = tap_->LoginKeys();
  tap_->StopRecording();

  UINTN count = 0;
  EFI_HANDLE* handles = nullptr;
  // The machine has one port and one target, so the first handle is taken. The interface belongs
  // to the driver and stays valid after the handle buffer is freed, until the driver is unloaded.
  status = bs->LocateHandleBuffer(ByProtocol, &EFI_EXT_SCSI_PASS_THRU_PROTOCOL_GUID, nullptr, &count, &handles);
  if (EFI_ERROR(status) || count == 0) throw Failure{"no pass-thru interface after the login: " + Status(status)};
  (void)bs->HandleProtocol(handles[0], &EFI_EXT_SCSI_PASS_THRU_PROTOCOL_GUID, &interface);
  pt_ = static_cast<EFI_EXT_SCSI_PASS_THRU_PROTOCOL*>(interface);
  (void)bs->FreePool(handles);
}

// Every command goes through the recovering SCSI layer, as the firmware's
// SCSI disk driver sends them.
ScsiOutcome Machine::Command(const std::vector<UINT8>& cdb, std::vector<UINT8>& data, const std::string& name) {
  // An empty buffer goes down as a null pointer with length 0, for a command that moves no data.
  return scsi_->Run(cdb.data(), UINT8(cdb.size()), false, data.empty() ? nullptr : data.data(), UINT32(data.size()),
                    name, 0);
}

// A command that failed after its retries, in one line.
std::string Failed(const std::string& what, const ScsiOutcome& o) {
  // Builds, for example, "INQUIRY failed: STATUS after 1 retry". The cause in brackets is added
  // only when the call itself returned an error; otherwise the status text already speaks for the
  // SCSI result.
  std::string line = what + " failed: " + o.StatusText();
  if (!o.Good() && o.status != EFI_SUCCESS) line += " (" + o.Cause() + ")";
  if (o.retries != 0) line += " after " + std::to_string(o.retries) + (o.retries == 1 ? " retry" : " retries");
  return line;
}

void Machine::Scsi() {
  // A target ID of all FF bytes asks GetNextTargetLun for the first target. The search goes no
  // further, so this is the LUN that all later commands address.
  std::memset(target_id_, 0xFF, sizeof target_id_);
  UINT8* t = target_id_;
  EFI_STATUS status = pt_->GetNextTargetLun(pt_, &t, &lun_);
  if (EFI_ERROR(status)) throw Failure{"no target and LUN behind the port: " + Status(status)};
  EFI_DEVICE_PATH_PROTOCOL* node = nullptr;
  status = pt_->BuildDevicePath(pt_, target_id_, lun_, &node);
  if (EFI_ERROR(status)) throw Failure{"no device path for the LUN: " + Status(status)};
  // The whole path: the pass-thru child's own, then the LUN's node.
  EFI_BOOT_SERVICES* bs = platform_->BootServices();
  UINTN count = 0;
  EFI_HANDLE* handles = nullptr;
  VOID* childPath = nullptr;
  if (!EFI_ERROR(bs->LocateHandleBuffer(ByProtocol, &EFI_EXT_SCSI_PASS_THRU_PROTOCOL_GUID, nullptr, &count,
                                        &handles))) {
    (void)bs->HandleProtocol(handles[0], &EFI_DEVICE_PATH_PROTOCOL_GUID, &childPath);
    (void)bs->FreePool(handles);
  }
  devicePath_ = childPath != nullptr ? PathText(static_cast<EFI_DEVICE_PATH_PROTOCOL*>(childPath)) + "/" : "";
  // BuildDevicePath gives a single node without an end. The node's own length, little-endian in
  // bytes 2 and 3, says how much to copy, and the end node 7F FF 04 00 added below lets PathText
  // stop after it.
  std::vector<UINT8> withEnd(reinterpret_cast<UINT8*>(node),
                             reinterpret_cast<UINT8*>(node) + (reinterpret_cast<UINT8*>(node)[2] |
                                                               (reinterpret_cast<UINT8*>(node)[3] << 8)));
  withEnd.insert(withEnd.end(), {0x7F, 0xFF, 4, 0});
  devicePath_ += PathText(reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(withEnd.data()));
  (void)bs->FreePool(node);

  // From here on every command goes to the target and LUN just found.
  scsi_ = std::make_unique<ScsiRecovery>(pt_, target_id_, lun_, *platform_, err_, o_.verb);
  std::vector<UINT8> inquiry(36, 0);
  // The 36 in the command is the size of the buffer: the standard part of the answer, which ends
  // with the revision.
  ScsiOutcome o = Command({0x12, 0, 0, 0, 36, 0}, inquiry, "INQUIRY");
  if (!o.Good()) throw Failure{Failed("INQUIRY", o)};
  auto field = [&](std::size_t from, std::size_t n) {
    // The fields have a fixed width and are padded, so trailing spaces and zero bytes are dropped.
    // An empty field stays an empty string.
    std::string s(reinterpret_cast<const char*>(inquiry.data()) + from, n);
    while (!s.empty() && (s.back() == ' ' || s.back() == 0)) s.pop_back();
    return s;
  };
  vendor_ = field(8, 8);
  product_ = field(16, 16);
  revision_ = field(32, 4);

  std::vector<UINT8> capacity(8, 0);
  o = Command({0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, capacity, "READ CAPACITY(10)");
  if (!o.Good()) throw Failure{Failed("READ CAPACITY", o)};
  // Both numbers are big-endian, and the first is the last block's address, not a count. The
  // embedded target with 8192 blocks answers 00 00 1F FF, which is 8191, and blocks_ becomes 8192.
  // The addition is done in 64 bits so that FFFFFFFF does not wrap to 0.
  UINT32 last = (UINT32(capacity[0]) << 24) | (capacity[1] << 16) | (capacity[2] << 8) | capacity[3];
  blockSize_ = (UINT32(capacity[4]) << 24) | (capacity[5] << 16) | (capacity[6] << 8) | capacity[7];
  blocks_ = UINT64(last) + 1;
  // FFFFFFFF says that the last address does not fit 32 bits, so the long form is asked, with the
  // address in bytes 0 to 7 and the block size in bytes 8 to 11.
  if (last == 0xFFFFFFFF) {
    std::vector<UINT8> capacity16(32, 0);
    o = Command({0x9E, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 32, 0, 0}, capacity16, "READ CAPACITY(16)");
    if (o.Good()) {
      UINT64 l = 0;
      for (int i = 0; i < 8; ++i) l = (l << 8) | capacity16[i];
      blocks_ = l + 1;
      blockSize_ = (UINT32(capacity16[8]) << 24) | (capacity16[9] << 16) | (capacity16[10] << 8) | capacity16[11];
    }
  }
  // The block size comes from the target and sizes every buffer below. Zero would make them empty,
  // and the upper limit keeps one chunk of 128 blocks at 8 MiB or less.
  if (blockSize_ == 0 || blockSize_ > 65536) throw Failure{"the LUN reports a block size of " + std::to_string(blockSize_)};
  if (o_.use) return;  // the caller drives the LUN from here

  // READ(16) where the LUN's blocks do not fit 32-bit addresses: READ(10)
  // would read the blocks of the address cut to 32 bits.
  const bool sixteen = blocks_ > 0x100000000ull;
  auto readBlocks = [&](UINT64 lba, UINT32 n) {
    std::vector<UINT8> data(std::size_t(n) * blockSize_, 0);
    UINT8 cdb[16];
    std::string name;
    const UINT8 length = BuildReadWrite(false, sixteen, lba, n, cdb, name);
    ScsiOutcome r = scsi_->Run(cdb, length, false, data.data(), UINT32(data.size()), name, lba);
    if (!r.Good()) throw Failure{Failed(name + " of LBA " + std::to_string(lba), r)};
    // A short transfer can come with a good status. The rest of the buffer would still hold the
    // zeros it was made with and pass for data from the disk, so it counts as a failure.
    if (r.transferred != data.size()) {
      throw Failure{name + " of LBA " + std::to_string(lba) + " read " + std::to_string(r.transferred) + " of " +
                    std::to_string(data.size()) + " bytes: EFI_BAD_BUFFER_SIZE"};
    }
    return data;
  };
  // Block 1 is where a GPT header lies; a LUN with a single block is read without it.
  std::vector<UINT8> first = readBlocks(0, blocks_ >= 2 ? 2 : 1);
  std::vector<UINT8> lba0(first.begin(), first.begin() + blockSize_);
  // With one block read, both arguments of min are the block size, so the range is empty and lba1
  // has no bytes.
  std::vector<UINT8> lba1(first.begin() + std::min<std::size_t>(first.size(), blockSize_), first.end());
  table_ = PartitionTable(lba0, lba1);

  // A copy that fails on the way (a read, a full disk) leaves no file
  // behind that could pass for the blocks.
  OutputFile copy;
  std::string why;
  if (o_.read) {
    auto [lba, n] = *o_.read;
    if (!copy.Open(o_.out, 0644, why)) throw Failure{why};
    for (UINT32 done = 0; done < n;) {
      // Large copies go in pieces of at most 128 blocks, which bounds the memory used: --read
      // 0:300 is read as 128, 128 and 44 blocks.
      UINT32 chunk = std::min<UINT32>(n - done, 128);
      std::vector<UINT8> data = readBlocks(lba + done, chunk);
      if (!copy.Write(data.data(), data.size(), why)) throw Failure{why};
      done += chunk;
    }
  }

  auto tables = platform_->acpi()->WithSignature("iBFT");
  // The driver installs the table during its Start, so a login without one would leave the
  // operating system unable to find its disk.
  if (tables.empty()) throw Failure{"no iBFT was installed"};
  // The table is decoded before it is written, so --ibft does not get a file when the table cannot
  // be read back.
  ibft_ = testing_support::DecodeIbft(tables.back().bytes);
  if (!ibft_.ok) throw Failure{"the installed iBFT does not read back: " + ibft_.error};
  // The table holds the CHAP secrets as the operating system reads them:
  // its file is the owner's alone, as the variable store is.
  OutputFile table;
  if (!o_.ibft.empty() && (!table.Open(o_.ibft, 0600, why) ||
                           !table.Write(tables.back().bytes.data(), tables.back().bytes.size(), why))) {
    throw Failure{why};
  }
  // The protocol's copy holds the secrets; it stays with the platform.
  std::memset(tables.back().bytes.data(), 0, tables.back().bytes.size());

  // The operating system takes over: the session is aborted.
  UINTN size = 0, key = 0, descriptorSize = 0;
  UINT32 version = 0;
  (void)bs->GetMemoryMap(&size, nullptr, &key, &descriptorSize, &version);
  // The first call, with no buffer, only reports the size needed. The extra 4096 bytes leave room
  // for the map to grow before the second call.
  std::vector<UINT8> map(size + 4096);
  size = map.size();
  status = bs->GetMemoryMap(&size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(map.data()), &key, &descriptorSize,
                            &version);
  // ExitBootServices takes only the key of the current memory map, so nothing that allocates
  // through the boot services may come between the last GetMemoryMap and this call.
  if (!EFI_ERROR(status)) status = bs->ExitBootServices(image_, key);
  if (EFI_ERROR(status)) throw Failure{"ExitBootServices failed: " + Status(status)};
  exited_ = true;
  // Both files are completed last, so a failure in any step above leaves neither of them finished.
  // Without --read or --ibft the file was not opened.
  if (!copy.Finish(why) || !table.Finish(why)) throw Failure{why};
}

// Takes the machine down: the driver is unloaded (its ports stop) and the
// port goes. After ExitBootServices that needs the services back, which
// only a hosted machine can do at its power-off.
void Machine::PowerOff() {
  // Makes a second call do nothing, which the destructor relies on.
  if (!platform_) return;
  if (exited_) platform_->events().ReviveBootServicesForTeardown();
  // The driver goes first, while TCP and the port that its session uses still exist. Then each
  // part goes before the one it was built on: TCP, the port, the tap and the platform. The
  // embedded target is last, so the session's peer is there until the end.
  if (image_ != nullptr) (void)platform_->BootServices()->UnloadImage(image_);
  image_ = nullptr;
  tcp4_.reset();
  port_.reset();
  tap_.reset();
  platform_.reset();
  target_.reset();
}

void Machine::Print(std::ostream& out) const {
  out << "image       " << imageText_ << "\n";
  out << "target      " << targetText_ << "\n";
  out << "login       " << login_ << "\n";
  for (const auto& [k, v] : negotiated_) out << "  " << k << " = " << v << "\n";
  out << "device path " << devicePath_ << "\n";
  out << "inquiry     " << vendor_ << " " << product_ << " " << revision_ << "\n";
  out << "capacity    " << blocks_ << " blocks of " << blockSize_ << " bytes\n";
  out << "partitions  " << table_ << "\n";
  if (o_.read) {
    out << "copied      " << o_.read->second << (o_.read->second == 1 ? " block" : " blocks") << " from LBA "
        << o_.read->first << " to " << o_.out << "\n";
  }
  // Only the number is printed here, since each recovery had its own line on the error stream when
  // it happened.
  if (!scsi_->Recovered().empty()) {
    out << "recovered   " << CommandsText(scsi_->Recovered().size()) << ", each reported when it happened\n";
  }
  out << "iBFT (as the operating system's initiator tools show it):\n" << ibft_.Text();
  // The driver ends its session at ExitBootServices; the operating system
  // logs in again with what the boot table says.
  out << "booted      from " << targetText_ << "; ExitBootServices done, the operating system takes over\n";
}

void Machine::PrintJson(std::ostream& out) const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["ok"] = true;
  // The target booted, as the boot table hands it to the operating system.
  const testing_support::IbftBootRecord* record = nullptr;
  // The first record with a target name is the one reported under "target"; if there is none, that
  // key is left out. The full list follows under "ibft".
  for (const auto& r : ibft_.records) {
    if (!r.Get("node.name").empty()) {
      record = &r;
      break;
    }
  }
  if (record != nullptr) {
    const std::string lun = record->Get("node.boot_lun");
    UINT64 number = 0;
    // The reverse of LunBytes: the first four hex digits are the first two bytes of the LUN, and
    // the mask drops the two addressing bits. "012C" gives (1 << 8) | 0x2C, which is 300.
    if (lun.size() >= 4) number = ((std::stoul(lun.substr(0, 2), nullptr, 16) & 0x3F) << 8) | std::stoul(lun.substr(2, 2), nullptr, 16);
    j["target"] = {{"address", record->Get("node.conn[0].address")},
                   {"port", NumberOrText(record->Get("node.conn[0].port"))},
                   {"name", record->Get("node.name")},
                   {"lun", number}};
  }
  j["source"] = targetText_;
  j["login"] = login_;
  j["negotiated"] = nlohmann::ordered_json::object();
  for (const auto& [k, v] : negotiated_) j["negotiated"][k] = NumberOrText(v);
  j["devicePath"] = devicePath_;
  j["inquiry"] = {{"vendor", vendor_}, {"product", product_}, {"revision", revision_}};
  j["capacity"] = {{"blocks", blocks_}, {"blockSize", blockSize_}};
  j["partitionTable"] = table_;
  if (o_.read) j["copied"] = {{"lba", o_.read->first}, {"blocks", o_.read->second}, {"file", o_.out}};
  j["ibft"] = nlohmann::ordered_json::array();
  for (const auto& r : ibft_.records) {
    nlohmann::ordered_json fields = nlohmann::ordered_json::object();
    for (const auto& [k, v] : r.fields) fields[k] = v;
    j["ibft"].push_back(fields);
  }
  scsi_->AddJson(j);
  j["exitBootServices"] = true;
  WriteJson(out, j);
}

int Machine::Run(std::ostream& out, std::ostream& err) {
  err_ = &err;
  // Printed before the boot begins, so the user learns which settings count, and whether FILE
  // changes, even when the boot then fails.
  if (!o_.vars.empty() && o_.targetGiven) {
    err << "fwhost " << o_.verb << ": "
        << (o_.save ? "--target and its options are stored in " + o_.vars + " (--save)\n"
                    : "--target and its options override what " + o_.vars +
                          " saved, for this run only (--save stores them)\n");
  }
  try {
    // targetText_ is filled by TakeSavedSettings in this case, since the target's name is known
    // only after the store has been read.
    if (FromSaved()) {
      // Named once the store is open.
    } else if (o_.embedded) {
      hosted::testing::IscsiTargetConfig config;
      config.targetName = "iqn.2026-12.org.example.fwhost:ramdisk";
      // The target comes with blocks of 512 bytes, so the 1024 bytes prepared below cover blocks 0
      // and 1.
      config.blockCount = 8192;  // 4 MiB
      if (!o_.user.empty()) {
        config.auth = o_.mutual ? hosted::testing::TargetAuth::MutualChap : hosted::testing::TargetAuth::Chap;
        config.initiatorChapName = o_.user;
        config.initiatorChapSecret = o_.secret;
        config.targetChapName = o_.mutualUser;
        config.targetChapSecret = o_.mutualSecret;
      }
      target_ = std::make_unique<hosted::testing::IscsiTestTarget>(config);
      if (!target_->Ok()) throw Failure{"the embedded target could not start"};
      // A protective MBR and a GPT header, so the disk looks like one.
      std::vector<UINT8> disk(1024, 0);
      // Offset 450 is the type byte of the first partition entry, and EE marks a protective MBR.
      // PartitionTable then finds "EFI PART" at the start of block 1 and reports GPT.
      disk[446 + 4] = 0xEE;
      disk[510] = 0x55;
      disk[511] = 0xAA;
      std::memcpy(disk.data() + 512, "EFI PART", 8);
      target_->FillDisk(0, disk);
      targetText_ = "embedded test target " + target_->TargetName() + " on 127.0.0.1:" + std::to_string(target_->Port());
    } else if (o_.targetFromDhcp) {
      targetText_ = "from the DHCP root path on " + o_.linkInterface +
                    (o_.vlan != 0 ? "." + std::to_string(o_.vlan) : std::string());
    } else {
      targetText_ = o_.targetName + " on " + o_.host + ":" + std::to_string(o_.port);
    }
    Boot();
    Scsi();
    if (o_.use) {
      // The fields point into this machine, so they hold only while the callback runs; PowerOff
      // follows directly. ExitBootServices has not been called on this path, and the boot services
      // still work.
      BootedLun lun;
      lun.platform = platform_.get();
      lun.passThru = pt_;
      lun.target = target_id_;
      lun.lun = lun_;
      lun.blocks = blocks_;
      lun.blockSize = blockSize_;
      lun.negotiated = negotiated_;
      lun.scsi = scsi_.get();
      int status = o_.use(lun);
      PowerOff();
      return status;
    }
  } catch (const Failure& f) {
    // The machine may have stopped at any step; PowerOff takes down whatever exists by then.
    err << "fwhost " << o_.verb << ": " << f.what << "\n";
    PowerOff();
    return 1;
  }
  if (o_.json) {
    PrintJson(out);
  } else {
    Print(out);
  }
  // Past ExitBootServices the machine is the operating system's: nothing
  // of the firmware is unloaded any more. The program ends here, as the
  // firmware hands over, and the host takes back what the machine held
  // (its report, its variable file and its copies are all written by now);
  // tests, which run many machines in one process, take each one down.
  if (gEndProcessAtHandOver && exited_) {
    // _exit skips destructors and the C library's own flushing, so both streams and all stdio
    // buffers are written out by hand.
    out.flush();
    err.flush();
    std::fflush(nullptr);
    _exit(0);
  }
  PowerOff();
  return 0;
}

// The checks that span options, once every option is read; then the machine.
int CheckAndRun(Options& o, const VerbCommandLine& line, std::ostream& out, std::ostream& err) {
  auto usage = [&](const std::string& why) { return line.Usage(err, why); };
  o.settingsOption = line.FirstGiven({"--mutual", "--initiator", "--local", "--secret-from", "--mutual-secret-from"});
  std::string why;
  // Secrets from elsewhere are fetched before the checks below, so that their length is checked
  // like that of a secret in the URL, which they replace.
  if (!o.secretFrom.empty()) {
    auto s = SecretFrom(o.secretFrom, why);
    if (!s) return usage("--secret-from: " + why);
    o.secret = *s;
  }
  if (!o.mutualSecretFrom.empty()) {
    auto s = SecretFrom(o.mutualSecretFrom, why);
    if (!s) return usage("--mutual-secret-from: " + why);
    o.mutualSecret = *s;
  }
  if (o.read && o.out.empty()) return usage("--read needs --out FILE");
  if (o.save && (o.vars.empty() || !o.targetGiven)) {
    return usage("--save stores the --target settings into --vars FILE: it needs both");
  }
  // The saved boot brings its own credentials, names and addresses. An option that would change
  // them is refused, not ignored; --vlan, --link and --dhcp are not in that list, because they say
  // how the port is attached.
  if (!o.vars.empty() && !o.targetGiven && !o.settingsOption.empty()) {
    return usage("without --target the boot is the one " + o.vars + " saved; " + o.settingsOption +
                 " goes with --target");
  }
  // Has to be cleared here, because no URL did it: the saved record names the target, and the test
  // target must not be started.
  if (!o.vars.empty() && !o.targetGiven) o.embedded = false;
  if (o.targetFromDhcp && !o.dhcp) return usage("--target dhcp needs --dhcp IFACE");
  // o.link is set by both options and cannot tell them apart, so the command line itself is asked
  // whether --link was given.
  if (o.dhcp && !line.FirstGiven({"--link"}).empty()) return usage("--link and --dhcp both attach the port: give one of them");
  if (o.dhcp && !line.FirstGiven({"--local"}).empty()) {
    return usage("--local and --dhcp both give the port's address: --local with --link IFACE[@NETNS] attaches a "
                 "static port to a host interface");
  }
  if (o.vlan != 0 && !o.link) {
    return usage("--vlan needs the port's host interface: --link or --dhcp IFACE[@NETNS]");
  }
  if (o.mutual && o.user.empty()) return usage("mutual CHAP needs the initiator's USER in the target URL");
  // The sizes of the record's fields less their terminator. StoreSettings copies without a check
  // of its own and relies on these limits.
  const std::size_t nameMax = ISCSI_CHAP_NAME_SIZE - 1, secretMax = ISCSI_CHAP_SECRET_SIZE - 1;
  if (o.user.size() > nameMax || o.mutualUser.size() > nameMax) {
    return usage("a CHAP name has at most " + std::to_string(nameMax) + " characters, not " +
                 std::to_string(std::max(o.user.size(), o.mutualUser.size())));
  }
  if (o.mutual && o.mutualUser.empty()) return usage("--mutual needs the target's USER");
  // A name without a secret could not log in, so it is refused before any machine is made. Without
  // a user there is no CHAP, and the secret is not looked at.
  if (!o.user.empty() && (o.secret.empty() || o.secret.size() > secretMax)) {
    return usage("a CHAP secret has 1 to 16 characters");
  }
  if (o.mutual && (o.mutualSecret.empty() || o.mutualSecret.size() > 16)) {
    return usage("the target's CHAP secret has 1 to 16 characters");
  }
  // The machine gets its own copy of the options, so what it changes, such as the VLAN taken from
  // a saved store, does not come back to the caller.
  Machine machine(o);
  return machine.Run(out, err);
}

}  // namespace

BootCommandLine::BootCommandLine(VerbCommandLine& line, unsigned groups, const std::string& helpGroup)
    : line_(line), o_(std::make_unique<Options>()) {
  // The option callbacks keep this reference, and the value options write straight into the
  // record. The record has to outlive the parsing of `line`, so this object must too.
  Options& o = *o_;
  o.verb = line.Verb();
  // The caller's help group is remembered, and set again at the end, so options that a verb adds
  // later do not land in this group.
  const std::string group = line.Group();
  line.SetGroup(helpGroup);
  // Each bit of `groups` adds one family of options. Options that are not offered keep their
  // defaults, and CheckAndRun needs no knowledge of the groups.
  if (groups & kLogin) {
    line.AddChecked("--target", "iscsi://[USER[%SECRET]@]HOST[:PORT]/TARGET-IQN/LUN",
                    "a real target; USER selects one-way CHAP (USER:SECRET\n"
                    "is taken too). HOST is an IPv4 address or a name that\n"
                    "resolves to one; the name is checked as the initiator\n"
                    "checks iSCSI names" +
                        std::string(groups & kHostLink ? ". dhcp: the target from the\nDHCP root path (with --dhcp)"
                                                       : ""),
                    [&o](const std::string& v) -> std::string {
                      // Set before the URL is checked, which does no harm: a refused URL ends the
                      // command line and nothing is booted.
                      o.targetGiven = true;
                      if (v == "dhcp") {
                        o.embedded = false;
                        o.targetFromDhcp = true;
                        return "";
                      }
                      std::string why;
                      return ParseUrl(v, o, why) ? "" : why;
                    });
    line.AddValue("--secret-from", "SRC", "the CHAP secret from env:NAME or file:PATH instead of the URL",
                  o.secretFrom);
    line.AddChecked("--mutual", "USER[:SECRET]", "the target's own credentials (mutual CHAP)",
                    [&o](const std::string& v) -> std::string {
                      const std::size_t colon = v.find(':');
                      o.mutual = true;
                      o.mutualUser = v.substr(0, colon);
                      // Without a colon the secret stays empty and has to come from
                      // --mutual-secret-from; CheckAndRun refuses the line if it is still missing.
                      if (colon != std::string::npos) o.mutualSecret = v.substr(colon + 1);
                      return "";
                    });
    line.AddValue("--mutual-secret-from", "SRC", "the target's secret from env:NAME or file:PATH",
                  o.mutualSecretFrom);
    line.AddChecked("--initiator", "IQN", "the initiator name (default " + kDefaultInitiator + ")",
                    [&o](const std::string& v) -> std::string {
                      // IscsiName lower-cases the stored copy, while the message quotes the text
                      // as it was typed.
                      o.initiator = v;
                      if (IscsiName(o.initiator)) return "";
                      return "the initiator name '" + v + "' is not an iSCSI name (" + kNameRule + ")";
                    });
  }
  if (groups & kAddress) {
    line.AddChecked("--local", "ADDR/PREFIX[,GATEWAY]", "the port's address (default 127.0.0.2/8)",
                    [&o](const std::string& v) -> std::string {
                      const std::size_t slash = v.find('/'), comma = v.find(',');
                      const std::string prefix =
                          slash == std::string::npos ? "" : v.substr(slash + 1, comma - slash - 1);
                      if (slash == std::string::npos || !ParseIp(v.substr(0, slash), o.local) || prefix.empty() ||
                          prefix.find_first_not_of("0123456789") != std::string::npos || prefix.size() > 2 ||
                          std::stoul(prefix) > 32 ||
                          (comma != std::string::npos && !ParseIp(v.substr(comma + 1), o.gateway))) {
                        return "--local is ADDR/PREFIX[,GATEWAY], not '" + v + "'";
                      }
                      const UINT32 bits = UINT32(std::stoul(prefix));
                      // A shift by 32 bits is undefined for a 32-bit value, so prefix 0 is handled
                      // apart. Prefix 24 shifts by 8 and gives FFFFFF00, which is 255.255.255.0.
                      const UINT32 mask = bits == 0 ? 0 : ~UINT32(0) << (32 - bits);
                      o.mask = {{UINT8(mask >> 24), UINT8(mask >> 16), UINT8(mask >> 8), UINT8(mask)}};
                      return "";
                    });
  }
  if (groups & kHostLink) {
    // --dhcp and --link attach the port alike; only its addresses differ.
    auto attach = [&o](bool dhcp) {
      return [&o, dhcp](const std::string& v) -> std::string {
        hosted::HostLink link;
        std::string why;
        if (!ParseHostLink(v, link, why)) return why;
        o.link = true;
        // --link must not undo an earlier --dhcp; with both flags kept, CheckAndRun can see the
        // conflict in either order.
        o.dhcp = o.dhcp || dhcp;
        o.linkInterface = link.interface;
        o.linkNetns = link.netns;
        return "";
      };
    };
    line.AddChecked("--dhcp", "IFACE[@NETNS]",
                    "attach the port to host interface IFACE (in the network\n"
                    "namespace NETNS: a name or a path) and take its\n"
                    "addresses from DHCP;\n"
                    "with --target dhcp the target comes from the root path too",
                    attach(true));
    line.AddChecked("--link", "IFACE[@NETNS]",
                    "attach the port to host interface IFACE as --dhcp does,\n"
                    "its addresses static (--local, or what --vars saved)",
                    attach(false));
  }
  if (groups & kOwn) {
    line.AddChecked("--vlan", "ID",
                    "boot over the port's VLAN device ID (1 to 4094): the one\n"
                    "the VLAN form kept in --vars, else one made for this run;\n"
                    "its traffic goes over the host's 802.1Q interface\n"
                    "IFACE.ID of --link or --dhcp IFACE[@NETNS], which it needs",
                    [&o](const std::string& v) -> std::string {
                      // At most four digits reach std::stoul. 0 is refused because it stands for
                      // the port itself in the options, and 4095 is above the range of usable IDs.
                      if (v.empty() || v.size() > 4 || v.find_first_not_of("0123456789") != std::string::npos ||
                          std::stoul(v) == 0 || std::stoul(v) > 4094) {
                        return "--vlan is a VLAN ID from 1 to 4094, not '" + v + "'";
                      }
                      o.vlan = UINT16(std::stoul(v));
                      return "";
                    });
    line.AddChecked("--read", "LBA:COUNT", "copy COUNT blocks from LBA to the file named by --out",
                    [&o](const std::string& v) -> std::string {
                      unsigned long long lba = 0;
                      unsigned long count = 0;
                      char tail;
                      // The trailing %c refuses anything after the count, as in ParseIp. A count
                      // of 0 would copy nothing, and the upper limit of 1048576 blocks also makes
                      // the cast to 32 bits lossless.
                      if (std::sscanf(v.c_str(), "%llu:%lu%c", &lba, &count, &tail) != 2 || count == 0 ||
                          count > 1u << 20) {
                        return "--read is LBA:COUNT, not '" + v + "'";
                      }
                      o.read = std::make_pair(UINT64(lba), UINT32(count));
                      return "";
                    });
    line.AddValue("--out", "FILE", "the file --read copies the blocks to", o.out);
    line.AddValue("--ibft", "FILE", "write the installed boot table's bytes to FILE", o.ibft);
  }
  if (groups & kStore) {
    line.AddValue("--vars", "FILE",
                  "the variable store, kept in FILE (default: one in memory,\n"
                  "gone with the run). Without --target the boot is the one\n"
                  "FILE saved (fwhost setup's iSCSI form): initiator name,\n"
                  "the port's settings, CHAP record, DHCP or static; with\n"
                  "--target the options override them for this run only",
                  o.vars);
  }
  if (groups & kOwn) line.AddFlag("--save", o.save, "with --vars and --target: store the overrides in FILE");
  if (groups & kStore) AddImagesOption(line, o.images);
  if (groups & kOwn) line.AddFlag("--json", o.json, "the summary as one JSON object");
  // Puts back the group that was current when the constructor was called.
  line.SetGroup(group);
}

BootCommandLine::~BootCommandLine() = default;

int BootCommandLine::Run(const std::function<int(BootedLun&)>& use, std::ostream& out, std::ostream& err) {
  // An empty function means a full boot with the summary; any other gets the LUN and replaces
  // everything after the capacity.
  o_->use = use;
  return CheckAndRun(*o_, line_, out, err);
}

bool BootCommandLine::TargetPortal(std::string& host, UINT16& port) const {
  // There is no portal to name when the embedded target is used or when DHCP will supply one.
  // Otherwise the host is already a dotted address, since ParseUrl has resolved it; the answer
  // makes sense only after the line has been parsed.
  if (!o_->targetGiven || o_->targetFromDhcp) return false;
  host = o_->host;
  port = o_->port;
  return true;
}

// Has to come between parsing and Run, which copies the options. The host must be a dotted IPv4
// address: names are resolved while the URL is read, and not again. The target's name, LUN and
// credentials stay as given.
void BootCommandLine::RedirectTarget(const std::string& host, UINT16 port) {
  o_->host = host;
  o_->port = port;
}

std::string EfiStatusName(EFI_STATUS status) { return Status(status); }

void UseVirtualClockForTests(bool on) { gVirtualClock = on; }

// For the command itself, whose process has nothing left to do after the boot; Run then leaves
// through _exit with status 0.
void EndProcessAtHandOver() { gEndProcessAtHandOver = true; }

int IscsiBoot(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  VerbCommandLine line("iscsi-boot", kUsage, kDescription, kFooter, kHelpWidth);
  BootCommandLine boot(line, BootCommandLine::kAll, "options");
  // Parse returns a negative number when the line is complete and the verb should go on. Help and
  // usage errors give an exit status of 0 or more, and the machine is not started.
  if (const int status = line.Parse(args, out, err); status >= 0) return status;
  return boot.Run(nullptr, out, err);
}

int WithBootedLun(const std::vector<std::string>& args, const std::string& verb,
                  const std::function<int(BootedLun&)>& use, std::ostream& out, std::ostream& err) {
  VerbCommandLine line(verb, "usage: fwhost " + verb + " [OPTIONS]", "", "", kHelpWidth);
  // The options are those of the machine without the ones that belong to iscsi-boot alone, such as
  // --read and --json, because the callback decides what is done with the LUN.
  BootCommandLine boot(line, BootCommandLine::kMachine, "options");
  if (const int status = line.Parse(args, out, err); status >= 0) return status;
  return boot.Run(use, out, err);
}

}  // namespace fwhost
