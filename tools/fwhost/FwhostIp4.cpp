// fwhost ip4: one port of a hosted machine configured by Ip4NicConfig, as
// the firmware's IPv4 driver would have it configured.
#include "tools/fwhost/HostLinkOption.h"
#include "tools/fwhost/FwhostIp4.h"
#include "tools/fwhost/JsonReport.h"
#include "tools/fwhost/VerbCommandLine.h"

#include <arpa/inet.h>

#include <cstring>
#include <memory>
#include <sstream>

#include "platform/Platform.h"
#include "platform/core/Clock.h"
#include "platform/core/Events.h"
#include "platform/core/ImageDirectory.h"
#include "platform/core/Images.h"
#include "platform/hii/BrowserText.h"
#include "platform/hii/Hii.h"
#include "platform/net/DeferredCallService.h"
#include "platform/net/Ip4Consumer.h"
#include "platform/net/NetworkPort.h"
#include "uefi/protocol/HiiConfigAccess.h"

namespace fwhost {
namespace {

const char kIp4Usage[] = "usage: fwhost ip4 [--vars FILE] [--port N] [--dhcp IFACE[@NETNS]] [--json] [--images DIR]";

const char kIp4Description[] =
    "Starts a hosted machine with network ports 0 to N, loads Ip4NicConfig, lets\n"
    "it configure port N as the firmware's IPv4 driver asks it to, and prints\n"
    "what the port was configured with: address, mask, gateway, routes and\n"
    "where they came from (the port's stored static record, or DHCP).";

const char kIp4Footer[] =
    "Exit status: 0 when the port was configured, 1 when it could not be (with\n"
    "the reason on one line), 2 for a usage error.";

// Platform time a DHCP exchange may take.
constexpr UINT64 kDhcpTicks = 120ull * 10'000'000;

std::string Text(const EFI_IPv4_ADDRESS& a) {
  char buffer[INET_ADDRSTRLEN];
  return inet_ntop(AF_INET, a.Addr, buffer, sizeof buffer);
}

// The same words go into the line on err and into the JSON error, so both forms of the result give
// one reason. A status without a case of its own falls back to the platform's text for it.
std::string Reason(EFI_STATUS status) {
  switch (status) {
    case EFI_TIMEOUT:
      return "no DHCP server answered (EFI_TIMEOUT)";
    case EFI_UNSUPPORTED:
      return "the port offers no IPv4 configuration interface (EFI_UNSUPPORTED)";
    case EFI_NO_MEDIA:
      return "no cable (EFI_NO_MEDIA)";
    case EFI_NOT_READY:
      return "no configuration came (EFI_NOT_READY)";
    default:
      return hosted::StatusText(status);
  }
}

// It is needed twice below: to recognise the form child by the vendor node at the end of its
// device path, and as the GUID part of the configuration request.
constexpr EFI_GUID kSettingsGuid = {0xd8944553, 0xc4dd, 0x41f4, {0x9b, 0x30, 0xe1, 0x39, 0x7c, 0xfb, 0x26, 0x7b}};

// Two lowercase digits per byte in memory order, so 0x1F becomes "1f". A GUID therefore comes out
// as its bytes lie: on a little-endian host the first field 0xd8944553 gives "534594d8".
std::string HexBytes(const void* data, std::size_t size) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  const auto* b = static_cast<const UINT8*>(data);
  for (std::size_t i = 0; i < size; ++i) s += {digits[b[i] >> 4], digits[b[i] & 15]};
  return s;
}

// Size of a device path in bytes, its end node included. It walks node by node: byte 0 is the
// type, byte 1 the subtype, bytes 2 and 3 the node's length, low byte first.
std::size_t PathBytes(const EFI_DEVICE_PATH_PROTOCOL* path) {
  const auto* p = reinterpret_cast<const UINT8*>(path);
  std::size_t at = 0;
  for (;;) {
    const std::size_t length = p[at + 2] | (p[at + 3] << 8);
    // A node is at least its 4-byte header. Without this check a length of 0 would keep the walk
    // on the same node for ever.
    if (length < 4) return 0;
    if (p[at] == 0x7F && p[at + 1] == 0xFF) return at + length;
    at += length;
  }
}

// Where the port's record says its addresses come from, read as any other
// component reads it: the 4 bytes at offset 36 of the 264-byte block that
// the port's form child serves through configuration routing. Empty when
// no record answers.
std::string OriginThroughRouting(hosted::Platform& platform, hosted::NetworkPort& port) {
  EFI_BOOT_SERVICES* bs = platform.BootServices();
  hosted::Hii* hii = platform.hii();
  if (hii == nullptr) return "";
  UINTN count = 0;
  EFI_HANDLE* handles = nullptr;
  if (bs->LocateHandleBuffer(ByProtocol, &EFI_HII_CONFIG_ACCESS_PROTOCOL_GUID, nullptr, &count, &handles) !=
      EFI_SUCCESS)
    return "";
  // The port's own end node (4 bytes) is left off, because a child's path continues where the
  // port's last real node stops.
  const std::size_t portBytes = PathBytes(port.DevicePath()) - 4;
  std::string origin;
  // Handles whose path does not fit are passed over; the first one that fits decides. If its
  // request fails, the loop breaks with origin still empty, and the handle buffer is freed on
  // either way out.
  for (UINTN i = 0; i < count && origin.empty(); ++i) {
    VOID* p = nullptr;
    if (bs->HandleProtocol(handles[i], &EFI_DEVICE_PATH_PROTOCOL_GUID, &p) != EFI_SUCCESS) continue;
    const auto* path = static_cast<const UINT8*>(p);
    const std::size_t size = PathBytes(static_cast<EFI_DEVICE_PATH_PROTOCOL*>(p));
    // The port's path, one hardware vendor node with the record's GUID, the end.
    if (size != portBytes + 20 + 4 || std::memcmp(path, port.DevicePath(), portBytes) != 0) continue;
    const UINT8* node = path + portBytes;
    // Type 1, subtype 4 is a hardware vendor node: a 4-byte header followed by the 16-byte GUID,
    // which makes up the 20 bytes counted in the size check above.
    if (node[0] != 1 || node[1] != 4 || std::memcmp(node + 4, &kSettingsGuid, 16) != 0) continue;
    std::string name;
    // The NAME part of a configuration request spells each UTF-16 character as four hex digits,
    // high byte first, so 'E' becomes "0045". These names are plain ASCII, hence the constant zero
    // byte in front of each character.
    for (char c : std::string("EfiNicIp4ConfigVariable")) name += HexBytes("\0", 1) + HexBytes(&c, 1);
    // OFFSET and WIDTH are hexadecimal in this syntax: 24 is byte 36, and 4 is the size of the
    // field. PATH carries the child's whole path, end node included.
    const std::string request = "GUID=" + HexBytes(&kSettingsGuid, 16) + "&NAME=" + name +
                                "&PATH=" + HexBytes(path, size) + "&OFFSET=24&WIDTH=4";
    const std::u16string wide(request.begin(), request.end());
    EFI_HII_CONFIG_ROUTING_PROTOCOL* routing = hii->Routing();
    EFI_STRING result = nullptr;
    const CHAR16* progress = nullptr;
    if (routing->ExtractConfig(routing, wide.c_str(), &progress, &result) != EFI_SUCCESS || result == nullptr) break;
    const std::string text = hosted::Narrow(result);
    (void)bs->FreePool(result);
    // The answer repeats the request before the value, so the last "VALUE=" is searched for. The
    // digits after it are read as one hex number: 00000001 gives 1, "static", and 00000000 gives
    // 0, "dhcp".
    const std::size_t at = text.rfind("VALUE=");
    if (at == std::string::npos) break;
    const unsigned long value = std::strtoul(text.c_str() + at + 6, nullptr, 16);
    origin = value == 1 ? "static" : value == 0 ? "dhcp" : "unknown";
  }
  (void)bs->FreePool(handles);
  return origin;
}

}  // namespace

int Ip4(const std::vector<std::string>& args, const std::string& imageDirectory, std::ostream& out,
        std::ostream& err) {
  std::string vars, dhcp, images = imageDirectory;
  unsigned portIndex = 0;
  bool json = false;
  VerbCommandLine line("ip4", kIp4Usage, kIp4Description, kIp4Footer, 22);
  line.AddValue("--vars", "FILE", "the variable store (records saved by 'fwhost setup')", vars);
  // The checker returns an empty string to accept a value. "12x" fails because the parse stops at
  // the x, and "-1" because strtoul wraps it to a huge number above 15.
  line.AddChecked("--port", "N", "the port to configure, 0 to 15 (default 0)",
             [&](const std::string& n) -> std::string {
               char* end = nullptr;
               const unsigned long v = std::strtoul(n.c_str(), &end, 10);
               if (n.empty() || *end != 0 || v > 15) return "--port wants a number from 0 to 15, not '" + n + "'";
               portIndex = unsigned(v);
               return "";
             });
  // Declared ahead of the option because the checker fills it by reference during Parse. Without
  // --dhcp it keeps its default value.
  hosted::HostLink link;
  line.AddChecked("--dhcp", "IFACE[@NETNS]",
             "run the port's DHCP on host interface IFACE (in the\n"
             "network namespace NETNS: a name or a path); without it\n"
             "DHCP finds no server",
             [&](const std::string& v) -> std::string {
               std::string why;
               dhcp = v;
               return ParseHostLink(v, link, why) ? "" : why;
             });
  line.AddFlag("--json", json, "the result as one JSON object");
  AddImagesOption(line, images);
  // A status of 0 or more means the run ends here, as after --help (0) or a usage error (2); a
  // negative one means carry on.
  if (const int status = line.Parse(args, out, err); status >= 0) return status;

  // Checked before any machine is built, so a missing interface is reported in one line. It counts
  // as a failure (1), not as a usage error, since the option itself was well formed.
  if (!dhcp.empty()) {
    const std::string why = MissingHostLink(link);
    if (!why.empty()) {
      err << "fwhost ip4: " << why << "\n";
      return 1;
    }
  }

  hosted::PlatformOptions options;
  options.hii = true;
  options.variableStoreFile = vars;
  hosted::Platform platform(options);
  EFI_BOOT_SERVICES* bs = platform.BootServices();
  auto dpc = std::make_unique<hosted::DeferredCallService>(platform);
  std::vector<std::unique_ptr<hosted::NetworkPort>> ports;
  // All ports up to the chosen one exist, so port N has the same place and MAC address as on a
  // larger machine. The last MAC byte runs from 0xCC for port 0 to 0xDB for port 15.
  for (unsigned i = 0; i <= portIndex; ++i) {
    hosted::NetworkPortOptions p;
    p.macAddress = {0x00, 0x11, 0x22, 0xAA, 0xBB, UINT8(0xCC + i)};
    p.pciDevice = UINT8(i);
    // Only the port being configured is attached to the host interface; the lower ports get an
    // empty link.
    p.dhcp4 = hosted::Dhcp4ServiceOptions{.link = i == portIndex ? link : hosted::HostLink{}};
    ports.push_back(std::make_unique<hosted::NetworkPort>(platform, p));
    if (EFI_ERROR(ports.back()->Status())) {
      err << "fwhost ip4: network port " << i << ": " << hosted::StatusText(ports.back()->Status()) << "\n";
      return 1;
    }
  }
  hosted::NetworkPort& port = *ports.back();
  // Taken once the ports exist and before the driver is loaded. The comparison after the unload
  // therefore covers what the driver and the consumer took, and the ports must stay alive until
  // then.
  const hosted::PlatformAccount before = platform.TakeAccount();

  const std::string file = hosted::DriverImageFile(images, "Ip4NicConfig");
  EFI_HANDLE image = nullptr;
  EFI_STATUS s = platform.images().LoadImageFromFile(file, &image);
  if (EFI_ERROR(s)) {
    err << "fwhost ip4: load " << file << ": " << hosted::StatusText(s) << "\n";
    return 1;
  }
  s = bs->StartImage(image, nullptr, nullptr);
  if (EFI_ERROR(s)) {
    err << "fwhost ip4: start " << file << ": " << hosted::StatusText(s) << "\n";
    (void)bs->UnloadImage(image);
    return 1;
  }
  // The results are dropped on purpose: a chosen port that did not connect shows up below as a
  // failed configuration, with its reason.
  for (auto& p : ports) (void)bs->ConnectController(p->Handle(), nullptr, nullptr, TRUE);

  hosted::Ip4Configuration result;
  std::string origin;
  {
    // The consumer lives in a block of its own so that it is gone before the image is unloaded and
    // the second account is taken.
    hosted::Ip4Consumer consumer(platform, port);
    s = consumer.Start();
    // The first failure wins: the start, then the wait of at most 120 seconds of platform time
    // (ticks of 100 ns), then the status the configuration itself carries.
    if (s == EFI_SUCCESS && !consumer.WaitDone(kDhcpTicks)) s = EFI_NOT_READY;
    if (s == EFI_SUCCESS) s = consumer.Configuration().status;
    result = consumer.Configuration();
    // This has to happen while the driver is still loaded, because the record is read through the
    // form child that the driver serves.
    if (s == EFI_SUCCESS) origin = OriginThroughRouting(platform, port);
  }
  // From here on s says whether the port was configured, and status what the command returns. A
  // failed unload or an account that differs sets only status, so the JSON can show "ok" false
  // together with a complete address.
  int status = s == EFI_SUCCESS ? 0 : 1;
  if (status != 0) err << "fwhost ip4: port " << portIndex << " could not be configured: " << Reason(s) << "\n";

  const EFI_STATUS unloaded = bs->UnloadImage(image);
  if (EFI_ERROR(unloaded)) {
    err << "fwhost ip4: unload " << file << ": " << hosted::StatusText(unloaded) << "\n";
    status = 1;
  }
  const hosted::PlatformAccount after = platform.TakeAccount();
  const bool clean = after == before;
  if (!clean) {
    err << "fwhost ip4: not everything came back: " << hosted::Describe(after) << " (before: "
        << hosted::Describe(before) << ")\n";
    status = 1;
  }

  if (json) {
    // The ordered type keeps the fields in the order they are added, which makes the printed text
    // predictable enough to compare whole.
    nlohmann::ordered_json j = {{"ok", status == 0}, {"port", portIndex}};
    if (s == EFI_SUCCESS) {
      j["address"] = Text(result.station);
      j["mask"] = Text(result.mask);
      j["gateway"] = Text(result.gateway);
      j["origin"] = origin;
      j["routes"] = nlohmann::ordered_json::array();
      for (const EFI_IP4_ROUTE_TABLE& r : result.routes) {
        j["routes"].push_back({{"subnet", Text(r.SubnetAddress)},
                               {"mask", Text(r.SubnetMask)},
                               {"gateway", Text(r.GatewayAddress)}});
      }
    } else {
      j["error"] = Reason(s);
    }
    j["accountClean"] = clean;
    WriteJson(out, j);
  } else if (s == EFI_SUCCESS) {
    // An origin that could not be read is printed as "unknown" here, while the JSON above carries
    // the empty string.
    out << "port " << portIndex << ": " << Text(result.station) << " mask " << Text(result.mask) << " gateway "
        << Text(result.gateway) << " (" << (origin.empty() ? "unknown" : origin) << ")\n";
    for (const EFI_IP4_ROUTE_TABLE& r : result.routes)
      out << "  route " << Text(r.SubnetAddress) << " mask " << Text(r.SubnetMask) << " via "
          << Text(r.GatewayAddress) << "\n";
  }
  // The services go only after the account and the report. On the early returns above, the
  // destructors of these locals do the same work, still ahead of the platform, which was declared
  // first.
  dpc.reset();
  ports.clear();
  return status;
}

}  // namespace fwhost
