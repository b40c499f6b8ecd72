/*
 * Runs a private tgtd daemon through its whole life by forking it, driving it with tgtadm child
 * processes and polling until it answers. Construction goes through Start, which reserves a
 * control port, makes the files and picks a portal port, then Launch, then Configure; a failure at
 * any step is undone by Stop before the next attempt. Restart reuses only Launch and Configure, so
 * the ports and the backing file outlive the daemon. Queued restarts run on one extra thread,
 * which shares pid_ under pidLock_ and the queue under restartLock_. Stop joins that thread before
 * it takes the daemon and the files away.
 */
#include "testing/Tgtd.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace hosted::testing {
namespace {

constexpr const char* kTgtd = "/usr/sbin/tgtd";
constexpr const char* kTgtadm = "/usr/sbin/tgtadm";
constexpr const char* kSocketDirectory = "/run/tgtd";
constexpr const char* kTemporaryDirectory = "/tmp";
constexpr auto kPatience = std::chrono::seconds(10);
constexpr int kControlPorts = 32767;

// Counts calls of Start in this process, so that two daemons of one test begin their search for a
// control port at different places.
std::atomic<int> instances{0};

// Waits for a child by pid, bounded; true when it has been reaped.
bool Reap(pid_t pid, std::chrono::milliseconds patience, int* status = nullptr) {
  // waitpid is tried before the clock is looked at, so a patience of 0 still checks the child
  // once.
  auto until = std::chrono::steady_clock::now() + patience;
  for (;;) {
    int s = 0;
    pid_t got = waitpid(pid, &s, WNOHANG);
    // ECHILD means there is no such child left to wait for, which counts as reaped; the status
    // handed back is then 0.
    if (got == pid || (got < 0 && errno == ECHILD)) {
      if (status != nullptr) *status = s;
      return true;
    }
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// The pointers lead into the strings of `arguments`, which must stay alive and unchanged until
// execv has used them. The closing null is what execv takes as the end of the list.
std::vector<char*> Argv(std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  for (auto& a : arguments) argv.push_back(a.data());
  argv.push_back(nullptr);
  return argv;
}

// Runs a program to its end (killed after the patience), output collected.
int RunProgram(std::vector<std::string> arguments, std::string* output) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return -1;
  std::vector<char*> argv = Argv(arguments);
  pid_t pid = fork();
  if (pid < 0) {
    (void)close(out[0]);
    (void)close(out[1]);
    return -1;
  }
  if (pid == 0) {
    (void)dup2(out[1], 1);
    (void)dup2(out[1], 2);
    // Both pipe ends are close-on-exec, but the copies made by dup2 are not, so the program keeps
    // just its standard output and error on the pipe.
    execv(argv[0], argv.data());
    // _exit rather than exit: the child must not run the parent's exit handlers or flush its
    // copied stdio buffers.
    _exit(127);
  }
  (void)close(out[1]);
  std::string text;
  auto until = std::chrono::steady_clock::now() + kPatience;
  // Reading ends at end of file, which comes only when no write end is open any more; that is why
  // the parent has closed its own. The time left is worked out anew on each pass, so steady output
  // cannot stretch the total patience.
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{out[0], POLLIN, 0};
    if (poll(&p, 1, int(left.count())) <= 0) break;
    char buffer[4096];
    ssize_t got = read(out[0], buffer, sizeof buffer);
    if (got <= 0) break;
    text.append(buffer, std::size_t(got));
  }
  (void)close(out[0]);
  int status = 0;
  if (!Reap(pid, std::chrono::milliseconds(2000), &status)) {
    (void)kill(pid, SIGKILL);
    (void)Reap(pid, std::chrono::milliseconds(2000), &status);
    // Overwrites the status of the killed child, so a run that took too long comes back as -1
    // whatever the second Reap found.
    status = -1;
  }
  if (output != nullptr) *output = text;
  if (status < 0 || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// Runs `work` with the network namespace at `netns` (none: the caller's
// own). A socket belongs to the namespace of the thread that made it, so
// the work runs on a thread of its own that enters the namespace and ends
// there; the rest of the process never changes namespace. False when the
// namespace cannot be entered.
template <typename Work>
bool InNamespace(const std::string& netns, Work work) {
  if (netns.empty()) {
    work();
    return true;
  }
  bool entered = false;
  // Capturing by reference works because the join below comes before the return; it also makes
  // `entered` and whatever `work` wrote visible to the caller.
  std::thread thread([&] {
    int fd = open(netns.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    entered = setns(fd, CLONE_NEWNET) == 0;
    (void)close(fd);
    if (entered) work();
  });
  thread.join();
  return entered;
}

// Binds to port 0, so the kernel picks a port, and reads the choice back. Returns 0 on failure.
// The port is free again once the socket closes, so it is a candidate and not a reservation.
std::uint16_t FreePort(const in_addr& address) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr = address;
  socklen_t length = sizeof sa;
  std::uint16_t port = 0;
  if (bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
      getsockname(s, reinterpret_cast<sockaddr*>(&sa), &length) == 0) {
    port = ntohs(sa.sin_port);
  }
  (void)close(s);
  return port;
}

bool Accepting(const in_addr& address, std::uint16_t port) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr = address;
  bool ok = connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  (void)close(s);
  return ok;
}

// Control port 5 gives "/run/tgtd/socket.5"; its lock file is the same path with ".lock" added.
std::string SocketPath(int control) { return std::string(kSocketDirectory) + "/socket." + std::to_string(control); }

}  // namespace

bool Tgtd::Installed() { return access(kTgtd, X_OK) == 0 && access(kTgtadm, X_OK) == 0; }

Tgtd::Tgtd(TgtdOptions options) : options_(std::move(options)) {
  // The free port is only known free until tgtd binds it; another test may
  // take it first, so a start that fails is tried afresh a few times.
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (Start()) return;
    // Stop clears the control port, the files and any daemon, so the next Start begins afresh. It
    // leaves error_ alone, so after the last attempt Error() still tells why that one failed.
    Stop();
    if (!Installed()) return;
  }
}

Tgtd::~Tgtd() { Stop(); }

bool Tgtd::Fail(const std::string& why) {
  error_ = why;
  // The log has to be read now, because Stop removes the directory it lies in.
  std::string tail = LogTail();
  if (!tail.empty()) error_ += "\ntgtd said:\n" + tail;
  return false;
}

std::string Tgtd::LogTail() const {
  if (logFile_.empty()) return "";
  std::ifstream in(logFile_);
  std::stringstream text;
  text << in.rdbuf();
  std::string all = text.str();
  return all.size() > 2000 ? all.substr(all.size() - 2000) : all;
}

// A test killed before its destructor ran leaves its directory (named
// after its pid and control port) and the control socket files behind; its
// tgtd died with it. Only what belonged to a process that is gone is taken.
void SweepLeftovers() {
  std::error_code error;
  // Paths are gathered first and removed after the walk, so the directory is not changed by this
  // function's own removals while it is being iterated.
  std::vector<std::filesystem::path> stale;
  for (auto it = std::filesystem::directory_iterator(kTemporaryDirectory, error);
       !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
    std::string name = it->path().filename().string();
    int pid = 0;
    int control = 0;
    // "tgtd-test-4242-17-Ab3xYz" gives pid 4242 and control port 17. Start builds names in this
    // form, so the two patterns must change together.
    if (std::sscanf(name.c_str(), "tgtd-test-%d-%d-", &pid, &control) != 2 || pid <= 0 || control <= 0) continue;
    // Signal 0 only asks whether the process exists. Any error but ESRCH, such as EPERM for
    // another user's process, still means it is there, so its files stay.
    if (kill(pid, 0) == 0 || errno != ESRCH) continue;
    (void)unlink(SocketPath(control).c_str());
    (void)unlink((SocketPath(control) + ".lock").c_str());
    stale.push_back(it->path());
  }
  for (const auto& path : stale) std::filesystem::remove_all(path, error);
}

bool Tgtd::Start() {
  if (!Installed()) return Fail("tgtd is not installed (tools/install-deps.sh installs it)");
  SweepLeftovers();
  {
    std::lock_guard<std::mutex> hold(restartLock_);
    // Stop set this after a failed attempt; left true, it would make a later restart thread return
    // at once.
    stopping_ = false;
  }
  (void)mkdir(kSocketDirectory, 0755);
  // A control port (1 to 32767 for tgtd) no other daemon holds: creating
  // its lock file exclusively reserves it against tests running beside this
  // one; tgtd takes the existing file as its own.
  int start = int((std::uint32_t(getpid()) * 131u + std::uint32_t(instances++) * 7919u) % kControlPorts);
  for (int attempt = 0; attempt < kControlPorts && control_ == 0; ++attempt) {
    // Walks the whole range once and wraps: with start 32766 the first try is 32767 and the second
    // is 1. The result is never 0, which control_ uses for "none reserved".
    int n = 1 + (start + attempt) % kControlPorts;
    if (access(SocketPath(n).c_str(), F_OK) == 0) continue;
    int fd = open((SocketPath(n) + ".lock").c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
    if (fd < 0) continue;
    (void)close(fd);
    control_ = n;
  }
  if (control_ == 0) return Fail("no free control port");
  std::string pattern = std::string(kTemporaryDirectory) + "/tgtd-test-" + std::to_string(getpid()) + "-" +
                        std::to_string(control_) + "-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) return Fail("no temporary directory");
  // Stored only after mkdtemp has filled in the real name, since Stop deletes whatever directory_
  // names.
  directory_ = pattern;
  backingFile_ = directory_ + "/disk.img";
  logFile_ = directory_ + "/tgtd.log";
  {
    int fd = open(backingFile_.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    // Sets the size without writing data, so the disk reads as zeros and takes up little space
    // until it is written.
    if (fd < 0 || ftruncate(fd, off_t(options_.diskBytes)) != 0) {
      if (fd >= 0) (void)close(fd);
      return Fail("cannot make the backing file");
    }
    (void)close(fd);
  }
  in_addr address{};
  if (inet_pton(AF_INET, options_.address.c_str(), &address) != 1) {
    return Fail("the portal address " + options_.address + " is not an IPv4 address");
  }
  const std::string netns = NetnsPath();
  port_ = options_.port;
  // Ports are counted per network namespace, so the search must run in the one the daemon will
  // listen in. A port fixed in the options skips it.
  if (port_ == 0 && !InNamespace(netns, [&] { port_ = FreePort(address); })) {
    return Fail("cannot enter the network namespace " + netns);
  }
  if (port_ == 0) return Fail("no free port on " + options_.address);
  return Launch() && Configure();
}

bool Tgtd::Launch() {
  const std::string netns = NetnsPath();
  // With -f the daemon stays in the forked process, so the pid from fork is the one to wait for
  // and kill.
  std::vector<std::string> arguments = {kTgtd, "-f", "-C", std::to_string(control_), "--iscsi",
                                        "portal=" + options_.address + ":" + std::to_string(port_)};
  std::vector<char*> argv = Argv(arguments);
  // Opened before the fork: the child only enters it.
  int namespaceFd = -1;
  if (!netns.empty()) {
    namespaceFd = open(netns.c_str(), O_RDONLY | O_CLOEXEC);
    if (namespaceFd < 0) return Fail("cannot open the network namespace " + netns);
  }
  // A restarted daemon's words follow the first one's.
  int log = open(logFile_.c_str(), O_CREAT | O_WRONLY | O_APPEND | O_CLOEXEC, 0600);
  if (log < 0) {
    if (namespaceFd >= 0) (void)close(namespaceFd);
    return Fail("cannot open the log");
  }
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) {
    (void)close(log);
    if (namespaceFd >= 0) (void)close(namespaceFd);
    return Fail("fork failed");
  }
  if (pid == 0) {
    // The daemon goes with the test: a test killed by its time-out leaves
    // no tgtd behind.
    (void)prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The death signal is not sent for a parent that died before prctl ran; a changed parent pid
    // reveals that case.
    if (getppid() != parent) _exit(1);
    if (namespaceFd >= 0 && setns(namespaceFd, CLONE_NEWNET) != 0) _exit(126);
    (void)dup2(log, 1);
    (void)dup2(log, 2);
    int null = open("/dev/null", O_RDONLY);
    if (null >= 0) (void)dup2(null, 0);
    execv(argv[0], argv.data());
    _exit(127);
  }
  (void)close(log);
  if (namespaceFd >= 0) (void)close(namespaceFd);
  {
    std::lock_guard<std::mutex> hold(pidLock_);
    pid_ = pid;
  }

  // Up when tgtadm reaches it.
  auto until = std::chrono::steady_clock::now() + kPatience;
  for (;;) {
    if (Reap(pid, std::chrono::milliseconds(0))) {
      std::lock_guard<std::mutex> hold(pidLock_);
      // The pid has been reaped and may be reused by the system, so Stop must not find it here and
      // signal a stranger.
      pid_ = -1;
      return Fail("tgtd exited at start");
    }
    if (Tgtadm({"--mode", "system", "--op", "show"})) break;
    if (std::chrono::steady_clock::now() > until) return Fail("tgtd's control port never answered");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

bool Tgtd::Configure() {
  in_addr address{};
  (void)inet_pton(AF_INET, options_.address.c_str(), &address);
  const std::string netns = NetnsPath();
  std::string output;
  // The target must exist before the disk, the access rule, the parameters and the accounts can
  // refer to it. Target id 1 is fixed, and Stop deletes that same id.
  if (!Tgtadm({"--mode", "target", "--op", "new", "--tid", "1", "--targetname", options_.targetName}, &output)) {
    return Fail("target not created: " + output);
  }
  if (!Tgtadm({"--mode", "logicalunit", "--op", "new", "--tid", "1", "--lun", std::to_string(options_.lun),
               "--backing-store", backingFile_},
              &output)) {
    return Fail("disk not added: " + output);
  }
  if (!Tgtadm({"--mode", "target", "--op", "bind", "--tid", "1", "--initiator-address", "ALL"}, &output)) {
    return Fail("access not granted: " + output);
  }
  for (const auto& [name, value] : options_.parameters) {
    if (!Tgtadm({"--mode", "target", "--op", "update", "--tid", "1", "--name", name, "--value", value}, &output)) {
      return Fail("parameter " + name + " not set: " + output);
    }
  }
  // An account is first created, then bound to the target; --outgoing makes it the one the target
  // proves itself with.
  auto account = [&](const TgtdAccount& a, bool outgoing) {
    if (!Tgtadm({"--mode", "account", "--op", "new", "--user", a.user, "--password", a.secret}, &output)) {
      return Fail("account not created: " + output);
    }
    std::vector<std::string> bind = {"--mode", "account", "--op", "bind", "--tid", "1", "--user", a.user};
    if (outgoing) bind.push_back("--outgoing");
    if (!Tgtadm(bind, &output)) return Fail("account not bound: " + output);
    return true;
  };
  if (options_.incoming && !account(*options_.incoming, false)) return false;
  if (options_.outgoing && !account(*options_.outgoing, true)) return false;

  auto until = std::chrono::steady_clock::now() + kPatience;
  for (;;) {
    // Stays false when the namespace cannot be entered, so that case ends in the time-out below.
    bool accepting = false;
    (void)InNamespace(netns, [&] { accepting = Accepting(address, port_); });
    if (accepting) break;
    if (std::chrono::steady_clock::now() > until) return Fail("the portal does not accept connections");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ok_ = true;
  return true;
}

std::string Tgtd::NetnsPath() const {
  // "lab" becomes "/run/netns/lab"; anything with a slash is taken as a path already. Empty stays
  // empty, which Launch and InNamespace read as the caller's own namespace.
  if (options_.netns.empty() || options_.netns.find('/') != std::string::npos) return options_.netns;
  return "/run/netns/" + options_.netns;
}

bool Tgtd::Tgtadm(const std::vector<std::string>& arguments, std::string* output) const {
  // The arguments go straight to execv with no shell between, so values need no quoting.
  std::vector<std::string> all = {kTgtadm, "-C", std::to_string(control_), "--lld", "iscsi"};
  all.insert(all.end(), arguments.begin(), arguments.end());
  return RunProgram(all, output) == 0;
}

std::vector<std::uint8_t> Tgtd::ReadBacking(std::uint64_t offset, std::size_t n) const {
  std::vector<std::uint8_t> bytes(n);
  int fd = open(backingFile_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  ssize_t got = pread(fd, bytes.data(), n, off_t(offset));
  (void)close(fd);
  // A read across the end comes back short: on a 16777216-byte disk, 512 bytes from offset
  // 16777210 yield 6. A failed read yields none.
  bytes.resize(got < 0 ? 0 : std::size_t(got));
  return bytes;
}

bool Tgtd::WriteBacking(std::uint64_t offset, const std::vector<std::uint8_t>& bytes) const {
  int fd = open(backingFile_.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ssize_t put = pwrite(fd, bytes.data(), bytes.size(), off_t(offset));
  (void)close(fd);
  // A partial write counts as failure. A write past the end would make the file longer, so callers
  // keep within DiskBytes().
  return put == ssize_t(bytes.size());
}

bool Tgtd::Restart(std::chrono::milliseconds down) {
  pid_t pid;
  {
    std::lock_guard<std::mutex> hold(pidLock_);
    pid = pid_;
    // Taken and cleared in one step under the lock, so the old pid is no longer on record once it
    // is killed.
    pid_ = -1;
  }
  if (pid <= 0 || control_ == 0) return Fail("there is no daemon to restart");
  (void)kill(pid, SIGKILL);
  (void)Reap(pid, std::chrono::milliseconds(3000));
  // The killed daemon leaves its control socket, which the next one could
  // not bind; the lock file stays, so the control port stays this
  // harness's own.
  (void)unlink(SocketPath(control_).c_str());
  std::this_thread::sleep_for(down);
  // port_ is unchanged, so initiators find the portal where it was. Configure repeats the whole
  // setup on the new daemon.
  return Launch() && Configure();
}

void Tgtd::RestartWhen(std::function<bool()> when, std::chrono::milliseconds down) {
  std::lock_guard<std::mutex> hold(restartLock_);
  restarts_.push_back({std::move(when), down});
  // One thread serves all queued restarts and is started with the first; restartLock_ keeps two
  // callers from both starting it.
  if (!restarter_.joinable()) restarter_ = std::thread([this] { RunRestarts(); });
  restartWake_.notify_all();
}

// The daemons this thread starts go with it (they are killed when the
// thread that forked them ends), so it lives until Stop.
void Tgtd::RunRestarts() {
  std::unique_lock<std::mutex> hold(restartLock_);
  for (;;) {
    if (stopping_) return;
    if (restarts_.empty()) {
      restartWake_.wait(hold);
      continue;
    }
    // Only the front entry is asked, so a later one waits even if its condition already holds.
    // `when` runs with restartLock_ held and must not call Restarts, RestartErrors,
    // RestartsPending, RestartWhen or Stop, which take the same lock.
    if (!restarts_.front().when()) {
      restartWake_.wait_for(hold, std::chrono::milliseconds(10));
      continue;
    }
    const std::chrono::milliseconds down = restarts_.front().down;
    restarts_.erase(restarts_.begin());
    // Restart sleeps and polls for seconds, so the lock is released to keep the query methods and
    // Stop's notice from waiting on it. The entry is already off the queue: meanwhile
    // RestartsPending does not count it, and Restarts does not yet either.
    hold.unlock();
    const bool back = Restart(down);
    hold.lock();
    if (back) {
      ++restartsDone_;
    } else {
      restartErrors_.push_back(error_);
    }
  }
}

int Tgtd::Restarts() const {
  std::lock_guard<std::mutex> hold(restartLock_);
  return restartsDone_;
}

std::vector<std::string> Tgtd::RestartErrors() const {
  std::lock_guard<std::mutex> hold(restartLock_);
  return restartErrors_;
}

bool Tgtd::RestartsPending() const {
  std::lock_guard<std::mutex> hold(restartLock_);
  return !restarts_.empty();
}

void Tgtd::Stop() {
  {
    std::lock_guard<std::mutex> hold(restartLock_);
    stopping_ = true;
    restartWake_.notify_all();
  }
  // Waits for a restart under way to finish; queued ones are dropped. A daemon forked by that
  // thread is killed as the thread ends, and the steps below then merely reap it and clean up.
  if (restarter_.joinable()) restarter_.join();
  ok_ = false;
  port_ = 0;
  if (pid_ > 0) {
    // tgtd ignores SIGTERM while it has targets: take them away first.
    (void)Tgtadm({"--mode", "target", "--op", "delete", "--force", "--tid", "1"});
    (void)Tgtadm({"--mode", "system", "--op", "delete"});
    if (!Reap(pid_, std::chrono::milliseconds(3000))) {
      (void)kill(pid_, SIGKILL);
      (void)Reap(pid_, std::chrono::milliseconds(3000));
    }
    pid_ = -1;
  }
  if (control_ != 0) {
    (void)unlink(SocketPath(control_).c_str());
    (void)unlink((SocketPath(control_) + ".lock").c_str());
    // Clearing control_, like pid_ and directory_, makes a second Stop do nothing and lets Start
    // reserve a port again.
    control_ = 0;
  }
  if (!directory_.empty()) {
    // The error_code form does not throw on a file system error, which matters because the
    // destructor calls Stop.
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
    directory_.clear();
  }
}

}  // namespace hosted::testing
