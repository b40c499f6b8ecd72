/*
 * Builds a throwaway DHCP test network out of `ip` and `dnsmasq` child processes: Run waits for a
 * command to end, while Dnsmasq keeps its child's pid until StopDnsmasq. The constructor must have
 * set `ok_` before VLANs or servers can be added, and a VLAN must be added before dnsmasq can
 * start on it, since its subnet comes from its place in `vlans_`. DhcpReply and the option helpers
 * build bytes for a script to return; ScriptedDhcpServer sends them from a thread of its own, over
 * a socket in the server namespace.
 */
#include "testing/DnsmasqNetwork.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

extern char** environ;

namespace testing_support {
namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Starts a program; its pid or -1. Standard output and error go to `log`
// (or nowhere).
pid_t Spawn(const std::vector<std::string>& argv, const std::string& log) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const char* target = log.empty() ? "/dev/null" : log.c_str();
  posix_spawn_file_actions_addopen(&actions, 1, target, O_WRONLY | O_CREAT | O_APPEND, 0600);
  // Standard error is duplicated from descriptor 1, so this must come after the open above; both
  // then share one file offset and their output stays in order.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// Waits for a child at most `ms`; its exit status, or -1 if it is still
// running.
int WaitFor(pid_t pid, int ms) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    // A child ended by a signal has no exit status and counts as 128, a failure. An answer other
    // than -1 also means the child is no longer there to wait for, so its pid must not be
    // signalled afterwards.
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
    if (r < 0) return 128;
    if (std::chrono::steady_clock::now() > until) return -1;
    ::usleep(5000);
  }
}

// For example "fwt-dhcp-s-4242-1": role, process id, counter. RemoveOrphans reads the process id
// back out, so the layout must change in both places.
std::string UniqueName(const char* role) {
  static int counter = 0;
  return std::string("fwt-dhcp-") + role + "-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
}

// Namespaces left by a test process that died without its destructors (a
// crash, an abort, a kill by a time-out): their processes are stopped and
// the namespaces deleted, so they neither pile up nor keep a dnsmasq alive.
void RemoveOrphans() {
  std::string list;
  if (DhcpTestNetwork::Run({"ip", "netns", "list"}, &list) != 0) return;
  std::istringstream lines(list);
  std::string line;
  while (std::getline(lines, line)) {
    std::string name = line.substr(0, line.find(' '));
    if (name.rfind("fwt-dhcp-", 0) != 0) continue;
    // Both roles are one letter long, so one offset serves for both: "fwt-dhcp-c-4242-2" gives
    // 4242, as atoi stops at the dash. Signal 0 tests for the process without touching it; a
    // namespace goes only on ESRCH, so those of tests running in parallel stay.
    std::size_t dash = name.find('-', std::strlen("fwt-dhcp-s-"));
    pid_t owner = static_cast<pid_t>(std::atoi(name.c_str() + std::strlen("fwt-dhcp-s-")));
    if (dash == std::string::npos || owner <= 0 || ::kill(owner, 0) == 0 || errno != ESRCH) continue;
    std::string pids;
    (void)DhcpTestNetwork::Run({"ip", "netns", "pids", name}, &pids);
    std::istringstream each(pids);
    for (int pid; each >> pid;) ::kill(pid, SIGKILL);
    (void)DhcpTestNetwork::Run({"ip", "netns", "del", name});
  }
}

}  // namespace

int DhcpTestNetwork::Run(const std::vector<std::string>& argv, std::string* output) {
  std::string log;
  if (output != nullptr) {
    // Output goes through a temporary file and not a pipe, so a program that prints a lot cannot
    // block while WaitFor is polling for its end.
    char path[] = "/tmp/fwt-dhcp-run-XXXXXX";
    int fd = ::mkstemp(path);
    if (fd < 0) return -1;
    ::close(fd);
    log = path;
  }
  pid_t pid = Spawn(argv, log);
  int status = pid < 0 ? -1 : WaitFor(pid, 10000);
  // Still running after 10 seconds: it is killed and reaped, and the caller gets -1, the same as
  // for a program that could not be started.
  if (status == -1 && pid > 0) {
    ::kill(pid, SIGKILL);
    (void)WaitFor(pid, 1000);
  }
  if (output != nullptr) {
    *output = ReadFile(log);
    ::unlink(log.c_str());
  }
  return status;
}

// A step that fails records its reason and returns with `ok_` still false. Nothing is undone here:
// the destructor deletes by name whatever was made, and ignores the failure for a namespace that
// never came to be.
DhcpTestNetwork::DhcpTestNetwork() : server_(UniqueName("s")), client_(UniqueName("c")) {
  if (::geteuid() != 0) {
    reason_ = "network namespaces need root";
    return;
  }
  char dir[] = "/tmp/fwt-dhcp-XXXXXX";
  if (::mkdtemp(dir) == nullptr) {
    reason_ = "no temporary directory";
    return;
  }
  dir_ = dir;
  RemoveOrphans();
  std::string out;
  if (Run({"ip", "netns", "add", server_}, &out) != 0) {
    reason_ = "cannot create a network namespace: " + out;
    return;
  }
  if (Run({"ip", "netns", "add", client_}, &out) != 0) {
    reason_ = "cannot create a second network namespace: " + out;
    return;
  }
  // The peer is created straight in the client namespace, so neither end appears in the host's
  // own. "dcli" comes up without an address, which leaves it to the DHCP client.
  const std::vector<std::vector<std::string>> steps = {
      {"ip", "-n", server_, "link", "add", "dsrv", "type", "veth", "peer", "name", "dcli", "netns", client_},
      {"ip", "-n", server_, "addr", "add", std::string(kServerAddress) + "/24", "dev", "dsrv"},
      {"ip", "-n", server_, "link", "set", "dsrv", "up"},
      {"ip", "-n", server_, "link", "set", "lo", "up"},
      {"ip", "-n", client_, "link", "set", "dcli", "up"},
      {"ip", "-n", client_, "link", "set", "lo", "up"},
  };
  for (const auto& step : steps) {
    if (Run(step, &out) != 0) {
      reason_ = "cannot set up the veth pair: " + out;
      return;
    }
  }
  ok_ = true;
}

DhcpTestNetwork::~DhcpTestNetwork() {
  StopDnsmasq();
  // Deleting a namespace takes its end of the veth pair and with it the
  // other end.
  (void)Run({"ip", "netns", "del", client_});
  (void)Run({"ip", "netns", "del", server_});
  if (!dir_.empty()) (void)Run({"rm", "-rf", dir_});
}

bool DhcpTestNetwork::StartDnsmasq(const std::vector<std::string>& extra) {
  return Dnsmasq("dsrv", "10.77.0.50,10.77.0.59", extra);
}

bool DhcpTestNetwork::AddVlan(std::uint16_t id) {
  // Refuses a second call for the same id: a VLAN's subnet is its index in `vlans_`, so an id may
  // stand there once.
  if (!ok_ || std::find(vlans_.begin(), vlans_.end(), id) != vlans_.end()) return false;
  vlans_.push_back(id);
  const std::string server = ServerVlanLink(id).interface, client = ClientVlanLink(id).interface;
  const std::string tag = std::to_string(id);
  std::string out;
  // The attempt itself tests for 802.1Q support: if it fails, a veth pair takes the two names, and
  // the address and link-up steps below apply unchanged to either form.
  tagged_ = Run({"ip", "-n", server_, "link", "add", "link", "dsrv", "name", server, "type", "vlan", "id", tag},
                &out) == 0;
  std::vector<std::vector<std::string>> steps;
  if (tagged_) {
    steps.push_back({"ip", "-n", client_, "link", "add", "link", "dcli", "name", client, "type", "vlan", "id", tag});
  } else {
    steps.push_back({"ip", "-n", server_, "link", "add", server, "type", "veth", "peer", "name", client, "netns",
                     client_});
  }
  steps.push_back({"ip", "-n", server_, "addr", "add", VlanServerAddress(id) + "/24", "dev", server});
  steps.push_back({"ip", "-n", server_, "link", "set", server, "up"});
  steps.push_back({"ip", "-n", client_, "link", "set", client, "up"});
  for (const auto& step : steps) {
    if (Run(step, &out) != 0) {
      reason_ = "cannot set up VLAN " + tag + ": " + out;
      return false;
    }
  }
  return true;
}

hosted::HostLink DhcpTestNetwork::ClientVlanLink(std::uint16_t id) const {
  return {"dcli." + std::to_string(id), "/run/netns/" + client_};
}

hosted::HostLink DhcpTestNetwork::ServerVlanLink(std::uint16_t id) const {
  return {"dsrv." + std::to_string(id), "/run/netns/" + server_};
}

std::string DhcpTestNetwork::VlanServerAddress(std::uint16_t id) const {
  const auto at = std::find(vlans_.begin(), vlans_.end(), id);
  return "10.78." + std::to_string(at - vlans_.begin()) + ".1";
}

bool DhcpTestNetwork::StartDnsmasqOnVlan(std::uint16_t id, const std::vector<std::string>& extra) {
  if (std::find(vlans_.begin(), vlans_.end(), id) == vlans_.end()) return false;
  const std::string subnet = VlanServerAddress(id).substr(0, VlanServerAddress(id).rfind('.') + 1);
  return Dnsmasq(ServerVlanLink(id).interface, subnet + "50," + subnet + "59", extra);
}

bool DhcpTestNetwork::Dnsmasq(const std::string& interface, const std::string& range,
                              const std::vector<std::string>& extra) {
  // One dnsmasq at a time, since the pid file, lease file and log have fixed names in `dir_`;
  // StopDnsmasq has to come before another start.
  if (!ok_ || dnsmasq_ > 0) return false;
  std::string pidFile = dir_ + "/dnsmasq.pid";
  // `-k` keeps dnsmasq in the foreground and `ip netns exec` replaces itself with it, so the
  // spawned pid is the one to signal. Port 0 turns DNS off, the null configuration file keeps the
  // machine's settings out, and "-" logs to standard error, which Spawn sends to dnsmasq.log.
  std::vector<std::string> argv = {"ip",
                                   "netns",
                                   "exec",
                                   server_,
                                   "dnsmasq",
                                   "-k",
                                   "--conf-file=/dev/null",
                                   "--port=0",
                                   "--interface=" + interface,
                                   "--bind-interfaces",
                                   "--user=root",
                                   "--no-ping",
                                   "--log-dhcp",
                                   "--log-facility=-",
                                   "--dhcp-range=" + range + ",255.255.255.0,1h",
                                   "--dhcp-leasefile=" + dir_ + "/leases",
                                   "--pid-file=" + pidFile};
  argv.insert(argv.end(), extra.begin(), extra.end());
  dnsmasq_ = Spawn(argv, dir_ + "/dnsmasq.log");
  if (dnsmasq_ < 0) return false;
  // dnsmasq writes its pid file once its sockets are open.
  for (int i = 0; i < 500; ++i) {
    struct stat st;
    if (::stat(pidFile.c_str(), &st) == 0 && st.st_size > 0) return true;
    // dnsmasq has ended by itself, on a bad argument for instance. WaitFor has reaped it, so the
    // pid is forgotten and StopDnsmasq will not signal it.
    if (WaitFor(dnsmasq_, 0) != -1) {
      dnsmasq_ = -1;
      return false;
    }
    ::usleep(10000);
  }
  StopDnsmasq();
  return false;
}

void DhcpTestNetwork::StopDnsmasq() {
  if (dnsmasq_ <= 0) return;
  ::kill(dnsmasq_, SIGTERM);
  if (WaitFor(dnsmasq_, 3000) == -1) {
    ::kill(dnsmasq_, SIGKILL);
    (void)WaitFor(dnsmasq_, 3000);
  }
  dnsmasq_ = -1;
}

std::string DhcpTestNetwork::Leases() const { return ReadFile(dir_ + "/leases"); }
std::string DhcpTestNetwork::DnsmasqLog() const { return ReadFile(dir_ + "/dnsmasq.log"); }

std::vector<std::string> DhcpTestNetwork::ClientAddresses(const std::string& interface) const {
  std::string out;
  std::vector<std::string> addresses;
  if (Run({"ip", "-n", client_, "-o", "-4", "addr", "show", "dev", interface}, &out) != 0) return addresses;
  std::istringstream lines(out);
  std::string word, previous;
  while (lines >> word) {
    if (previous == "inet") addresses.push_back(word);
    previous = word;
  }
  return addresses;
}

// --- scripted replies ------------------------------------------------------

std::string AddressText(const EFI_IPv4_ADDRESS& address) {
  char buf[INET_ADDRSTRLEN];
  return inet_ntop(AF_INET, address.Addr, buf, sizeof buf);
}

std::vector<uint8_t> AddressBytes(const char* text) {
  in_addr a{};
  (void)inet_pton(AF_INET, text, &a);
  const auto* b = reinterpret_cast<const uint8_t*>(&a);
  return {b, b + 4};
}

std::vector<uint8_t> DhcpOption(uint8_t code, const std::vector<uint8_t>& data) {
  std::vector<uint8_t> o = {code, static_cast<uint8_t>(data.size())};
  o.insert(o.end(), data.begin(), data.end());
  return o;
}

std::vector<uint8_t> DhcpOption(uint8_t code, const std::string& text) {
  return DhcpOption(code, std::vector<uint8_t>(text.begin(), text.end()));
}

uint8_t DhcpMessageType(const std::vector<uint8_t>& m) {
  // Options begin after 236 fixed bytes and the 4-byte cookie. Code 0 is padding without a length
  // byte and 255 ends the list; others are skipped by their length: a 4-byte option at 240 leads
  // to 240 + 2 + 4 = 246.
  for (std::size_t at = 240; at + 1 < m.size() && m[at] != 255;) {
    if (m[at] == 0) {
      ++at;
      continue;
    }
    if (m[at] == 53 && m[at + 1] == 1 && at + 2 < m.size()) return m[at + 2];
    at += 2 + std::size_t{m[at + 1]};
  }
  return 0;
}

std::vector<uint8_t> DhcpReply(const std::vector<uint8_t>& request, uint8_t type, const char* yourAddress,
                               const std::vector<std::vector<uint8_t>>& options) {
  std::vector<uint8_t> r(240, 0);
  r[0] = 2;
  r[1] = 1;
  r[2] = 6;
  // The copied fields end at 28 + 16 = 44, hence the size test; a shorter request gets a reply
  // with a zero xid and hardware address.
  if (request.size() >= 44) {
    std::memcpy(r.data() + 4, request.data() + 4, 4);      // xid
    std::memcpy(r.data() + 10, request.data() + 10, 2);    // flags
    std::memcpy(r.data() + 28, request.data() + 28, 16);   // chaddr
    r[2] = request[2];
  }
  in_addr yours{};
  (void)inet_pton(AF_INET, yourAddress, &yours);
  std::memcpy(r.data() + 16, &yours, 4);
  const uint8_t cookie[4] = {99, 130, 83, 99};
  std::memcpy(r.data() + 236, cookie, 4);
  r.insert(r.end(), {53, 1, type});
  for (const auto& o : options) r.insert(r.end(), o.begin(), o.end());
  r.push_back(255);
  return r;
}

ScriptedDhcpServer::ScriptedDhcpServer(const DhcpTestNetwork& network, Script script)
    : script_(std::move(script)) {
  if (!network.Ok()) {
    ready_ = -1;
    return;
  }
  // The constructor waits until Serve has settled `ready_`, so Ok() is final on return and a
  // client started next finds the port open.
  thread_ = std::thread(&ScriptedDhcpServer::Serve, this, network.ServerLink());
  while (ready_ == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

ScriptedDhcpServer::~ScriptedDhcpServer() {
  // An idle Serve sees the flag once its 20 ms poll runs out, and the join keeps the members it
  // uses alive until then. There is no thread to join when the network was not ok.
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

void ScriptedDhcpServer::Serve(hosted::HostLink link) {
  int fd = -1;
  {
    // This thread only: the namespace is left again with the scope, and the
    // socket stays in it.
    hosted::NetnsScope scope(link.netns);
    if (scope.Ok()) fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int on = 1;
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(67);
    // Binding to the device confines the socket to that interface and sends its broadcasts out
    // there; SO_BROADCAST is required for sending to 255.255.255.255. A failure of any of the four
    // calls closes the socket and ends in `ready_` -1.
    if (fd >= 0 &&
        (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
         ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0 ||
         ::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, link.interface.c_str(),
                      static_cast<socklen_t>(link.interface.size())) != 0 ||
         ::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0)) {
      ::close(fd);
      fd = -1;
    }
  }
  if (fd < 0) {
    ready_ = -1;
    return;
  }
  ready_ = 1;
  while (!stop_) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    std::vector<uint8_t> request(1600);
    ssize_t got = ::recv(fd, request.data(), request.size(), 0);
    if (got <= 0) continue;
    request.resize(static_cast<std::size_t>(got));
    // Counted before the script runs, so a request that the script leaves unanswered counts too.
    // The script runs on this thread, not the test's.
    ++seen_;
    for (const std::vector<uint8_t>& reply : script_(request)) {
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(68);
      to.sin_addr.s_addr = htonl(INADDR_BROADCAST);
      (void)::sendto(fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
  }
  ::close(fd);
}

}  // namespace testing_support
