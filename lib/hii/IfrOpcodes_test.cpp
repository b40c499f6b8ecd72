/*
 * Checks the opcode builders byte by byte, then the splicing of their output into registered
 * forms. Expected bytes are put together by small helpers that do not use the code under test, and
 * compared with the buffer or with the package list exported from the test database. The first
 * fixture supplies an empty buffer; the second adds a registered list and turns the two buffers
 * into start and end labels, so content appended by a test begins at offset 21. Planned allocation
 * and database failures check that nothing is left half done.
 */
#include "lib/hii/IfrOpcodes.h"

#include <gtest/gtest.h>

#include <vector>

#include "lib/hii/HiiPackages.h"
#include "lib/hii/HiiTestFixture.h"

namespace {

using hii_test::Bytes;
using hii_test::FormsPackage;
using hii_test::HiiLibTest;
using hii_test::PackageList;
using hii_test::StringPackage;
using hii_test::WithLengthPrefix;

constexpr EFI_GUID kFormSet = {0x6456ed61, 0x3579, 0x41c9, {0x8a, 0x26, 0x0a, 0x0b, 0xd6, 0x2b, 0x78, 0xfc}};
constexpr EFI_GUID kOtherFormSet = {0x01020304, 0x0506, 0x0708, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr EFI_GUID kAbsentFormSet = {0x0a0b0c0d, 0x0e0f, 0x1011, {9, 9, 9, 9, 9, 9, 9, 9}};

Bytes Contents(const IFR_OPCODE_BUFFER* b) { return Bytes(b->Data, b->Data + b->Used); }

Bytes GuidBytes(const EFI_GUID& g) {
  const UINT8* p = reinterpret_cast<const UINT8*>(&g);
  return Bytes(p, p + sizeof g);
}

// 21 bytes: header 2, GUID 16, extension opcode 1, number 2 with the low byte first. Label(0x0102)
// ends in 0x02, 0x01.
Bytes Label(UINT16 number) {
  Bytes b = {EFI_IFR_GUID_OP, 21};
  const Bytes g = GuidBytes(IFR_EXTENSION_GUID);
  b.insert(b.end(), g.begin(), g.end());
  b.push_back(IFR_EXTENSION_LABEL);
  b.push_back(UINT8(number));
  b.push_back(UINT8(number >> 8));
  return b;
}

// The label opcode as a driver builds it.
void AppendLabel(IFR_OPCODE_BUFFER* buffer, UINT16 number) {
  // Without a template the three bytes after the GUID come back as zeros and are filled in through
  // the returned pointer, before another append can move it.
  UINT8* label = AppendGuidOpcode(buffer, &IFR_EXTENSION_GUID, nullptr, sizeof(IFR_LABEL_OPCODE));
  ASSERT_NE(label, nullptr);
  label[18] = IFR_EXTENSION_LABEL;
  label[19] = UINT8(number);
  label[20] = UINT8(number >> 8);
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// 2 + 16 + 5 = 23 bytes. The 0x80 in the length byte is the scope bit, so a form set built with
// this needs a kEnd of its own.
Bytes FormSetOp(const EFI_GUID& guid) {
  Bytes b = {EFI_IFR_FORM_SET_OP, 0x80 | 23};
  const Bytes g = GuidBytes(guid);
  b.insert(b.end(), g.begin(), g.end());
  b.insert(b.end(), {2, 0, 3, 0, 0});
  return b;
}
// Opens a scope as well, which is why the packages below end in two kEnds: one for the form, one
// for the form set.
Bytes FormOp(UINT16 id) { return {EFI_IFR_FORM_OP, 0x80 | 6, UINT8(id), UINT8(id >> 8), 4, 0}; }
// Just header and form id, with a scope to be closed like that of a form.
Bytes FormMapOp(UINT16 id) { return {EFI_IFR_FORM_MAP_OP, 0x80 | 4, UINT8(id), UINT8(id >> 8)}; }
// No scope bit, so no kEnd. The prompt number is what tells one text from another in the
// comparisons.
Bytes TextOp(UINT8 prompt) { return {EFI_IFR_TEXT_OP, 8, prompt, 0, 0, 0, 0, 0}; }
const Bytes kEnd = {EFI_IFR_END_OP, 2};

class IfrOpcodesTest : public HiiLibTest {
 protected:
  void SetUp() override {
    HiiLibTest::SetUp();
    buffer_ = OpcodeBufferCreate();
    ASSERT_NE(buffer_, nullptr);
  }
  void TearDown() override {
    // Freed while the base fixture still stands, since the buffer came from its pool.
    OpcodeBufferFree(buffer_);
    HiiLibTest::TearDown();
  }
  IFR_OPCODE_BUFFER* buffer_ = nullptr;
};

TEST_F(IfrOpcodesTest, ANewBufferHas512BytesAndNothingUsed) {
  EXPECT_EQ(buffer_->Capacity, 512u);
  EXPECT_EQ(buffer_->Used, 0u);
  const hosted::PlatformAccount before = platform().TakeAccount();
  // The first allocation is the struct, the second its data. An unchanged account after the second
  // shows that the struct was given back.
  for (std::size_t nth : {1, 2}) {
    platform().pool().FailAllocation(nth);
    EXPECT_EQ(OpcodeBufferCreate(), nullptr);
    EXPECT_EQ(platform().TakeAccount(), before);
  }
  // Ends the planned failures before the fixture is torn down.
  platform().pool().FailAllocation(0);
}

TEST_F(IfrOpcodesTest, OpcodesAreLaidOutLittleEndianWithTheirHeaders) {
  // Nearly all field bytes differ from one another, so a swapped field or byte order shows up in
  // the comparison.
  UINT8* ref = AppendRefOpcode(buffer_, 0x1234, 0x0102, 0x0304, EFI_IFR_FLAG_CALLBACK, 0x0506);
  EXPECT_EQ(ref, buffer_->Data);
  UINT8* box = AppendCheckboxOpcode(buffer_, 0x0708, 1, 0x0A0B, 0x0C0D, 0x0E0F, 0, EFI_IFR_CHECKBOX_DEFAULT, nullptr);
  // The reference took bytes 0 to 14.
  EXPECT_EQ(box, buffer_->Data + 15);
  EXPECT_EQ(Contents(buffer_),
            (Bytes{0x0F, 15, 0x02, 0x01, 0x04, 0x03, 0x06, 0x05, 0, 0, 0, 0, 0x04, 0x34, 0x12,  // ref
                   0x06, 14, 0x0D, 0x0C, 0x0F, 0x0E, 0x08, 0x07, 0x01, 0x00, 0x0B, 0x0A, 0x00, 0x01}));
  // The label starts at 15 + 14 = 29.
  AppendLabel(buffer_, 0xFFFF);
  EXPECT_EQ(Bytes(buffer_->Data + 29, buffer_->Data + buffer_->Used), Label(0xFFFF));
}

TEST_F(IfrOpcodesTest, AGuidOpcodeTakesItsExtensionFromTheTemplate) {
  const Bytes label = Label(0x0102);
  UINT8* at = AppendGuidOpcode(buffer_, &IFR_EXTENSION_GUID, label.data(), label.size());
  ASSERT_NE(at, nullptr);
  // The header is built anew and the GUID copied from the argument, yet the result has to equal
  // the template in full.
  EXPECT_EQ(Contents(buffer_), label);
  // Sizes that no opcode header can state are refused, nothing appended.
  for (UINTN size : {UINTN(17), UINTN(128), UINTN(600)}) {
    SCOPED_TRACE(size);
    // 17 is shorter than header and GUID, 128 would read as length 0 with the scope bit set, and
    // 600 cut to one byte would be 88.
    EXPECT_EQ(AppendGuidOpcode(buffer_, &IFR_EXTENSION_GUID, nullptr, size), nullptr);
    EXPECT_EQ(buffer_->Used, label.size());
  }
  EXPECT_NE(AppendGuidOpcode(buffer_, &IFR_EXTENSION_GUID, nullptr, 127), nullptr);
  // The greatest length fills all seven bits and must leave the scope bit clear.
  EXPECT_EQ(buffer_->Data[label.size() + 1], 127);
}

TEST_F(IfrOpcodesTest, AppendingPast512BytesGrowsTheBufferAndKeepsItsOpcodes) {
  Bytes expected;
  for (int i = 0; i < 40; ++i) {
    ASSERT_NE(AppendRefOpcode(buffer_, UINT16(i), 1, 2, 0, UINT16(i)), nullptr);
    // Copied right after its append, at the end of the used bytes, so a later move of the data
    // does not matter.
    const Bytes one(buffer_->Data + buffer_->Used - 15, buffer_->Data + buffer_->Used);
    expected.insert(expected.end(), one.begin(), one.end());
  }
  EXPECT_EQ(buffer_->Used, 600u);
  // 34 references fill 510 bytes; the 35th does not fit in the last 2 and causes the one growth,
  // to 1039.
  EXPECT_EQ(buffer_->Capacity, 512u + 15 + 512);
  EXPECT_EQ(Contents(buffer_), expected);

  // A growth that cannot be had leaves the buffer as it was.
  while (buffer_->Capacity - buffer_->Used >= 15) ASSERT_NE(AppendEndOpcode(buffer_), nullptr);
  // From 439 free bytes the two-byte ENDs leave 13, so the next reference of 15 has to grow the
  // buffer.
  const Bytes before = Contents(buffer_);
  const UINTN capacity = buffer_->Capacity;
  // The growth is the next allocation, and it fails.
  platform().pool().FailAllocation(1);
  EXPECT_EQ(AppendRefOpcode(buffer_, 1, 1, 1, 0, 1), nullptr);
  platform().pool().FailAllocation(0);
  EXPECT_EQ(Contents(buffer_), before);
  // Data and Capacity may only change together, after the new memory is there.
  EXPECT_EQ(buffer_->Capacity, capacity);
}

TEST_F(IfrOpcodesTest, ACheckboxWithDefaultsOpensAScopeAndItsPositionSurvivesGrowth) {
  IFR_OPCODE_BUFFER* defaults = OpcodeBufferCreate();
  ASSERT_NE(defaults, nullptr);
  const Bytes defaultOp = {EFI_IFR_DEFAULT_OP, 6, 0, 0, EFI_IFR_TYPE_BOOLEAN, 1};
  // The template is a complete opcode with its header; AppendOpcode writes the same two header
  // bytes again.
  ASSERT_NE(AppendOpcode(defaults, defaultOp.data(), EFI_IFR_DEFAULT_OP, defaultOp.size(), 0, FALSE), nullptr);
  // Fill the buffer so the checkbox fits but its defaults do not: the
  // buffer moves after the checkbox is written.
  while (buffer_->Capacity - buffer_->Used > 16) ASSERT_NE(AppendEndOpcode(buffer_), nullptr);
  // 16 bytes are free here: the checkbox takes 14, and the 6 bytes of defaults no longer fit in
  // the other 2.
  const UINTN start = buffer_->Used;
  UINT8* box = AppendCheckboxOpcode(buffer_, 7, 1, 9, 20, 21, 0, 0, defaults);
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(box, buffer_->Data + start);
  EXPECT_EQ(box[0], EFI_IFR_CHECKBOX_OP);
  // Length 14 plus the scope bit, set because defaults were passed.
  EXPECT_EQ(box[1], 0x80 | 14);
  EXPECT_EQ(Bytes(box + 14, buffer_->Data + buffer_->Used), Cat({defaultOp, kEnd}));

  // When the scope cannot be closed the checkbox is taken back.
  while (buffer_->Capacity - buffer_->Used > 20) ASSERT_NE(AppendEndOpcode(buffer_), nullptr);
  // Exactly 20 bytes are free: checkbox 14 and defaults 6 use them up, so it is the END that needs
  // memory and fails. Both opcodes already written have to go.
  const Bytes before = Contents(buffer_);
  platform().pool().FailAllocation(1);
  EXPECT_EQ(AppendCheckboxOpcode(buffer_, 7, 1, 9, 20, 21, 0, 0, defaults), nullptr);
  platform().pool().FailAllocation(0);
  EXPECT_EQ(Contents(buffer_), before);
  OpcodeBufferFree(defaults);
}

// A registered list with a string package and one forms package holding
// two form sets; tests splice opcodes into it.
class FormUpdateTest : public IfrOpcodesTest {
 protected:
  void SetUp() override {
    IfrOpcodesTest::SetUp();
    // The same two labels stand in all three forms, and form 1 exists in both form sets. Only the
    // texts differ, so an update that ignores the form set or the form id changes the wrong text
    // and is noticed.
    forms_ = Cat({FormSetOp(kOtherFormSet), FormOp(1), Label(1), TextOp(9), Label(0xFFFF), kEnd, kEnd,
                  FormSetOp(kFormSet), FormOp(2), Label(1), TextOp(8), Label(0xFFFF), kEnd,  //
                  FormOp(1), Label(1), TextOp(5), TextOp(6), Label(0xFFFF), kEnd, kEnd});
    strings_ = StringPackage("en-US", {u"A", u"B"});
    const Bytes s = WithLengthPrefix(strings_);
    const Bytes f = WithLengthPrefix(FormsPackage(forms_));
    // The typed null ends the packages passed.
    handle_ = RegisterPackageList(&kFormSet, driver(), s.data(), f.data(), static_cast<const void*>(nullptr));
    ASSERT_NE(handle_, nullptr);
    end_ = OpcodeBufferCreate();
    ASSERT_NE(end_, nullptr);
    // Both buffers start with the label to look for; tests append new content to buffer_ only, and
    // end_ keeps just its label.
    AppendLabel(buffer_, 1);
    AppendLabel(end_, 0xFFFF);
  }
  void TearDown() override {
    OpcodeBufferFree(end_);
    // Unregistered before the base fixture, which holds the database, is torn down.
    UnregisterPackageList(handle_);
    IfrOpcodesTest::TearDown();
  }
  // The whole list is exported, so a damaged string package or list header would show as well.
  Bytes Registered() { return hii().ExportBytes(handle_); }
  Bytes ListWithForms(const Bytes& forms) { return PackageList(kFormSet, {strings_, FormsPackage(forms)}); }

  Bytes forms_, strings_;
  EFI_HII_HANDLE handle_ = nullptr;
  IFR_OPCODE_BUFFER* end_ = nullptr;
};

TEST_F(FormUpdateTest, TheOpcodesBetweenTheLabelsOfTheNamedFormAreReplaced) {
  ASSERT_NE(AppendCheckboxOpcode(buffer_, 3, 1, 3, 10, 14, 0, 0, nullptr), nullptr);
  // Skips the 21 bytes of the start label, leaving the bytes that should land in the form.
  const Bytes box(buffer_->Data + 21, buffer_->Data + buffer_->Used);
  EXPECT_EQ(UpdateFormBetweenLabels(handle_, &kFormSet, 1, buffer_, end_), EFI_SUCCESS);
  // Texts 5 and 6 are gone and both labels remain. Form 1 of the other form set and form 2 keep
  // their texts.
  EXPECT_EQ(Registered(),
            ListWithForms(Cat({FormSetOp(kOtherFormSet), FormOp(1), Label(1), TextOp(9), Label(0xFFFF), kEnd, kEnd,
                               FormSetOp(kFormSet), FormOp(2), Label(1), TextOp(8), Label(0xFFFF), kEnd,  //
                               FormOp(1), Label(1), box, Label(0xFFFF), kEnd, kEnd})));
  // Done again, the content is replaced, not added to.
  EXPECT_EQ(UpdateFormBetweenLabels(handle_, &kFormSet, 1, buffer_, end_), EFI_SUCCESS);
  EXPECT_EQ(Registered(),
            ListWithForms(Cat({FormSetOp(kOtherFormSet), FormOp(1), Label(1), TextOp(9), Label(0xFFFF), kEnd, kEnd,
                               FormSetOp(kFormSet), FormOp(2), Label(1), TextOp(8), Label(0xFFFF), kEnd,  //
                               FormOp(1), Label(1), box, Label(0xFFFF), kEnd, kEnd})));
}

TEST_F(FormUpdateTest, WithoutAnEndBufferTheOpcodesAreInsertedAfterTheStartLabel) {
  ASSERT_NE(AppendRefOpcode(buffer_, 2, 7, 7, 0, 0x10), nullptr);
  const Bytes ref(buffer_->Data + 21, buffer_->Data + buffer_->Used);
  // No form-set GUID: the first form 1 of the package is updated.
  EXPECT_EQ(UpdateFormBetweenLabels(handle_, nullptr, 1, buffer_, nullptr), EFI_SUCCESS);
  // The reference stands before text 9, which is kept, and form 1 of the second form set is
  // untouched.
  EXPECT_EQ(Registered(),
            ListWithForms(Cat({FormSetOp(kOtherFormSet), FormOp(1), Label(1), ref, TextOp(9), Label(0xFFFF), kEnd,
                               kEnd, FormSetOp(kFormSet), FormOp(2), Label(1), TextOp(8), Label(0xFFFF), kEnd,  //
                               FormOp(1), Label(1), TextOp(5), TextOp(6), Label(0xFFFF), kEnd, kEnd})));
}

TEST_F(FormUpdateTest, AFormMapCountsAsAForm) {
  const Bytes mapped = Cat({FormSetOp(kFormSet), FormMapOp(4), Label(1), TextOp(1), Label(0xFFFF), kEnd, kEnd});
  const Bytes f = WithLengthPrefix(FormsPackage(mapped));
  EFI_HII_HANDLE handle = RegisterPackageList(&kFormSet, nullptr, f.data(), static_cast<const void*>(nullptr));
  // buffer_ holds only its label here, so text 1 is removed and nothing takes its place.
  EXPECT_EQ(UpdateFormBetweenLabels(handle, &kFormSet, 4, buffer_, end_), EFI_SUCCESS);
  EXPECT_EQ(hii().ExportBytes(handle),
            PackageList(kFormSet, {FormsPackage(Cat({FormSetOp(kFormSet), FormMapOp(4), Label(1), Label(0xFFFF),
                                                     kEnd, kEnd}))}));
  // The fixture releases only handle_, so lists registered inside a test are unregistered there.
  UnregisterPackageList(handle);
}

TEST_F(FormUpdateTest, AFormWithoutTheLabelsIsLeftAsItWas) {
  IFR_OPCODE_BUFFER* other = OpcodeBufferCreate();
  // A number that none of the registered forms uses.
  AppendLabel(other, 0x4444);
  struct Case {
    const char* name;
    const EFI_GUID* formSet;
    EFI_FORM_ID form;
    IFR_OPCODE_BUFFER* start;
    IFR_OPCODE_BUFFER* end;
  };
  // Each case spoils one argument of a call that would otherwise succeed, so the answer can be
  // traced to that argument.
  const Case cases[] = {
      {"no such start label", &kFormSet, 1, other, end_},
      {"no such end label", &kFormSet, 1, buffer_, other},
      {"no such form", &kFormSet, 3, buffer_, end_},
      {"no such form set", &kAbsentFormSet, 1, buffer_, end_},
  };
  const Bytes before = Registered();
  // Counting the updates also catches a needless one that writes back the same bytes.
  const std::size_t updates = hii().UpdateCount();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(UpdateFormBetweenLabels(handle_, c.formSet, c.form, c.start, c.end), EFI_NOT_FOUND);
    EXPECT_EQ(Registered(), before);
    EXPECT_EQ(hii().UpdateCount(), updates);
  }
  OpcodeBufferFree(other);
}

TEST_F(FormUpdateTest, EveryFormsPackageWithTheLabelsIsUpdatedWithinTheNewList) {
  // Two forms packages with the labels: both grow by the start buffer.
  for (int i = 0; i < 20; ++i) ASSERT_NE(AppendRefOpcode(buffer_, 2, 7, 7, 0, UINT16(i)), nullptr);
  // 20 references of 15 bytes, so each package grows by 300 bytes and the list by 600. The second
  // package must land behind the enlarged first one.
  const Bytes added(buffer_->Data + 21, buffer_->Data + buffer_->Used);
  const Bytes form = Cat({FormSetOp(kFormSet), FormOp(1), Label(1), Label(0xFFFF), kEnd, kEnd});
  const Bytes f = WithLengthPrefix(FormsPackage(form));
  EFI_HII_HANDLE handle =
      RegisterPackageList(&kFormSet, nullptr, f.data(), f.data(), static_cast<const void*>(nullptr));
  EXPECT_EQ(UpdateFormBetweenLabels(handle, &kFormSet, 1, buffer_, end_), EFI_SUCCESS);
  const Bytes updated = FormsPackage(Cat({FormSetOp(kFormSet), FormOp(1), Label(1), added, Label(0xFFFF), kEnd, kEnd}));
  // Both copies must be changed: stopping at the first match would leave the second as it was.
  EXPECT_EQ(hii().ExportBytes(handle), PackageList(kFormSet, {updated, updated}));
  UnregisterPackageList(handle);
}

TEST_F(FormUpdateTest, AnOpcodeOfNoLengthEndsTheWalkInsteadOfLoopingOrOverrunning) {
  struct Case {
    const char* name;
    Bytes forms;
  };
  // A walk that advances by the length would stand still on 0, and on 0x80 too, which is length 0
  // with the scope bit. The last case claims 8 bytes where 3 are left.
  const Case cases[] = {
      {"length 0 before the label", Cat({FormSetOp(kFormSet), FormOp(1), Bytes{EFI_IFR_TEXT_OP, 0}, Label(1),
                                         Label(0xFFFF), kEnd, kEnd})},
      {"length 0 before the end label", Cat({FormSetOp(kFormSet), FormOp(1), Label(1), Bytes{EFI_IFR_TEXT_OP, 0x80},
                                             Label(0xFFFF), kEnd, kEnd})},
      {"last opcode past the package", Cat({FormSetOp(kFormSet), FormOp(1), Label(1), Bytes{EFI_IFR_TEXT_OP, 8, 1}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes f = WithLengthPrefix(FormsPackage(c.forms));
    EFI_HII_HANDLE handle = RegisterPackageList(&kFormSet, nullptr, f.data(), static_cast<const void*>(nullptr));
    ASSERT_NE(handle, nullptr);
    // The walk stops before it has seen both labels, so the answer is the same as for missing
    // ones.
    EXPECT_EQ(UpdateFormBetweenLabels(handle, &kFormSet, 1, buffer_, end_), EFI_NOT_FOUND);
    EXPECT_EQ(hii().ExportBytes(handle), PackageList(kFormSet, {FormsPackage(c.forms)}));
    UnregisterPackageList(handle);
  }
}

TEST_F(FormUpdateTest, TheDatabasesAnswersArePassedOn) {
  IFR_OPCODE_BUFFER* empty = OpcodeBufferCreate();
  // An empty buffer has no first opcode to serve as the label, which is an invalid argument and
  // not a label that was not found.
  EXPECT_EQ(UpdateFormBetweenLabels(handle_, &kFormSet, 1, empty, end_), EFI_INVALID_PARAMETER);
  EXPECT_EQ(UpdateFormBetweenLabels(handle_, &kFormSet, 1, buffer_, empty), EFI_INVALID_PARAMETER);
  OpcodeBufferFree(empty);
  EXPECT_EQ(UpdateFormBetweenLabels(nullptr, &kFormSet, 1, buffer_, end_), EFI_NOT_FOUND);
  hii().FailCall("UpdatePackageList", 1, EFI_DEVICE_ERROR);
  EXPECT_EQ(UpdateFormBetweenLabels(handle_, &kFormSet, 1, buffer_, end_), EFI_DEVICE_ERROR);
  // The first export call succeeds and the second fails, so an error after a good start must be
  // passed on too.
  hii().FailCall("ExportPackageLists", 2, EFI_DEVICE_ERROR);
  EXPECT_EQ(UpdateFormBetweenLabels(handle_, &kFormSet, 1, buffer_, end_), EFI_DEVICE_ERROR);
}

TEST_F(FormUpdateTest, EveryAllocationFailureLeavesTheFormAndThePoolAsTheyWere) {
  ASSERT_NE(AppendCheckboxOpcode(buffer_, 3, 1, 3, 10, 14, 0, 0, nullptr), nullptr);
  const Bytes before = Registered();
  ForEveryAllocationFailure(
      [&] {
        const EFI_STATUS status = UpdateFormBetweenLabels(handle_, &kFormSet, 1, buffer_, end_);
        // A failed run must name the lack of memory and leave the registered list alone, so that
        // the next run starts from the same form.
        if (status != EFI_SUCCESS) {
          EXPECT_EQ(status, EFI_OUT_OF_RESOURCES);
          EXPECT_EQ(Registered(), before);
        }
        // Tells the helper whether the update went through.
        return status == EFI_SUCCESS;
      },
      [] {});
  // Shows that the runs ended in a real update, not just in a row of clean failures.
  EXPECT_NE(Registered(), before);
}

TEST_F(FormUpdateTest, FormsWithAnyOneByteChangedAreWalkedWithinTheirBytes) {
  // Every byte of a good form, in turn, set to values that matter to the
  // walk: lengths of 0, 1 and past the end, scope bits, other opcodes.
  const Bytes good = Cat({FormSetOp(kFormSet), FormOp(1), Label(1), TextOp(5), Label(0xFFFF), kEnd, kEnd});
  // Counts the changed forms that could still be updated.
  std::size_t updated = 0;
  for (std::size_t at = 0; at < good.size(); ++at) {
    // Read as a length byte these are 0, less than a header, a bare header, the maximum of 127, 0
    // with the scope bit, and 127 with it. With 83 bytes in the form this makes 498 runs.
    for (UINT8 value : {UINT8(0x00), UINT8(0x01), UINT8(0x02), UINT8(0x7F), UINT8(0x80), UINT8(0xFF)}) {
      SCOPED_TRACE(testing::Message() << "byte " << at << " = " << int(value));
      Bytes forms = good;
      forms[at] = value;
      const Bytes f = WithLengthPrefix(FormsPackage(forms));
      EFI_HII_HANDLE handle = RegisterPackageList(&kFormSet, nullptr, f.data(), static_cast<const void*>(nullptr));
      ASSERT_NE(handle, nullptr);
      const EFI_STATUS status = UpdateFormBetweenLabels(handle, &kFormSet, 1, buffer_, end_);
      // Either answer can be right. A new prompt in byte 52 leaves the labels findable, while 0 in
      // byte 48 turns label 1 into label 0.
      EXPECT_TRUE(status == EFI_SUCCESS || status == EFI_NOT_FOUND) << status;
      if (status == EFI_NOT_FOUND) {
        EXPECT_EQ(hii().ExportBytes(handle), PackageList(kFormSet, {FormsPackage(forms)}));
      }
      updated += status == EFI_SUCCESS;
      UnregisterPackageList(handle);
    }
  }
  // Without this the test would pass even if every form were refused.
  EXPECT_GT(updated, 0u);
}

// Runs the base fixture with its HII database left out.
class FormUpdateWithoutHiiTest : public HiiLibTest {
  bool WithHii() const override { return false; }
};

TEST_F(FormUpdateWithoutHiiTest, NothingIsCalledThroughAMissingDatabase) {
  IFR_OPCODE_BUFFER* start = OpcodeBufferCreate();
  AppendLabel(start, 1);
  // The start buffer is valid, so it is not the cause. With a database a null handle gives
  // EFI_NOT_FOUND; the other status shows that the missing database is noticed first.
  EXPECT_EQ(UpdateFormBetweenLabels(nullptr, nullptr, 1, start, nullptr), EFI_UNSUPPORTED);
  OpcodeBufferFree(start);
}

}  // namespace
