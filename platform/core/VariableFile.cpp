/*
 * Turns a list of stored variables into one checksummed block of bytes and back, and moves such a
 * block to and from disk. Saving takes two calls: the caller encodes first and hands the finished
 * bytes to the save function, which knows nothing of their format. Loading is one call that reads
 * the file and passes its bytes to the decoder, so a file that fails a check is told apart from
 * one that is missing or could not be read. The functions share no state.
 */
#include "platform/core/VariableFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include "platform/core/Misc.h"

namespace hosted {
namespace {

constexpr char kMagic[8] = {'H', 'O', 'S', 'T', 'V', 'A', 'R', 'S'};
constexpr std::uint32_t kVersion = 1;
constexpr std::size_t kHeaderSize = 16;
// Vendor GUID 16, then attributes, name length and data length at 4 each: 16 + 3 * 4 = 28. A
// record with a 5-unit name and 4 data bytes therefore takes 28 + 10 + 4 = 42 bytes.
constexpr std::size_t kRecordHeaderSize = 28;
constexpr std::size_t kTrailerSize = 4;

void PutLe32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void PutLe16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}
// Each byte is widened before the shift; a plain p[3] << 24 would be done in int and reach the
// sign bit from 0x80 on.
std::uint32_t GetLe32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}
std::uint16_t GetLe16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }

void PutGuid(std::vector<std::uint8_t>& out, const EFI_GUID& g) {
  PutLe32(out, g.Data1);
  PutLe16(out, g.Data2);
  PutLe16(out, g.Data3);
  out.insert(out.end(), g.Data4, g.Data4 + 8);
}
EFI_GUID GetGuid(const std::uint8_t* p) {
  EFI_GUID g{};
  g.Data1 = GetLe32(p);
  g.Data2 = GetLe16(p + 4);
  g.Data3 = GetLe16(p + 6);
  std::memcpy(g.Data4, p + 8, 8);
  return g;
}

// A write may take only part of the bytes, so the loop moves on by what was accepted and retries
// after an interrupting signal.
bool WriteAll(int fd, const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// "variables.bin" gives ".", "/variables.bin" gives "/" and "/tmp/a/variables.bin" gives "/tmp/a".
std::string DirectoryOf(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

std::vector<std::uint8_t> EncodeVariableFile(const std::vector<StoredVariable>& variables) {
  std::vector<std::uint8_t> out(kMagic, kMagic + 8);
  PutLe32(out, kVersion);
  PutLe32(out, static_cast<std::uint32_t>(variables.size()));
  for (const StoredVariable& v : variables) {
    PutGuid(out, v.vendor);
    PutLe32(out, v.attributes);
    PutLe32(out, static_cast<std::uint32_t>(v.name.size()));
    PutLe32(out, static_cast<std::uint32_t>(v.data.size()));
    for (char16_t c : v.name) PutLe16(out, static_cast<std::uint16_t>(c));
    out.insert(out.end(), v.data.begin(), v.data.end());
  }
  PutLe32(out, Crc32(out.data(), out.size()));
  return out;
}

bool DecodeVariableFile(const std::vector<std::uint8_t>& bytes, std::vector<StoredVariable>* variables,
                        std::string* reason) {
  variables->clear();
  // At least 16 + 4 = 20 bytes must be there before the fixed offsets 8 and 12 and the trailer can
  // be read; an empty file stops here.
  if (bytes.size() < kHeaderSize + kTrailerSize || std::memcmp(bytes.data(), kMagic, 8) != 0) {
    *reason = "not a variable store (bad header)";
    return false;
  }
  std::size_t body = bytes.size() - kTrailerSize;
  if (GetLe32(bytes.data() + body) != Crc32(bytes.data(), body)) {
    *reason = "checksum mismatch (truncated or damaged)";
    return false;
  }
  if (GetLe32(bytes.data() + 8) != kVersion) {
    *reason = "unknown store version";
    return false;
  }
  std::uint32_t count = GetLe32(bytes.data() + 12);
  std::size_t at = kHeaderSize;
  std::vector<StoredVariable> out;
  for (std::uint32_t i = 0; i < count; ++i) {
    // at never passes body, so this unsigned subtraction cannot wrap.
    if (body - at < kRecordHeaderSize) {
      *reason = "record header runs past the end";
      return false;
    }
    StoredVariable v;
    v.vendor = GetGuid(bytes.data() + at);
    v.attributes = GetLe32(bytes.data() + at + 16);
    // Widened to 64 bits so that nameUnits * 2 + dataSize cannot wrap and slip under the bound
    // below.
    std::uint64_t nameUnits = GetLe32(bytes.data() + at + 20);
    std::uint64_t dataSize = GetLe32(bytes.data() + at + 24);
    at += kRecordHeaderSize;
    if (nameUnits * 2 + dataSize > body - at) {
      *reason = "record runs past the end";
      return false;
    }
    for (std::uint64_t k = 0; k < nameUnits; ++k) v.name.push_back(static_cast<char16_t>(GetLe16(bytes.data() + at + 2 * k)));
    at += nameUnits * 2;
    v.data.assign(bytes.begin() + static_cast<std::ptrdiff_t>(at), bytes.begin() + static_cast<std::ptrdiff_t>(at + dataSize));
    at += dataSize;
    out.push_back(std::move(v));
  }
  if (at != body) {
    *reason = "bytes after the last record";
    return false;
  }
  *variables = std::move(out);
  return true;
}

LoadResult LoadVariableFile(const std::string& path, std::vector<StoredVariable>* variables, std::string* reason) {
  variables->clear();
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // Only a path that does not exist counts as missing; a missing parent directory gives the same
    // answer.
    if (::access(path.c_str(), F_OK) != 0 && errno == ENOENT) return LoadResult::Missing;
    *reason = std::strerror(errno);
    return LoadResult::Unreadable;
  }
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) {
    *reason = "read error";
    return LoadResult::Unreadable;
  }
  return DecodeVariableFile(bytes, variables, reason) ? LoadResult::Loaded : LoadResult::Corrupt;
}

bool SaveVariableFile(const std::string& path, const std::vector<std::uint8_t>& bytes, SaveFault fault,
                      std::string* reason) {
  std::string temp = path + ".tmp-XXXXXX";
  int fd = ::mkstemp(temp.data());
  if (fd < 0) {
    *reason = std::string("cannot create ") + temp + ": " + std::strerror(errno);
    return false;
  }
  // The half-written temporary file stays behind, as it would after a real crash.
  if (fault == SaveFault::CrashMidWrite) {
    (void)WriteAll(fd, bytes.data(), bytes.size() / 2);
    ::close(fd);
    *reason = "simulated crash while writing";
    return false;
  }
  bool ok = WriteAll(fd, bytes.data(), bytes.size()) && ::fsync(fd) == 0;
  int savedErrno = errno;
  // close comes first in the condition so that the descriptor is released even when the write
  // failed.
  ok = ::close(fd) == 0 && ok;
  if (!ok) {
    ::unlink(temp.c_str());
    *reason = std::string("cannot write ") + temp + ": " + std::strerror(savedErrno);
    return false;
  }
  if (fault == SaveFault::CrashBeforeRename) {
    *reason = "simulated crash before rename";
    return false;
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    savedErrno = errno;
    ::unlink(temp.c_str());
    *reason = std::string("cannot rename over ") + path + ": " + std::strerror(savedErrno);
    return false;
  }
  // The rename itself is made durable through the directory.
  int dir = ::open(DirectoryOf(path).c_str(), O_RDONLY | O_DIRECTORY);
  // The new store already stands under its name, so a failure here does not fail the save; a false
  // result would make VariableStore undo a change the file already holds.
  if (dir >= 0) {
    (void)::fsync(dir);
    ::close(dir);
  }
  return true;
}

}  // namespace hosted
