// Debian's tgtd as a test peer: each Tgtd starts its own daemon in the
// foreground with a control port of its own (-C N), an iSCSI portal on a
// free loopback port and one target with a file-backed disk in a temporary
// directory, and adds CHAP accounts through tgtadm. LUN 0 of a tgtd target
// is its controller; the disk is LUN 1 unless the options say otherwise.
//
// The daemon may also run inside a network namespace of the test's own (the
// server side of a private DHCP network), listening on an address there:
// only the daemon enters it, before it starts, and its control socket is a
// file, so tgtadm reaches it from the test's own namespace.
//
// The destructor (and Stop) deletes the target and the daemon through
// tgtadm, waits for the process by its pid (SIGKILL when it does not go, as
// tgtd ignores SIGTERM), removes its control socket files and the temporary
// directory. The daemon is also killed if the thread that started it dies,
// so a crashed test leaves nothing running.
#pragma once
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace hosted::testing {

struct TgtdAccount {
  std::string user;
  std::string secret;
};

struct TgtdOptions {
  std::string targetName = "iqn.2026-12.test.firmware:tgtd";
  std::uint64_t diskBytes = 16u << 20;
  // The initiator proves itself with this account (one-way CHAP).
  std::optional<TgtdAccount> incoming;
  // The target proves itself with this one (mutual CHAP).
  std::optional<TgtdAccount> outgoing;
  // Target parameters set through tgtadm before anyone logs in, such as
  // {"InitialR2T", "No"} (tgtd's own default is Yes).
  std::vector<std::pair<std::string, std::string>> parameters;
  // The network namespace the daemon runs in: a name as `ip netns list`
  // shows it, or the path of one ("/run/netns/NAME"). Empty: the test's own.
  std::string netns;
  // The portal's address, which must exist in that namespace, and its port
  // (0: a free one).
  std::string address = "127.0.0.1";
  std::uint16_t port = 0;
  // The LUN the disk is given (0 is the target's controller).
  std::uint64_t lun = 1;
};

class Tgtd {
 public:
  explicit Tgtd(TgtdOptions options = {});
  ~Tgtd();
  Tgtd(const Tgtd&) = delete;
  Tgtd& operator=(const Tgtd&) = delete;

  // Whether the tgtd and tgtadm programs are installed.
  static bool Installed();

  // True once the daemon is up, the target configured and the portal
  // accepting connections; Error() says why not.
  bool Ok() const { return ok_; }
  const std::string& Error() const { return error_; }

  const std::string& Address() const { return options_.address; }
  std::uint16_t Port() const { return port_; }
  const std::string& TargetName() const { return options_.targetName; }
  std::uint64_t Lun() const { return options_.lun; }
  const std::string& BackingFile() const { return backingFile_; }
  std::uint64_t DiskBytes() const { return options_.diskBytes; }
  int ControlPort() const { return control_; }
  pid_t Pid() const { return pid_; }

  // Bytes of the backing file, and writes into it (before an initiator
  // reads them).
  std::vector<std::uint8_t> ReadBacking(std::uint64_t offset, std::size_t n) const;
  bool WriteBacking(std::uint64_t offset, const std::vector<std::uint8_t>& bytes) const;

  // One tgtadm call with this daemon's control port; true on exit status 0.
  bool Tgtadm(const std::vector<std::string>& arguments, std::string* output = nullptr) const;

  // A target restart as an administrator makes one: the daemon is killed
  // by its pid (SIGKILL, no goodbye to its initiators), and after `down` a
  // new one starts with the same control port and portal and is given the
  // same target, LUN, parameters and accounts over the same backing file.
  // False (Error() says why) when it did not come back.
  bool Restart(std::chrono::milliseconds down = std::chrono::seconds(1));
  // The same on a thread of the harness's own, once `when` holds (asked
  // every 10 ms), so a test can restart the target under an initiator that
  // is busy on the test's own thread. Restarts queue in order; Stop ends
  // the waiting ones.
  void RestartWhen(std::function<bool()> when, std::chrono::milliseconds down = std::chrono::seconds(1));
  // How many of those have been done, the errors of those that failed, and
  // whether some are still waiting.
  int Restarts() const;
  std::vector<std::string> RestartErrors() const;
  bool RestartsPending() const;

  // Stops the daemon and removes everything it left. Idempotent.
  void Stop();

 private:
  struct PendingRestart {
    std::function<bool()> when;
    std::chrono::milliseconds down;
  };

  bool Start();
  // Starts the daemon on control_ and port_ and waits for its control port.
  bool Launch();
  // The target, its LUN, access, parameters and accounts; then waits for
  // the portal.
  bool Configure();
  void RunRestarts();
  bool Fail(const std::string& why);
  std::string LogTail() const;
  // The path of options_.netns; empty for the test's own namespace.
  std::string NetnsPath() const;

  TgtdOptions options_;
  bool ok_ = false;
  std::string error_;
  std::string directory_;
  std::string backingFile_;
  std::string logFile_;
  int control_ = 0;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
  std::mutex pidLock_;

  mutable std::mutex restartLock_;
  std::condition_variable restartWake_;
  std::vector<PendingRestart> restarts_;
  std::thread restarter_;
  bool stopping_ = false;
  int restartsDone_ = 0;
  std::vector<std::string> restartErrors_;
};

}  // namespace hosted::testing
