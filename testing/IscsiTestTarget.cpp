// The test target's sockets, threads, rules and records.
#include "testing/IscsiTestTarget.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "testing/IscsiTestTargetConnection.h"

namespace hosted::testing {

// ---- PDUs and texts ----

std::uint32_t TargetPdu::Get32(std::size_t offset) const {
  // Big-endian read. Each byte is widened to 32 bits unsigned before its shift, because a byte of
  // 0x80 or more shifted by 24 as a plain int would reach the sign bit. There is no range check:
  // offset may be at most 44 in the 48-byte header.
  return std::uint32_t(header[offset]) << 24 | std::uint32_t(header[offset + 1]) << 16 |
         std::uint32_t(header[offset + 2]) << 8 | header[offset + 3];
}
void TargetPdu::Set32(std::size_t offset, std::uint32_t value) {
  // The shifts run 24, 16, 8, 0, so 0x01020304 is stored as 01 02 03 04.
  for (int i = 0; i < 4; ++i) header[offset + i] = std::uint8_t(value >> (24 - 8 * i));
}
std::uint16_t TargetPdu::Get16(std::size_t offset) const {
  return std::uint16_t(header[offset] << 8 | header[offset + 1]);
}
void TargetPdu::Set16(std::size_t offset, std::uint16_t value) {
  header[offset] = std::uint8_t(value >> 8);
  header[offset + 1] = std::uint8_t(value);
}
std::uint32_t TargetPdu::DataSegmentLength() const {
  // A 24-bit length in bytes 5 to 7; byte 4 counts the additional header words and is not part of
  // it. On a PDU built here these bytes are not kept up to date, since Serialize fills them in a
  // copy.
  return std::uint32_t(header[5]) << 16 | std::uint32_t(header[6]) << 8 | header[7];
}
std::vector<std::pair<std::string, std::string>> TargetPdu::Keys() const {
  // The flag is dropped, so a caller sees the well-formed pairs and cannot tell that others were
  // skipped; call SplitKeys directly where that matters.
  bool malformed = false;
  return SplitKeys(data, malformed);
}
// Lays the data segment out as a two-byte big-endian length and then the sense bytes: 18 bytes of
// sense give 00 12 and 20 data bytes in all. A given senseLength replaces the true count, so a
// rule can announce more or less than it sends; with empty sense it still produces the two length
// bytes.
void TargetPdu::SetSense(std::uint8_t status, const std::vector<std::uint8_t>& sense,
                         std::optional<std::uint16_t> senseLength) {
  header[3] = status;
  data.clear();
  if (sense.empty() && !senseLength) return;
  std::uint16_t length = senseLength.value_or(std::uint16_t(sense.size()));
  data.push_back(std::uint8_t(length >> 8));
  data.push_back(std::uint8_t(length));
  data.insert(data.end(), sense.begin(), sense.end());
}
// Builds the wire bytes from a copy of the header, so the PDU itself stays unchanged and can be
// serialized again. The announced length and the padding can each be overridden, which lets a test
// send a PDU whose parts disagree.
std::vector<std::uint8_t> TargetPdu::Serialize() const {
  std::array<std::uint8_t, 48> h = header;
  std::uint32_t length = announcedLength.value_or(std::uint32_t(data.size()));
  h[5] = std::uint8_t(length >> 16);
  h[6] = std::uint8_t(length >> 8);
  h[7] = std::uint8_t(length);
  std::vector<std::uint8_t> bytes(h.begin(), h.end());
  bytes.insert(bytes.end(), data.begin(), data.end());
  // The padding follows the bytes really present, not the announced length. Five data bytes give
  // (4 - 1) % 4 = 3; eight give (4 - 0) % 4 = 0, where the outer remainder prevents four needless
  // bytes.
  std::size_t pad = padding.value_or((4 - data.size() % 4) % 4);
  bytes.insert(bytes.end(), pad, padValue);
  return bytes;
}

std::uint32_t PduRecord::Get32(std::size_t offset) const {
  return std::uint32_t(header[offset]) << 24 | std::uint32_t(header[offset + 1]) << 16 |
         std::uint32_t(header[offset + 2]) << 8 | header[offset + 3];
}

// The first of duplicate keys wins, and nullopt tells a missing key from one with an empty value.
// Record fills the keys for login and text PDUs alone, so other records answer nullopt.
std::optional<std::string> PduRecord::Key(const std::string& key) const {
  for (const auto& [k, v] : keys) {
    if (k == key) return v;
  }
  return std::nullopt;
}

// The reverse of SplitKeys: {"A", "1"} becomes A, =, 1, NUL. A value may hold '=' because
// SplitKeys cuts at the first one, but a NUL inside a key or value would split the pair.
std::vector<std::uint8_t> KeyText(const std::vector<std::pair<std::string, std::string>>& keys) {
  std::vector<std::uint8_t> text;
  for (const auto& [key, value] : keys) {
    text.insert(text.end(), key.begin(), key.end());
    text.push_back('=');
    text.insert(text.end(), value.begin(), value.end());
    text.push_back(0);
  }
  return text;
}

// Collects what can be read even when something is wrong: a bad pair sets the flag and is skipped,
// and the scan goes on after its NUL. "A=1", "=x" and "B=2", each with its NUL, give A and B with
// malformed set.
TextPairs SplitKeys(const std::vector<std::uint8_t>& text, bool& malformed) {
  TextPairs keys;
  malformed = false;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = at;
    while (end < text.size() && text[end] != 0) ++end;
    if (end == text.size()) {
      malformed = true;  // a pair without its NUL
      break;
    }
    std::string pair(text.begin() + at, text.begin() + end);
    std::size_t equals = pair.find('=');
    // Also catches an empty pair, as two NULs in a row produce, and a pair with nothing before the
    // '='.
    if (equals == std::string::npos || equals == 0) {
      malformed = true;
    } else {
      keys.emplace_back(pair.substr(0, equals), pair.substr(equals + 1));
    }
    at = end + 1;
  }
  return keys;
}

std::optional<std::string> TakeKey(TextPairs& keys, const std::string& key) {
  for (auto it = keys.begin(); it != keys.end(); ++it) {
    if (it->first == key) {
      // The value is copied out first because erase destroys the pair. Just the first match goes,
      // so a duplicate key is still in the list for the caller to find.
      std::string value = it->second;
      keys.erase(it);
      return value;
    }
  }
  return std::nullopt;
}

// ---- PDUs a rule may add ----

namespace {
TargetPdu Numbered(std::uint8_t opcode, const PduEvent& event) {
  TargetPdu pdu;
  pdu.header[0] = opcode;
  pdu.header[1] = 0x80;
  // The reserved tag, meaning that the PDU belongs to no task of the initiator. NopIn and
  // TextResponse overwrite it after this call.
  pdu.Set32(iscsi_field::kInitiatorTaskTag, 0xffffffff);
  pdu.Set32(iscsi_field::kStatSN, event.statSN);
  pdu.Set32(iscsi_field::kExpCmdSN, event.expCmdSN);
  pdu.Set32(iscsi_field::kMaxCmdSN, event.maxCmdSN);
  return pdu;
}
}  // namespace

TargetPdu PduEvent::NopIn(std::uint32_t initiatorTaskTag, std::uint32_t targetTransferTag) const {
  // With 0xffffffff as initiator tag and a real target tag this is a ping: SendRecorded then
  // remembers it and TakeNopOutAnswer expects its answer.
  TargetPdu nop = Numbered(iscsi_op::kNopIn, *this);
  nop.Set32(iscsi_field::kInitiatorTaskTag, initiatorTaskTag);
  nop.Set32(iscsi_field::kTargetTransferTag, targetTransferTag);
  return nop;
}
TargetPdu PduEvent::Reject(std::uint8_t reason) const {
  TargetPdu reject = Numbered(iscsi_op::kReject, *this);
  reject.header[2] = reason;
  // The data segment is the 48-byte header of the PDU this event is about, which shows the
  // initiator what was rejected.
  reject.data.assign(pdu.header.begin(), pdu.header.end());
  return reject;
}
TargetPdu PduEvent::AsyncMessage(std::uint8_t event) const {
  // The StatSN set here is provisional: once the message is put in the event's before or after
  // list, NumberAddedMessages gives it its final number.
  TargetPdu message = Numbered(iscsi_op::kAsyncMessage, *this);
  message.header[36] = event;
  return message;
}
TargetPdu PduEvent::TextResponse(const std::string& text) const {
  TargetPdu response = Numbered(iscsi_op::kTextResponse, *this);
  // The request's own task tag goes back so the initiator can match the answer; the reserved
  // target tag on the next line says that no continuation follows.
  response.Set32(iscsi_field::kInitiatorTaskTag, pdu.Get32(iscsi_field::kInitiatorTaskTag));
  response.Set32(iscsi_field::kTargetTransferTag, 0xffffffff);
  response.data.assign(text.begin(), text.end());
  // Closes the last pair if the caller left its NUL out. Pairs before it need their NULs inside
  // the string, and an empty text stays an empty data segment.
  if (!text.empty() && text.back() != '\0') response.data.push_back(0);
  return response;
}

IscsiTargetConfig TgtdLikeConfig() {
  IscsiTargetConfig config;
  config.luns = {1};
  config.unitAttentionAtLogin = true;
  config.initialR2T = true;
  // Stores an entry without a value, which differs from having no entry for the key at all.
  config.answers["MaxRecvDataSegmentLength"] = std::nullopt;
  return config;
}

// ---- the target ----

IscsiTestTarget::IscsiTestTarget(IscsiTargetConfig config) : config_(std::move(config)) {
  // The constructor returns early on a failure, leaving the port and listener unset and no thread
  // started; Stop copes with each of these half-built states. Disks start zeroed, and the block
  // size is widened before the multiplication.
  for (std::uint64_t lun : config_.luns) {
    disks_[lun].assign(std::size_t(config_.blockSize) * config_.blockCount, 0);
  }
  // Non-blocking, so the write in Stop cannot hang. The read end is what the threads poll next to
  // their sockets.
  if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) return;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  int one = 1;
  (void)setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // The port stays 0, so the kernel picks a free one and getsockname below writes it back into sa;
  // parallel test runs do not collide on a fixed number.
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof sa;
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(fd, 8) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &length) != 0) {
    (void)close(fd);
    return;
  }
  port_ = ntohs(sa.sin_port);
  listener_ = fd;
  // Started last, because the loop uses the listener and the pipe at once.
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

IscsiTestTarget::~IscsiTestTarget() { Stop(); }

// The order matters: raise the flag, wake the pollers, join the acceptor so that no connection can
// be added, then join the connection threads, and close descriptors after their users are gone. A
// second call finds the descriptors at -1 and nothing to join, so the destructor may follow an
// explicit Stop.
void IscsiTestTarget::Stop() {
  stopping_ = true;
  if (wake_[1] >= 0) {
    // The accept loop and WaitSocket poll the pipe without reading it, so this one byte keeps it
    // readable and wakes them all, however many connections there are.
    char byte = 1;
    (void)!write(wake_[1], &byte, 1);
  }
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::unique_ptr<Connection>> connections;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The list is taken out so the joins happen without the mutex. Connection threads still lock
    // it in Config, Record and Violation while they wind down, and joining them with it held would
    // deadlock.
    connections.swap(connections_);
  }
  for (auto& c : connections) {
    if (c->thread.joinable()) c->thread.join();
    if (c->fd >= 0) (void)close(c->fd);
    c->fd = -1;
  }
  if (listener_ >= 0) (void)close(listener_);
  listener_ = -1;
  for (int& fd : wake_) {
    if (fd >= 0) (void)close(fd);
    fd = -1;
  }
}

void IscsiTestTarget::AcceptLoop() {
  while (!stopping_) {
    pollfd p[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    // There is no time-out: between connections the loop sleeps until a peer comes or Stop writes
    // to the pipe.
    if (poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (stopping_ || p[1].revents != 0) return;
    if ((p[0].revents & POLLIN) == 0) continue;
    int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Small PDUs go out at once instead of waiting for earlier bytes to be acknowledged, which
    // would slow the short exchanges of a test.
    int one = 1;
    (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::lock_guard<std::mutex> lock(mutex_);
    // Threads of connections that are over are joined as new ones come, so
    // a long test does not pile them up.
    for (auto it = connections_.begin(); it != connections_.end();) {
      if ((*it)->finished) {
        // Joining under the mutex cannot deadlock here: finished is the last thing RunConnection
        // sets, after its last use of the mutex.
        if ((*it)->thread.joinable()) (*it)->thread.join();
        if ((*it)->fd >= 0) (void)close((*it)->fd);
        it = connections_.erase(it);
      } else {
        ++it;
      }
    }
    // The number is the count of connections before this one, so the first is 0. It is not reused
    // when finished connections are erased, so rules and violation texts keep naming the same
    // connection.
    auto connection = std::make_unique<Connection>(*this, accepted_.load(), fd);
    ++accepted_;
    // The object lives on the heap, so this pointer stays good when the vector grows or drops
    // other entries.
    Connection* c = connection.get();
    connections_.push_back(std::move(connection));
    c->thread = std::thread([this, c] { RunConnection(*c); });
  }
}

// The connection's thread: Next reads, records and applies the rules, and what it leaves to be
// handled goes to the login or the full feature code. The loop ends on a lost stream, a rule that
// closes, or Stop.
void IscsiTestTarget::RunConnection(Connection& c) {
  while (!c.broken && !stopping_) {
    TargetPdu pdu;
    bool handle = true;
    if (!c.Next(pdu, handle)) break;
    // A silent connection keeps reading and discarding, so the initiator sees a peer that takes
    // its bytes but does not answer, rather than a full window.
    if (!handle || c.silent) continue;
    if (pdu.Opcode() == iscsi_op::kLoginRequest) {
      c.HandleLogin(pdu);
    } else if (!c.fullFeature || c.loginOver) {
      c.Violation("a PDU other than a Login Request before full feature phase");
      c.Finish(PduEvent::Action::Close);
    } else {
      c.HandleFullFeature(pdu);
    }
  }
  // An orderly end: the peer sees a FIN unless a reset was asked for.
  if (c.fd >= 0) (void)shutdown(c.fd, SHUT_RDWR);
  // The descriptor is shut down but not closed on this thread; whoever joins it closes it, so the
  // number cannot be reused while the connection still refers to it.
  ++closed_;
  // Must stay last: as soon as AcceptLoop sees the flag it joins the thread and destroys c.
  c.finished = true;
}

void IscsiTestTarget::Record(bool sent, int connection, const TargetPdu& pdu) {
  // The length is stored apart from the header because Serialize writes it into its own copy: for
  // a sent PDU, bytes 5 to 7 of the recorded header need not hold it.
  PduRecord record{sent, connection, pdu.Opcode(), pdu.Flags(), pdu.header,
                   pdu.announcedLength.value_or(std::uint32_t(pdu.data.size())), {}};
  std::uint8_t op = pdu.Opcode();
  if (op == iscsi_op::kLoginRequest || op == iscsi_op::kLoginResponse || op == iscsi_op::kTextRequest ||
      op == iscsi_op::kTextResponse) {
    record.keys = pdu.Keys();
  }
  std::lock_guard<std::mutex> lock(mutex_);
  records_.push_back(std::move(record));
}

void IscsiTestTarget::Violation(int connection, const std::string& what) {
  // The mutex is not recursive, so no caller may hold it here.
  std::lock_guard<std::mutex> lock(mutex_);
  violations_.push_back("connection " + std::to_string(connection) + ": " + what);
}

std::string IscsiTestTarget::TargetName() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return config_.targetName;
}
std::string IscsiTestTarget::PortalText() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return "127.0.0.1:" + std::to_string(port_) + "," + std::to_string(config_.portalGroupTag);
}
void IscsiTestTarget::Update(const std::function<void(IscsiTargetConfig&)>& change) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The change runs with the mutex held, so it must not call back into methods of the target that
  // lock. Connections copy the configuration anew on each Config call and so pick the change up
  // while running.
  change(config_);
  for (std::uint64_t lun : config_.luns) {
    auto& disk = disks_[lun];
    // Keeps the contents, zero-fills new space and cuts off what no longer fits. The disk of a LUN
    // taken out of the configuration stays in the map and can still be read.
    disk.resize(std::size_t(config_.blockSize) * config_.blockCount, 0);
  }
}
void IscsiTestTarget::AddRule(PduRule rule) {
  std::lock_guard<std::mutex> lock(mutex_);
  rules_.push_back(std::move(rule));
}
void IscsiTestTarget::OnSent(std::uint8_t opcode, unsigned nth, std::function<void(PduEvent&)> apply) {
  // The -1 matches any connection. Counting is per connection, so nth 1 fires once on each of
  // them, and nth 0 fires on each such PDU.
  AddRule(PduRule{true, opcode, nth, -1, std::move(apply)});
}
void IscsiTestTarget::OnReceived(std::uint8_t opcode, unsigned nth, std::function<void(PduEvent&)> apply) {
  AddRule(PduRule{false, opcode, nth, -1, std::move(apply)});
}
void IscsiTestTarget::ClearRules() {
  std::lock_guard<std::mutex> lock(mutex_);
  rules_.clear();
}
std::vector<std::uint8_t> IscsiTestTarget::Disk(std::uint64_t lun) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = disks_.find(lun);
  return it == disks_.end() ? std::vector<std::uint8_t>{} : it->second;
}
void IscsiTestTarget::FillDisk(std::uint64_t lun, const std::vector<std::uint8_t>& bytes, std::size_t offset) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = disks_.find(lun);
  // An unknown LUN or an offset past the end is ignored without a sign to the caller.
  if (it == disks_.end() || offset > it->second.size()) return;
  // Clips to the disk: 20 bytes at offset 500 of a 512-byte disk write 12.
  std::size_t n = std::min(bytes.size(), it->second.size() - offset);
  std::memcpy(it->second.data() + offset, bytes.data(), n);
}
std::vector<PduRecord> IscsiTestTarget::Records() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return records_;
}
std::vector<PduRecord> IscsiTestTarget::Received(std::uint8_t opcode) const {
  std::vector<PduRecord> out;
  // Works on a snapshot, so the mutex is free again while filtering; PDUs recorded meanwhile are
  // not in the result.
  for (auto& r : Records()) {
    if (!r.sent && (opcode == iscsi_op::kAny || r.opcode == opcode)) out.push_back(r);
  }
  return out;
}
std::vector<PduRecord> IscsiTestTarget::Sent(std::uint8_t opcode) const {
  std::vector<PduRecord> out;
  for (auto& r : Records()) {
    if (r.sent && (opcode == iscsi_op::kAny || r.opcode == opcode)) out.push_back(r);
  }
  return out;
}
std::vector<std::string> IscsiTestTarget::Violations() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return violations_;
}
void IscsiTestTarget::ClearRecords() {
  std::lock_guard<std::mutex> lock(mutex_);
  // The per-connection PDU counts are not reset, so a rule's nth still counts from the start of
  // the connection.
  records_.clear();
  violations_.clear();
}
bool IscsiTestTarget::WaitUntil(const std::function<bool()>& predicate, int timeoutMs) const {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  // The predicate runs on the caller's thread without the mutex, so it may call Records or
  // Violations. It is tried before the clock is looked at, so even a time-out of 0 tries it once.
  while (!predicate()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// ---- one connection's I/O ----

IscsiTargetConfig IscsiTestTarget::Connection::Config() const {
  std::lock_guard<std::mutex> lock(target.mutex_);
  return target.config_;
}

void IscsiTestTarget::Connection::Violation(const std::string& what) { target.Violation(index, what); }

namespace {
// Waits for the socket or the stop signal; false on stop, time-out or error.
bool WaitSocket(int fd, int wake, short events, int timeoutMs) {
  for (;;) {
    pollfd p[2] = {{fd, events, 0}, {wake, POLLIN, 0}};
    int n = poll(p, 2, timeoutMs);
    if (n < 0 && errno == EINTR) continue;
    // The stop signal wins even when the socket is ready too. An error or hang-up on the socket
    // counts as ready, and the recv or send that follows reports it.
    if (n <= 0 || p[1].revents != 0) return false;
    return true;
  }
}
}  // namespace

bool IscsiTestTarget::Connection::ReadPdu(TargetPdu& pdu) {
  const IscsiTargetConfig config = Config();
  const int idle = config.idleLimitMs;
  // With a ping limit the wait is cut into short looks, so a connection
  // that stays silent on a ping is dropped in time.
  auto waitReadable = [&]() {
    // With an idle limit of 12 ms and a ping limit set, the looks last 5, 5 and 2 ms. The limit
    // starts afresh for each recv, so it bounds a pause in the stream and not the whole PDU.
    for (int waited = 0;;) {
      int slice = config.pingAnswerLimitMs > 0 ? std::min(idle - waited, 5) : idle - waited;
      if (WaitSocket(fd, target.wake_[0], POLLIN, std::max(slice, 0))) return true;
      waited += std::max(slice, 1);
      if (target.stopping_ || waited >= idle) return false;
      if (DropForUnansweredPing()) return false;
    }
  };
  auto readExactly = [&](std::uint8_t* p, std::size_t n) {
    // TCP may deliver a PDU in any number of pieces. An end of stream yields false, whether it
    // comes between PDUs or inside one.
    while (n > 0) {
      if (!waitReadable()) return false;
      ssize_t got = recv(fd, p, n, 0);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      p += got;
      n -= std::size_t(got);
    }
    return true;
  };
  if (!readExactly(pdu.header.data(), pdu.header.size())) return false;
  // Counted in four-byte words: a 2 in byte 4 means 8 more header bytes before the data.
  std::size_t ahs = std::size_t(pdu.header[4]) * 4;
  std::uint32_t length = pdu.DataSegmentLength();
  // Nothing the initiator sends may be near 16 MiB: such a length means the
  // stream is out of step, and reading it would only wait for the idle limit.
  std::uint32_t limit = fullFeature ? targetMaxRecv : 8192;
  if (length > limit) {
    // Noted but not fatal: the data is still read, so the stream stays in step and the test sees
    // what follows.
    Violation("data segment of " + std::to_string(length) + " bytes over the limit of " + std::to_string(limit));
  }
  if (length > (1u << 24) - 1 || (ahs > 0 && pdu.Opcode() != iscsi_op::kScsiCommand)) {
    Violation("unreadable PDU header");
    return false;
  }
  // The additional header is read and thrown away, because the data segment begins right after it.
  std::vector<std::uint8_t> skipped(ahs);
  if (ahs > 0 && !readExactly(skipped.data(), ahs)) return false;
  std::size_t padded = length + (4 - length % 4) % 4;
  pdu.data.resize(padded);
  if (padded > 0 && !readExactly(pdu.data.data(), padded)) return false;
  // A length of 5 is read as 8 bytes; the last three are checked here and then cut off, so
  // handlers and records see the payload alone.
  for (std::size_t i = length; i < padded; ++i) {
    if (pdu.data[i] != 0) Violation("padding bytes that are not zero");
  }
  pdu.data.resize(length);
  return true;
}

namespace {
bool CarriesStatus(const TargetPdu& pdu) {
  // These PDUs use up a StatSN, and numbering and acknowledgement checks both rely on this choice.
  // A Data-In counts when its S bit (0x01) says that it brings the status along.
  return pdu.Opcode() == iscsi_op::kScsiResponse || pdu.Opcode() == iscsi_op::kLoginResponse ||
         (pdu.Opcode() == iscsi_op::kDataIn && (pdu.Flags() & 0x01) != 0);
}
}  // namespace

std::uint64_t IscsiTestTarget::Connection::NowMs() const {
  auto clock = Config().clockMs;
  // A clock from the configuration lets a test move time by hand; it is called on a copy, without
  // the mutex. The fallback is steady, so a change of the wall clock cannot expire a ping.
  if (clock) return clock();
  return std::uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now().time_since_epoch())
                           .count());
}

bool IscsiTestTarget::Connection::SendRecorded(const TargetPdu& pdu) {
  // Recorded before writing, so a test that sees the initiator react will also find the PDU in the
  // records.
  target.Record(true, index, pdu);
  if (CarriesStatus(pdu) || pdu.Opcode() == iscsi_op::kAsyncMessage || pdu.Opcode() == iscsi_op::kReject) {
    std::uint32_t end = pdu.Get32(iscsi_field::kStatSN) + 1;
    // The signed difference keeps the order across the wrap: after 0xffffffff the end is 0, and 0
    // - 0xffffffff is 1, still ahead.
    if (std::int32_t(end - statSNWritten) > 0) statSNWritten = end;
    // Messages and rejects leave this mark alone, since the initiator may send its next request
    // before it has read them.
    if (CarriesStatus(pdu)) exchangeStatusEnd = end;
  }
  std::uint32_t tag = pdu.Get32(iscsi_field::kTargetTransferTag);
  if (pdu.Opcode() == iscsi_op::kNopIn && tag != 0xffffffff) {
    // The ping is stored with its time, LUN and data before it is written, so that
    // TakeNopOutAnswer has something to compare the answer with.
    Ping ping{NowMs(), {}, pdu.data};
    std::copy(pdu.header.begin() + 8, pdu.header.begin() + 16, ping.lun.begin());
    pings[tag] = std::move(ping);
  }
  return WriteRaw(pdu.Serialize());
}

void IscsiTestTarget::Connection::NumberAddedMessages(PduEvent& event, TargetPdu* main) {
  // Say the main PDU holds StatSN 10 and a rule puts two messages before it: they take 10 and 11,
  // the main PDU moves to 12 and the next free number is 13. A message after it then takes 13, and
  // a ping behind that carries 14 without using it up.
  bool mainNumbered = main != nullptr && CarriesStatus(*main);
  // Messages that go out first take the numbers from the main PDU's on,
  // and the main PDU the one after them.
  std::uint32_t next = mainNumbered ? main->Get32(iscsi_field::kStatSN) : statSN;
  for (auto& p : event.before) {
    if (p.Opcode() == iscsi_op::kAsyncMessage) p.Set32(iscsi_field::kStatSN, next++);
  }
  if (mainNumbered) {
    main->Set32(iscsi_field::kStatSN, next);
    statSN = next + 1;
  } else {
    statSN = next;
  }
  // After it: a message takes the next number, a NOP-In of the target's
  // own carries it unused.
  for (auto& p : event.after) {
    if (p.Opcode() == iscsi_op::kAsyncMessage) {
      p.Set32(iscsi_field::kStatSN, statSN++);
    } else if (p.Opcode() == iscsi_op::kNopIn && p.Get32(iscsi_field::kInitiatorTaskTag) == 0xffffffff) {
      p.Set32(iscsi_field::kStatSN, statSN);
    }
  }
}

bool IscsiTestTarget::Connection::DropForUnansweredPing() {
  int limit = Config().pingAnswerLimitMs;
  // A limit of 0 turns the check off. True is returned just when this call closed the connection.
  if (limit <= 0 || pings.empty() || broken) return false;
  std::uint64_t now = NowMs();
  for (const auto& [tag, ping] : pings) {
    // With a limit of 200, a ping sent at 1000 is still in time at 1199 and overdue at 1200.
    if (now - ping.sentMs < std::uint64_t(limit)) continue;
    Violation("ping " + std::to_string(tag) + " unanswered for " + std::to_string(now - ping.sentMs) + " ms");
    Finish(PduEvent::Action::Close);
    return true;
  }
  return false;
}

void IscsiTestTarget::Connection::TakeNopOutAnswer(const TargetPdu& answer) {
  if ((answer.header[0] & 0x40) == 0) Violation("a NOP-Out answer without the immediate bit");
  if ((answer.Flags() & 0x80) == 0) Violation("a NOP-Out without F");
  std::uint32_t cmdSN = answer.Get32(24);
  // An immediate command carries the current CmdSN without using it up, so the expected number is
  // compared but not advanced.
  if (cmdSN != expCmdSN) {
    Violation("a NOP-Out with CmdSN " + std::to_string(cmdSN) + " where " + std::to_string(expCmdSN) + " was due");
  }
  std::uint32_t tag = answer.Get32(iscsi_field::kTargetTransferTag);
  auto it = pings.find(tag);
  if (it == pings.end()) {
    Violation("a NOP-Out answering no ping (Target Transfer Tag " + std::to_string(tag) + ")");
    return;
  }
  if (!std::equal(it->second.lun.begin(), it->second.lun.end(), answer.header.begin() + 8)) {
    Violation("a NOP-Out with another LUN than its ping");
  }
  std::vector<std::uint8_t> echo = it->second.data;
  // A ping may hold more data than the target accepts back; the answer is then expected to be cut
  // to that limit.
  if (echo.size() > targetMaxRecv) echo.resize(targetMaxRecv);
  if (answer.data != echo) Violation("a NOP-Out that does not echo its ping's data");
  // Once answered the ping is forgotten, so a second answer with its tag is reported as answering
  // none.
  pings.erase(it);
}

PduEvent IscsiTestTarget::Connection::MakeEvent(TargetPdu& pdu, bool sent) {
  // Counts start at 1 and are kept per direction and opcode on this connection; the total beside
  // them serves rules for any opcode.
  unsigned nth = ++opcodeCounts[{sent, pdu.Opcode()}];
  ++totalCounts[sent];
  bool carriesStatus = sent && CarriesStatus(pdu);
  // A PDU with status already has its number; for others the event shows the next free one, for a
  // rule that builds a PDU of its own.
  std::uint32_t expected = carriesStatus ? pdu.Get32(iscsi_field::kStatSN) : statSN;
  return PduEvent{pdu, sent, index, nth, expected, expCmdSN, maxCmdSN, PduEvent::Action::Send, 24, 0, {}, {}};
}

void IscsiTestTarget::Connection::ApplyEvent(PduEvent& event) {
  std::vector<PduRule> rules;
  {
    std::lock_guard<std::mutex> lock(target.mutex_);
    // Copied so the rules run without the mutex: a rule's function may call the target's locking
    // methods, and a rule it adds takes effect from the next PDU.
    rules = target.rules_;
  }
  unsigned total = totalCounts[event.sent];
  for (auto& rule : rules) {
    if (rule.sent != event.sent) continue;
    if (rule.connection >= 0 && rule.connection != index) continue;
    bool any = rule.opcode == iscsi_op::kAny;
    if (!any && rule.opcode != event.pdu.Opcode()) continue;
    // For a rule on any opcode, nth 3 means the third PDU in that direction, whatever came before
    // it.
    unsigned count = any ? total : event.nth;
    if (rule.nth != 0 && rule.nth != count) continue;
    if (rule.apply) rule.apply(event);
    // Rules run in the order they were added and their changes add up, until one picks an action
    // other than Send; those after it are not run.
    if (event.action != PduEvent::Action::Send) break;
  }
}

bool IscsiTestTarget::Connection::WriteRaw(const std::vector<std::uint8_t>& bytes) {
  int idle = Config().idleLimitMs;
  std::size_t at = 0;
  while (at < bytes.size()) {
    if (!WaitSocket(fd, target.wake_[0], POLLOUT, idle)) return false;
    // May take just part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a closed peer
    // into an error instead of a signal that would end the test process.
    ssize_t put = send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    at += std::size_t(put);
  }
  return true;
}

void IscsiTestTarget::Connection::Finish(PduEvent::Action action) {
  if (action == PduEvent::Action::Reset || action == PduEvent::Action::ResetMidPdu) {
    // Lingering for zero seconds makes the close send a reset instead of a FIN. The descriptor
    // becomes -1 at once, so neither RunConnection nor Stop touches a number that may belong to
    // another socket by then.
    linger l{1, 0};
    (void)setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    (void)close(fd);
    fd = -1;
  } else if (action == PduEvent::Action::Close) {
    (void)shutdown(fd, SHUT_WR);
  }
  broken = true;
}

// Takes the PDU by value, so what the rules alter stays out of the caller's copy; wentOut hands
// back the numbered result. False means the connection is over.
bool IscsiTestTarget::Connection::Emit(TargetPdu pdu, TargetPdu* wentOut) {
  if (broken) return false;
  // Reports success, so the handler carries on as if it had answered; wentOut is left untouched.
  if (silent) return true;
  PduEvent event = MakeEvent(pdu, true);
  ApplyEvent(event);
  // A PDU that will not go out as usual is left out of the numbering, so added messages start from
  // the next free number.
  NumberAddedMessages(event, event.action == PduEvent::Action::Send ? &pdu : nullptr);
  if (wentOut != nullptr) *wentOut = pdu;
  if (event.delayMs > 0) {
    pollfd p{target.wake_[0], POLLIN, 0};
    // Waits on the stop pipe instead of sleeping, so a long delay does not hold up Stop.
    if (poll(&p, 1, event.delayMs) != 0) {
      broken = true;  // stopping
      return false;
    }
  }
  auto sendWhole = [&](const TargetPdu& p) {
    if (!SendRecorded(p)) {
      broken = true;
      return false;
    }
    return true;
  };
  // These go out whatever the action is, so a rule can send a message and then close or drop.
  for (auto& p : event.before) {
    if (!sendWhole(p)) return false;
  }
  switch (event.action) {
    case PduEvent::Action::Send:
      if (!sendWhole(pdu)) return false;
      break;
    case PduEvent::Action::Drop:
      break;
    case PduEvent::Action::Silence:
      silent = true;
      return true;
    case PduEvent::Action::Close:
    case PduEvent::Action::Reset:
      Finish(event.action);
      return false;
    case PduEvent::Action::ResetMidPdu: {
      std::vector<std::uint8_t> bytes = pdu.Serialize();
      bytes.resize(std::min(bytes.size(), event.cutAt));
      // The record shows the whole PDU although the peer gets at most cutAt bytes of it.
      target.Record(true, index, pdu);
      (void)WriteRaw(bytes);
      Finish(event.action);
      return false;
    }
  }
  for (auto& p : event.after) {
    if (!sendWhole(p)) return false;
  }
  return true;
}

// False means the connection is over; true with handle unset means that the PDU was read but must
// not be answered.
bool IscsiTestTarget::Connection::Next(TargetPdu& pdu, bool& handle) {
  handle = true;
  if (broken) return false;
  if (!ReadPdu(pdu)) {
    broken = true;
    return false;
  }
  // Recorded ahead of the silence check, so tests can see what arrived on a silent connection.
  // Such PDUs are neither counted nor shown to the rules.
  target.Record(false, index, pdu);
  if (silent) {
    handle = false;
    return true;
  }
  // An answer that comes too late does not save the connection.
  if (DropForUnansweredPing()) return false;
  PduEvent event = MakeEvent(pdu, false);
  ApplyEvent(event);
  NumberAddedMessages(event, nullptr);
  for (auto& p : event.before) {
    if (!SendRecorded(p)) {
      broken = true;
      return false;
    }
  }
  switch (event.action) {
    case PduEvent::Action::Send:
      break;
    case PduEvent::Action::Drop:
      handle = false;
      break;
    case PduEvent::Action::Silence:
      silent = true;
      handle = false;
      break;
    case PduEvent::Action::Close:
    case PduEvent::Action::Reset:
    case PduEvent::Action::ResetMidPdu:
      // There is no outgoing PDU to cut on this path, so ResetMidPdu acts as a plain reset.
      Finish(event.action);
      return false;
  }
  // What a rule puts after a received PDU goes out before the answer to it.
  for (auto& p : event.after) {
    if (!SendRecorded(p)) {
      broken = true;
      return false;
    }
  }
  return true;
}

// An initiator acknowledges only status it can have read, never takes an
// acknowledgement back, and has read the status that ended its previous
// request before it makes a new one. Between those bounds it may lag: a
// message or a ping may still be on its way to it.
void IscsiTestTarget::Connection::CheckExpStatSN(const TargetPdu& pdu) {
  std::uint32_t exp = pdu.Get32(28);
  // Compares as serial numbers: 0xffffffff comes before 0, because their difference read as signed
  // is -1.
  auto before = [](std::uint32_t a, std::uint32_t b) { return std::int32_t(a - b) < 0; };
  bool request = pdu.Opcode() == iscsi_op::kScsiCommand || pdu.Opcode() == iscsi_op::kLoginRequest;
  // Say the last request's status ended at 11 and a message then took 11, so 12 is written up to:
  // a new command may carry 11 or 12, while 13 acknowledges too much and 10 too little.
  if (before(statSNWritten, exp)) {
    Violation("ExpStatSN " + std::to_string(exp) + " acknowledges status up to " + std::to_string(statSNWritten) +
              " not sent");
  } else if (request && before(exp, exchangeStatusEnd)) {
    Violation("ExpStatSN " + std::to_string(exp) + " where " + std::to_string(exchangeStatusEnd) + " was due");
  } else if (before(exp, lastExpStatSN)) {
    Violation("ExpStatSN " + std::to_string(exp) + " went back from " + std::to_string(lastExpStatSN));
  }
  lastExpStatSN = exp;
}

}  // namespace hosted::testing
