/*
 * Writes a file through a raw descriptor and, if it is not finished, closes it and unlinks it when
 * it is a regular file. Open comes first, then Write, then Finish; fd_ at -1 means nothing is
 * open, so the destructor's Discard does nothing after Finish.
 */
#include "tools/fwhost/OutputFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace fwhost {

OutputFile::~OutputFile() { Discard(); }

bool OutputFile::Open(const std::string& path, mode_t mode, std::string& why) {
  Discard();
  path_ = path;
  fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd_ < 0) {
    why = "cannot write " + path + ": " + std::strerror(errno);
    return false;
  }
  struct stat st {};
  regular_ = ::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode);
  // A file for the owner alone stays so when it was there before with more.
  if (regular_ && (mode & 077) == 0) (void)::fchmod(fd_, mode);
  return true;
}

bool OutputFile::Write(const void* data, std::size_t size, std::string& why) {
  const auto* p = static_cast<const char*>(data);
  while (size > 0) {
    // A write may take only part of the data, so the loop moves on by what was stored.
    ssize_t n = ::write(fd_, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A return of 0 sets no errno, so ENOSPC stands in for the reason.
      why = "cannot write " + path_ + ": " + std::strerror(n < 0 ? errno : ENOSPC);
      return false;
    }
    p += n;
    size -= std::size_t(n);
  }
  return true;
}

bool OutputFile::Finish(std::string& why) {
  if (fd_ < 0) return true;
  int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) {
    why = "cannot write " + path_ + ": " + std::strerror(errno);
    if (regular_) (void)::unlink(path_.c_str());
    return false;
  }
  return true;
}

void OutputFile::Discard() {
  if (fd_ < 0) return;
  (void)::close(fd_);
  fd_ = -1;
  if (regular_) (void)::unlink(path_.c_str());
}

}  // namespace fwhost
