// A file fwhost writes for the user (--out, --ibft): every write checked,
// and what a failed run began is taken away again, so a full disk or a
// failed read never leaves a file that looks like a result.
#pragma once
#include <sys/types.h>

#include <cstddef>
#include <string>

namespace fwhost {

class OutputFile {
 public:
  OutputFile() = default;
  ~OutputFile();  // a file not Finish()ed is discarded
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // Creates or truncates `path` with `mode` for a new file. False with
  // `why` ("cannot write PATH: REASON") on failure.
  bool Open(const std::string& path, mode_t mode, std::string& why);
  bool Write(const void* data, std::size_t size, std::string& why);
  // Closes it, checked: false when the last bytes could not be stored.
  bool Finish(std::string& why);
  // Closes it and removes what was written when it is a regular file (a
  // device such as /dev/full stays).
  void Discard();

 private:
  std::string path_;
  int fd_ = -1;
  bool regular_ = false;
};

}  // namespace fwhost
