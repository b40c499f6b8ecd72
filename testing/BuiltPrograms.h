// The command line that runs a program of this build from a test: the
// program itself, or, in a cross build, the program under the emulator that
// runs this build's tests (these machines run foreign programs only through
// it).
#pragma once
#include <string>

namespace testing_support {

inline std::string BuiltProgramCommand(const std::string& program) {
  const std::string emulator = TEST_PROGRAM_EMULATOR;
  return emulator.empty() ? program : emulator + " " + program;
}

}  // namespace testing_support
