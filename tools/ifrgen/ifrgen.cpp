// Compiles a form description into the C++ header and source that carry its
// string and forms packages.
//   ifrgen DESCRIPTION HEADER SOURCE
#include "tools/ifrgen/IfrGen.h"

#include <fstream>
#include <iostream>
#include <sstream>

namespace {

// An existing file with the same bytes is left untouched, so its timestamp stays and a build does
// not see it as changed. A missing or unreadable old file goes straight to the write.
bool WriteIfChanged(const std::string& path, const std::string& text) {
  std::ifstream old(path, std::ios::binary);
  if (old) {
    std::stringstream was;
    was << old.rdbuf();
    if (was.str() == text) return true;
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  // Buffered text may fail to reach the disk only when flushed, so the stream is judged after the
  // flush; a failed open shows up here too.
  return bool(out.flush());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: ifrgen DESCRIPTION HEADER SOURCE\n";
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::cerr << "ifrgen: cannot read " << argv[1] << "\n";
    return 1;
  }
  std::stringstream text;
  text << in.rdbuf();
  ifrgen::FormPackages packages;
  std::string error;
  if (!ifrgen::Compile(text.str(), argv[1], packages, error)) {
    std::cerr << error << "\n";
    return 1;
  }
  std::string header = argv[2];
  const std::size_t slash = header.find_last_of('/');
  // The source gets the bare name: "out/gen/Form.h" becomes "Form.h", and a path without a slash
  // is used whole.
  const std::string headerName = slash == std::string::npos ? header : header.substr(slash + 1);
  // The header goes first; if it fails, the source is not attempted.
  if (!WriteIfChanged(argv[2], ifrgen::GeneratedHeader(packages, argv[1])) ||
      !WriteIfChanged(argv[3], ifrgen::GeneratedSource(packages, headerName))) {
    std::cerr << "ifrgen: cannot write " << argv[2] << " or " << argv[3] << "\n";
    return 1;
  }
  return 0;
}
