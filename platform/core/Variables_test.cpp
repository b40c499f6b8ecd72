/*
 * Exercises the variable services through the runtime table, then looks at the store object for
 * what the table cannot show, such as counts and load problems. The first fixture wraps
 * SetVariable and GetVariable in string helpers and covers status codes, attribute rules, append,
 * deletion and the name walk. The second derives from it, puts the store file in a fresh temporary
 * directory and restarts the platform on the same file, so what a test reads after Restart comes
 * from disk. Save faults are armed on the store just before the write they are meant to stop.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/core/Events.h"
#include "platform/core/Variables.h"
#include "testing/PlatformFixture.h"

namespace {

using testing_support::PlatformTest;
namespace fs = std::filesystem;

constexpr EFI_GUID kVendor = {0xD8944553, 0xC4DD, 0x41F4, {0x9B, 0x30, 0xE1, 0x39, 0x7C, 0xFB, 0x26, 0x7B}};
constexpr EFI_GUID kOther = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};
// With the UEFI bit values 1, 2 and 4 this is 3, and kNvBsRt below is 7. The two differ in runtime
// access alone, which makes them a minimal pair for the rows about rewriting with other
// attributes.
constexpr UINT32 kNvBs = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;
constexpr UINT32 kNvBsRt = kNvBs | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr UINT32 kBs = EFI_VARIABLE_BOOTSERVICE_ACCESS;

class VariablesTest : public PlatformTest {
 protected:
  // An empty value becomes size 0 with a null pointer, which is a delete unless attributes carries
  // APPEND_WRITE. The string's length is passed on, so values may contain NUL bytes.
  EFI_STATUS Set(const char16_t* name, UINT32 attributes, const std::string& value, const EFI_GUID& vendor = kVendor) {
    return rt()->SetVariable(name, &vendor, attributes, value.size(), value.empty() ? nullptr : value.data());
  }
  std::string Get(const char16_t* name, const EFI_GUID& vendor = kVendor) {
    char buffer[256];
    UINTN size = sizeof buffer;
    if (rt()->GetVariable(name, &vendor, nullptr, &size, buffer) != EFI_SUCCESS) return "<none>";
    return std::string(buffer, size);
  }
};

// The stored value is 10 bytes long. Sizes 0 and 9 are both refused with 10 as the needed size,
// and 16 succeeds and comes back as 10.
TEST_F(VariablesTest, GetVariableSizeProtocol) {
  ASSERT_EQ(Set(u"Port", kNvBs, "0123456789"), EFI_SUCCESS);
  UINT32 attributes = 0;
  UINTN size = 0;
  EXPECT_EQ(rt()->GetVariable(u"Port", &kVendor, &attributes, &size, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 10u);
  EXPECT_EQ(attributes, kNvBs);
  char buffer[16] = {};
  // One byte short is still refused, and the zeroed buffer must stay untouched: there is no
  // partial copy.
  size = 9;
  EXPECT_EQ(rt()->GetVariable(u"Port", &kVendor, nullptr, &size, buffer), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 10u);
  EXPECT_EQ(buffer[0], 0);
  size = sizeof buffer;
  // A null data pointer is an error once the stated size would hold the value; with size 0 above
  // the same null pointer was a plain size query.
  EXPECT_EQ(rt()->GetVariable(u"Port", &kVendor, nullptr, &size, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(rt()->GetVariable(u"Port", &kVendor, nullptr, &size, buffer), EFI_SUCCESS);
  EXPECT_EQ(size, 10u);
  EXPECT_EQ(std::string(buffer, size), "0123456789");
  EXPECT_EQ(rt()->GetVariable(u"Port", &kOther, nullptr, &size, buffer), EFI_NOT_FOUND);
  EXPECT_EQ(rt()->GetVariable(u"Port", &kVendor, nullptr, nullptr, buffer), EFI_INVALID_PARAMETER);
}

TEST_F(VariablesTest, SetVariableAttributeRules) {
  ASSERT_EQ(Set(u"Existing", kNvBs, "x"), EFI_SUCCESS);
  struct Row {
    const char* name;
    const char16_t* variable;
    UINT32 attributes;
    std::string value;
    EFI_STATUS expected;
  } rows[] = {
      {"runtime without boot service", u"New", EFI_VARIABLE_RUNTIME_ACCESS, "v", EFI_INVALID_PARAMETER},
      {"non-volatile and runtime without boot service", u"New",
       EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_RUNTIME_ACCESS, "v", EFI_INVALID_PARAMETER},
      {"non-volatile without access", u"New", EFI_VARIABLE_NON_VOLATILE, "v", EFI_INVALID_PARAMETER},
      {"non-volatile append without access", u"New", EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_APPEND_WRITE, "v",
       EFI_INVALID_PARAMETER},
      {"non-volatile without access on rewrite", u"Existing", EFI_VARIABLE_NON_VOLATILE, "y",
       EFI_INVALID_PARAMETER},
      {"non-volatile without access deleting", u"Existing", EFI_VARIABLE_NON_VOLATILE, "", EFI_INVALID_PARAMETER},
      {"authenticated write", u"New", kNvBs | EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS, "v", EFI_UNSUPPORTED},
      {"time-based authenticated", u"New", kNvBs | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS, "v",
       EFI_UNSUPPORTED},
      {"hardware error record", u"New", kNvBsRt | EFI_VARIABLE_HARDWARE_ERROR_RECORD, "v", EFI_UNSUPPORTED},
      {"unknown attribute bit", u"New", kNvBs | 0x100, "v", EFI_INVALID_PARAMETER},
      {"empty name", u"", kNvBs, "v", EFI_INVALID_PARAMETER},
      {"other attributes on rewrite", u"Existing", kNvBsRt, "y", EFI_INVALID_PARAMETER},
      {"delete with other attributes", u"Existing", kNvBsRt, "", EFI_INVALID_PARAMETER},
      {"delete what is not there", u"Missing", kNvBs, "", EFI_NOT_FOUND},
      {"too large", u"New", kNvBs, std::string(hosted::kMaxVariableDataSize + 1, 'z'), EFI_OUT_OF_RESOURCES},
  };
  // The rows share one store, so each refusal must leave it as it was: "Existing" keeps its value
  // and "New" does not appear. A row that is meant to succeed does not belong in this table.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(Set(row.variable, row.attributes, row.value), row.expected);
    EXPECT_EQ(Get(u"Existing"), "x");
    EXPECT_EQ(Get(u"New"), "<none>");
  }
  // Stands outside the table because the Set helper passes a null pointer for size 0 and no other
  // size.
  EXPECT_EQ(rt()->SetVariable(u"New", &kVendor, kNvBs, 4, nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(VariablesTest, RewriteAppendAndBothFormsOfDelete) {
  ASSERT_EQ(Set(u"A", kNvBs, "one"), EFI_SUCCESS);
  ASSERT_EQ(Set(u"A", kNvBs, "two!"), EFI_SUCCESS);
  EXPECT_EQ(Get(u"A"), "two!");
  // APPEND_WRITE says how to write and is not kept as an attribute: the stored set stays kNvBs, so
  // this append and the later delete with plain kNvBs both match it.
  ASSERT_EQ(Set(u"A", kNvBs | EFI_VARIABLE_APPEND_WRITE, "+3"), EFI_SUCCESS);
  EXPECT_EQ(Get(u"A"), "two!+3");
  ASSERT_EQ(Set(u"A", kNvBs | EFI_VARIABLE_APPEND_WRITE, ""), EFI_SUCCESS);  // appending nothing keeps it
  EXPECT_EQ(Get(u"A"), "two!+3");
  EXPECT_EQ(Set(u"A", kNvBs, ""), EFI_SUCCESS);  // size 0 deletes
  EXPECT_EQ(Get(u"A"), "<none>");
  ASSERT_EQ(Set(u"B", kNvBsRt, "b"), EFI_SUCCESS);
  // Attributes 0 delete whatever the size and data say, and need not match the stored kNvBsRt.
  EXPECT_EQ(rt()->SetVariable(u"B", &kVendor, 0, 1, "b"), EFI_SUCCESS);  // attributes 0 delete
  EXPECT_EQ(Get(u"B"), "<none>");
}

// Walks every variable as firmware callers do: from the empty name, growing
// the buffer whenever it is too small.
std::vector<std::u16string> Walk(EFI_RUNTIME_SERVICES* rt, const EFI_GUID* onlyVendor = nullptr) {
  std::vector<std::u16string> names;
  // One NUL character is the empty name that starts a walk; its two bytes are too few for a name,
  // so a non-empty store drives the growth path at once.
  std::vector<CHAR16> name(1, 0);
  EFI_GUID vendor{};
  for (;;) {
    // The call overwrites size, so it is set again from the real buffer before every call.
    UINTN size = name.size() * sizeof(CHAR16);
    EFI_STATUS s = rt->GetNextVariableName(&size, name.data(), &vendor);
    if (s == EFI_BUFFER_TOO_SMALL) {
      EXPECT_EQ(size % sizeof(CHAR16), 0u);
      // Resizing keeps the characters already there, so the retry goes on from the same name. For
      // "Short" the needed size is 12 bytes, which makes 6 characters with the terminator.
      name.resize(size / sizeof(CHAR16));
      continue;
    }
    if (s != EFI_SUCCESS) {
      EXPECT_EQ(s, EFI_NOT_FOUND);
      break;
    }
    // The filter comes after the call and leaves name and vendor alone, because together they are
    // the position from which the next call continues.
    if (onlyVendor != nullptr && !(vendor == *onlyVendor)) continue;
    names.push_back(std::u16string(name.data()));
  }
  return names;
}

TEST_F(VariablesTest, WalkVisitsEveryVariableOnceAndReportsTheNeededSize) {
  ASSERT_EQ(Set(u"Short", kNvBs, "1"), EFI_SUCCESS);
  ASSERT_EQ(Set(u"AMuchLongerVariableName", kNvBsRt, "2"), EFI_SUCCESS);
  // The same name under another vendor is a separate variable, so the walk has to return "Short"
  // twice, for three names in total.
  ASSERT_EQ(Set(u"Short", kBs, "3", kOther), EFI_SUCCESS);
  std::vector<std::u16string> all = Walk(rt());
  EXPECT_EQ(all.size(), 3u);
  // Within one vendor the names are expected in sorted order, although they were set the other way
  // round.
  EXPECT_EQ(Walk(rt(), &kVendor), (std::vector<std::u16string>{u"AMuchLongerVariableName", u"Short"}));

  CHAR16 empty[1] = {0};
  UINTN size = sizeof empty;
  EFI_GUID vendor{};
  EXPECT_EQ(rt()->GetNextVariableName(&size, empty, &vendor), EFI_BUFFER_TOO_SMALL);
  // Twelve bytes is the need of the shortest name in the store. The check is a lower bound because
  // it does not fix which variable comes first.
  EXPECT_GE(size, sizeof(u"Short"));
}

TEST_F(VariablesTest, WalkRefusesUnknownOrUnterminatedNames) {
  ASSERT_EQ(Set(u"Known", kNvBs, "1"), EFI_SUCCESS);
  // Seven letters and the terminator fill the array, so this name is well formed and is refused
  // because no such variable exists.
  CHAR16 name[8] = u"Unknown";
  UINTN size = sizeof name;
  EFI_GUID vendor = kVendor;
  EXPECT_EQ(rt()->GetNextVariableName(&size, name, &vendor), EFI_INVALID_PARAMETER);
  CHAR16 known[6] = u"Known";
  size = 4 * sizeof(CHAR16);  // the terminator lies beyond the stated size
  EXPECT_EQ(rt()->GetNextVariableName(&size, known, &vendor), EFI_INVALID_PARAMETER);
  size = sizeof known;
  // With the right size the name is accepted, and as it is the sole variable the walk is at its
  // end.
  EXPECT_EQ(rt()->GetNextVariableName(&size, known, &vendor), EFI_NOT_FOUND);
  EXPECT_EQ(rt()->GetNextVariableName(nullptr, known, &vendor), EFI_INVALID_PARAMETER);
}

// The next name is fetched before the current variable is deleted. The other way round, the walk
// would be asked to continue from a name that no longer exists, which is EFI_INVALID_PARAMETER.
TEST_F(VariablesTest, DeletingBehindTheWalkLosesNothing) {
  for (const char16_t* n : {u"V1", u"V2", u"V3", u"V4", u"V5"}) ASSERT_EQ(Set(n, kNvBsRt, "x"), EFI_SUCCESS);
  std::vector<CHAR16> name(16, 0);
  EFI_GUID vendor{};
  int deleted = 0;
  UINTN size = name.size() * sizeof(CHAR16);
  EFI_STATUS s = rt()->GetNextVariableName(&size, name.data(), &vendor);
  while (s == EFI_SUCCESS) {
    std::u16string current(name.data());
    // The next call overwrites vendor as well as name, so both are copied for the delete. The last
    // delete runs after the walk has answered EFI_NOT_FOUND, which brings the count to 5.
    EFI_GUID v = vendor;
    size = name.size() * sizeof(CHAR16);
    s = rt()->GetNextVariableName(&size, name.data(), &vendor);
    EXPECT_EQ(rt()->SetVariable(current.c_str(), &v, kNvBsRt, 0, nullptr), EFI_SUCCESS);
    ++deleted;
  }
  EXPECT_EQ(s, EFI_NOT_FOUND);
  EXPECT_EQ(deleted, 5);
  EXPECT_EQ(platform().variables().Count(), 0u);
}

// Non-volatile variables in a store file, across platform restarts.
class VariableStoreFileTest : public VariablesTest {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/varstore-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    file_ = dir_ + "/variables.bin";
    PlatformTest::SetUp();
    // The base SetUp does not know about file_; the platform is started again with the store file
    // in its options.
    Restart();
  }
  void TearDown() override {
    PlatformTest::TearDown();
    fs::remove_all(dir_);
  }
  // The old platform is stopped before the new one starts, and file_ stays the same, so the new
  // store loads what the old one saved.
  void Restart() {
    StopPlatform();
    hosted::PlatformOptions options;
    options.variableStoreFile = file_;
    StartPlatform(options);
  }
  // A save replaces the file by renaming a new one over it.
  ino_t Inode() {
    struct stat info {};
    // 0 stands for a missing file; callers check for it before comparing.
    return ::stat(file_.c_str(), &info) == 0 ? info.st_ino : 0;
  }
  std::vector<char> FileBytes() {
    std::ifstream in(file_, std::ios::binary);
    return std::vector<char>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  std::string dir_, file_;
};

TEST_F(VariableStoreFileTest, NonVolatileVariablesSurviveARestartAndVolatileOnesDoNot) {
  ASSERT_EQ(Set(u"I_NAME", kNvBs, "iqn.2004-01.test:init"), EFI_SUCCESS);
  // The explicit length keeps the leading NUL, which would otherwise end the string at once.
  ASSERT_EQ(Set(u"001B210ABCDE", kNvBsRt, std::string("\0\1\2\3", 4)), EFI_SUCCESS);
  ASSERT_EQ(Set(u"Scratch", kBs, "volatile"), EFI_SUCCESS);
  Restart();
  EXPECT_EQ(Get(u"I_NAME"), "iqn.2004-01.test:init");
  EXPECT_EQ(Get(u"001B210ABCDE"), std::string("\0\1\2\3", 4));
  EXPECT_EQ(Get(u"Scratch"), "<none>");
  UINT32 attributes = 0;
  UINTN size = 0;
  EXPECT_EQ(rt()->GetVariable(u"001B210ABCDE", &kVendor, &attributes, &size, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(attributes, kNvBsRt);
  // A deletion has to reach the file too: after the next restart one of the two non-volatile
  // variables is left.
  ASSERT_EQ(Set(u"I_NAME", kNvBs, ""), EFI_SUCCESS);
  Restart();
  EXPECT_EQ(Get(u"I_NAME"), "<none>");
  EXPECT_EQ(platform().variables().Count(), 1u);
}

TEST_F(VariableStoreFileTest, AFailedSaveLeavesTheStoreAndMemoryAsTheyWere) {
  ASSERT_EQ(Set(u"Kept", kNvBs, "old"), EFI_SUCCESS);
  std::vector<char> before = FileBytes();
  for (hosted::SaveFault fault : {hosted::SaveFault::CrashMidWrite, hosted::SaveFault::CrashBeforeRename}) {
    SCOPED_TRACE(static_cast<int>(fault));
    // A fault stops one save and is then used up, so it is armed again before the rewrite, the
    // addition and the deletion.
    platform().variables().InjectSaveFault(fault);
    EXPECT_EQ(Set(u"Kept", kNvBs, "new value"), EFI_DEVICE_ERROR);
    EXPECT_EQ(Get(u"Kept"), "old");
    platform().variables().InjectSaveFault(fault);
    EXPECT_EQ(Set(u"Added", kNvBs, "x"), EFI_DEVICE_ERROR);
    EXPECT_EQ(Get(u"Added"), "<none>");
    platform().variables().InjectSaveFault(fault);
    EXPECT_EQ(Set(u"Kept", kNvBs, ""), EFI_DEVICE_ERROR);
    EXPECT_EQ(Get(u"Kept"), "old");
    // The file is compared byte for byte, which also catches a save that rewrites the same
    // variables differently.
    EXPECT_EQ(FileBytes(), before);
  }
  // The stale temporary files of the "crashes" lie beside the store and are
  // not mistaken for it.
  Restart();
  EXPECT_EQ(Get(u"Kept"), "old");
  EXPECT_TRUE(platform().variables().LoadProblem().empty());
  EXPECT_EQ(Set(u"Kept", kNvBs, "newer"), EFI_SUCCESS);
  Restart();
  EXPECT_EQ(Get(u"Kept"), "newer");
}

TEST_F(VariableStoreFileTest, TheSameValueAgainIsNotSavedAgain) {
  ASSERT_EQ(Set(u"Kept", kNvBs, "value"), EFI_SUCCESS);
  ino_t inode = Inode();
  ASSERT_NE(inode, 0u);
  // A save would stop at the injected crash; none is made.
  platform().variables().InjectSaveFault(hosted::SaveFault::CrashMidWrite);
  EXPECT_EQ(Set(u"Kept", kNvBs, "value"), EFI_SUCCESS);
  EXPECT_EQ(Inode(), inode);
  // A different value, even of the same length, is saved.
  EXPECT_EQ(Set(u"Kept", kNvBs, "VALUE"), EFI_DEVICE_ERROR);
  EXPECT_EQ(Get(u"Kept"), "value");
  // The refused write used up the fault, so the identical call now goes through, and the rename
  // gives the file a new inode.
  EXPECT_EQ(Set(u"Kept", kNvBs, "VALUE"), EFI_SUCCESS);
  EXPECT_NE(Inode(), inode);
  Restart();
  EXPECT_EQ(Get(u"Kept"), "VALUE");
}

TEST_F(VariableStoreFileTest, ADamagedStoreIsReportedAndKeptAsideNotHalfLoaded) {
  // Two variables are stored so that a loader which kept the readable part of a damaged file would
  // show up in the count.
  ASSERT_EQ(Set(u"First", kNvBs, "1111"), EFI_SUCCESS);
  ASSERT_EQ(Set(u"Second", kNvBs, "2222"), EFI_SUCCESS);
  std::vector<char> good = FileBytes();
  struct Row {
    const char* name;
    std::vector<char> bytes;
  } rows[] = {
      {"truncated", std::vector<char>(good.begin(), good.end() - 10)},
      {"one byte flipped", [&] {
         auto b = good;
         // Flips one bit in the middle of the file and leaves its length alone, so the damage
         // cannot be found by size.
         b[b.size() / 2] ^= 0x40;
         return b;
       }()},
      {"empty file", {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    StopPlatform();
    {
      // The inner block closes the stream, so the damaged bytes are in the file before Restart
      // reads it.
      std::ofstream out(file_, std::ios::binary | std::ios::trunc);
      out.write(row.bytes.data(), static_cast<std::streamsize>(row.bytes.size()));
    }
    // Removes the copy set aside by the previous row; otherwise the check below could pass on the
    // old one.
    fs::remove(file_ + ".corrupt");
    Restart();
    EXPECT_FALSE(platform().variables().LoadProblem().empty());
    EXPECT_EQ(platform().variables().Count(), 0u);
    EXPECT_TRUE(fs::exists(file_ + ".corrupt"));
    EXPECT_FALSE(fs::exists(file_));
  }
}

TEST_F(VariableStoreFileTest, AnUnwritableStoreRefusesNonVolatileChangesOnly) {
  StopPlatform();
  hosted::PlatformOptions options;
  // The parent directory does not exist, so a save has nowhere to create its file. Volatile
  // variables involve no save and still work.
  options.variableStoreFile = dir_ + "/missing-directory/variables.bin";
  StartPlatform(options);
  EXPECT_EQ(Set(u"Nv", kNvBs, "x"), EFI_DEVICE_ERROR);
  EXPECT_EQ(Get(u"Nv"), "<none>");
  EXPECT_EQ(Set(u"Vol", kBs, "y"), EFI_SUCCESS);
  EXPECT_EQ(Set(u"Vol", kBs, ""), EFI_SUCCESS);
}

}  // namespace
