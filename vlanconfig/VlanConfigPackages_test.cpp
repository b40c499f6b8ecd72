// The compiled form set, opcode by opcode: what the browser and the driver
// rely on (ids, storage, offsets, limits, flags and the two labels).
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "vlanconfig/VlanConfigPort.h"

namespace {

// Turns the compiled form package into one line of text per opcode of interest and compares the
// lines with a fixed list. Decode walks the opcodes by their own length bytes and hands the shared
// parts to Question, Guid, Hex and this little-endian reader, which turns the bytes 34 12 into
// 0x1234. Since order and count are compared too, an added, lost or moved opcode of a decoded kind
// fails the test.
UINT32 Le(const UINT8* p, unsigned n) {
  UINT32 v = 0;
  for (unsigned i = 0; i < n; ++i) v |= UINT32(p[i]) << (8 * i);
  return v;
}

std::string Hex(UINT32 v) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%X", v);
  return text;
}

// The first three fields are stored little-endian and the last eight bytes in reading order. The
// text takes 36 characters and a terminator, which fits the buffer.
std::string Guid(const UINT8* p) {
  char text[40];
  std::snprintf(text, sizeof text, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", Le(p, 4), Le(p + 4, 2),
                Le(p + 6, 2), p[8], p[9], p[10], p[11], p[12], p[13], p[14], p[15]);
  return text;
}

// prompt, help, question id, varstore id, offset, question flags.
std::string Question(const UINT8* q) {
  // Expects q just past the two-byte opcode header. The fields read here fill 11 bytes, so
  // whatever is specific to an opcode starts at p + 13 in Decode.
  return "prompt " + std::to_string(Le(q, 2)) + " help " + std::to_string(Le(q + 2, 2)) + " id " +
         Hex(Le(q + 4, 2)) + " store " + std::to_string(Le(q + 6, 2)) + " offset " + std::to_string(Le(q + 8, 2)) +
         " flags " + Hex(q[10]);
}

std::vector<std::string> Decode(const UINT8* forms) {
  std::vector<std::string> out;
  // The 24-bit length counts from the package header, which follows the prefix. With a length of
  // 100 the opcodes run from offset 8 up to, but not including, 104.
  const UINT32 length = Le(forms + 4, 3);  // after the 32-bit length prefix
  const UINT8* p = forms + 8;
  const UINT8* end = forms + 4 + length;
  while (p + 2 <= end) {
    // The top bit marks an opcode that opens a scope and is not part of the length: 0x8E means 14
    // bytes.
    const UINT8 n = p[1] & 0x7F;
    // A length below 2 could stall the walk and one past the end would read outside the package.
    // The extra entry makes the comparison fail.
    if (n < 2 || p + n > end) {
      out.push_back("malformed");
      break;
    }
    switch (p[0]) {
      case 0x0E:
        out.push_back("formset " + Guid(p + 2) + " title " + std::to_string(Le(p + 18, 2)) + " help " +
                      std::to_string(Le(p + 20, 2)) + " class " + Guid(p + 23));
        break;
      case 0x5C:
        out.push_back("defaultstore " + std::to_string(Le(p + 4, 2)));
        break;
      case 0x24:
        out.push_back("varstore " + std::to_string(Le(p + 18, 2)) + " " + Guid(p + 2) + " size " +
                      std::to_string(Le(p + 20, 2)) + " " + reinterpret_cast<const char*>(p + 22));
        break;
      case 0x01:
        out.push_back("form " + std::to_string(Le(p + 2, 2)) + " title " + std::to_string(Le(p + 4, 2)));
        break;
      case 0x0F:
        out.push_back("ref " + Question(p + 2) + " form " + std::to_string(Le(p + 13, 2)));
        break;
      case 0x02:
        out.push_back("subtitle " + std::to_string(Le(p + 2, 2)));
        break;
      case 0x07: {
        // The limits are as wide as the value. Type 0x11 gives 2 bytes, so min, max and step sit
        // at 14, 16 and 18; type 0x10 gives 1 byte, so they sit at 14, 15 and 16.
        const unsigned size = 1u << (p[13] & 0x03);
        const UINT8* v = p + 14;
        // type: the size in bits 0-1, unsigned decimal display 0x10.
        out.push_back("numeric " + Question(p + 2) + " type " + Hex(p[13]) + " min " + std::to_string(Le(v, size)) +
                      " max " + std::to_string(Le(v + size, size)) + " step " +
                      std::to_string(Le(v + 2 * size, size)));
        break;
      }
      case 0x0C:
        out.push_back("action " + Question(p + 2));
        break;
      case 0x5F:
        // Vendor opcodes share this number; the byte after the GUID selects the kind, and those
        // other than labels add no line.
        if (p[18] == 0) out.push_back("label " + Hex(Le(p + 19, 2)));
        break;
      default:
        break;  // END and scope-closing opcodes: the structure is the browser tests' concern
    }
    p += n;
  }
  return out;
}

TEST(VlanConfigPackages, TheFormSetHasEveryIdStorageLimitAndFlagTheDriverUses) {
  // The varstore size and the numeric offsets must agree with VLAN_FORM_DATA, and the question ids
  // with the VLAN_Q_ constants; change them together.
  const std::vector<std::string> expected = {
      "formset D79DF6B0-EF44-43BD-9797-43E93BCF5FA8 title 2 help 3 class 93039971-8545-4B04-B45E-32EB8326040E",
      "defaultstore 0",
      "defaultstore 1",
      "varstore 1 D79DF6B0-EF44-43BD-9797-43E93BCF5FA8 size 104 VlanNvData",
      "form 2 title 4",
      "ref prompt 18 help 19 id 0x3000 store 0 offset 0 flags 0x4 form 1",
      "form 1 title 4",
      "subtitle 6",
      "numeric prompt 7 help 8 id 0x1 store 1 offset 0 flags 0x0 type 0x11 min 0 max 4094 step 0",
      "numeric prompt 9 help 10 id 0x2 store 1 offset 2 flags 0x0 type 0x10 min 0 max 7 step 0",
      "action prompt 11 help 12 id 0x1000 store 0 offset 0 flags 0x4",
      "subtitle 17",
      "subtitle 13",
      "label 0x1",
      "label 0xFFFF",
      "action prompt 15 help 16 id 0x2000 store 0 offset 0 flags 0x4",
  };
  const std::vector<std::string> decoded = Decode(VlanConfigFormForms);
  // Stops on a count mismatch, which keeps the indexing below within both vectors.
  ASSERT_EQ(decoded.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(decoded[i], expected[i]) << i;
}

}  // namespace
