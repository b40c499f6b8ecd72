// Fuzzes the conversions between stored fields and the texts of the form,
// the variable names, DHCP and CHAP: every parser on the input as text, and
// every formatter on its bytes, each into a buffer of exactly the size it
// is documented to need, so a write or read past it is caught. What parses
// must come back the same through its formatter.
//
// Input: the hexadecimal capacity (a byte), the address size and the VLAN
// id of a port name (a byte, 16 bits), then the text; the text's bytes in
// pairs are also the text of the wide-character parsers.
#include <cstring>
#include <memory>
#include <vector>

#include "iscsi/IscsiTextConversions.h"
#include "lib/net/Ipv4.h"
#include "platform/console/Console.h"
#include "testing/FuzzPlatform.h"

namespace {

using fuzz_support::FuzzPlatform;
using fuzz_support::InputReader;

// A terminated copy of exactly Length + 1 elements.
template <typename Char>
std::unique_ptr<Char[]> Terminated(const Char* text, size_t length) {
  std::unique_ptr<Char[]> copy(new Char[length + 1]);
  if (length != 0) std::memcpy(copy.get(), text, length * sizeof(Char));
  copy[length] = 0;
  return copy;
}

size_t WideLength(const CHAR16* text) {
  size_t n = 0;
  while (text[n] != 0) ++n;
  return n;
}

// The wide text back as ASCII, in a buffer of its exact size.
std::unique_ptr<CHAR8[]> Narrow(const CHAR16* text) {
  std::unique_ptr<CHAR8[]> ascii(new CHAR8[WideLength(text) + 1]);
  WideToAscii(text, ascii.get());
  return ascii;
}

void Addresses(const CHAR8* text) {
  UINT8 ip[4] = {9, 9, 9, 9};
  if (TextToIp4(text, ip) != EFI_SUCCESS) {
    if (ip[0] != 9 || ip[1] != 9 || ip[2] != 9 || ip[3] != 9) FuzzPlatform::Fail("a refused address was written");
    return;
  }
  CHAR16 shown[IP4_TEXT_UNITS];
  (void)Ip4ToText(ip, shown);
  UINT8 back[4] = {};
  if (TextToIp4(Narrow(shown).get(), back) != EFI_SUCCESS || std::memcmp(back, ip, 4) != 0) {
    FuzzPlatform::Fail("an address does not come back through its text");
  }
}

void Luns(const CHAR8* text) {
  UINT8 lun[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  if (TextToLun(text, lun) != EFI_SUCCESS) {
    const UINT8 before[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    if (std::memcmp(lun, before, 8) != 0) FuzzPlatform::Fail("a refused LUN was written");
    return;
  }
  CHAR16 shown[LUN_TEXT_UNITS];
  LunToText(lun, shown);
  UINT8 back[8] = {};
  if (TextToLun(Narrow(shown).get(), back) != EFI_SUCCESS || std::memcmp(back, lun, 8) != 0) {
    FuzzPlatform::Fail("a LUN does not come back through its text");
  }
}

void Hex(const CHAR8* text, UINTN capacity) {
  std::unique_ptr<UINT8[]> bytes(new UINT8[capacity == 0 ? 1 : capacity]);
  UINTN count = capacity;
  EFI_STATUS status = HexTextToBytes(bytes.get(), &count, text);
  if (count > capacity) FuzzPlatform::Fail("more bytes decoded than there is room for");
  if (status != EFI_SUCCESS || count == 0) return;  // no text stands for no bytes
  UINTN size = 2 * count + 3;
  std::unique_ptr<CHAR8[]> shown(new CHAR8[size]);
  if (BytesToHexText(bytes.get(), count, shown.get(), &size) != EFI_SUCCESS || size != 2 * count + 3) {
    FuzzPlatform::Fail("hexadecimal text of the documented size refused");
  }
  std::unique_ptr<UINT8[]> back(new UINT8[count == 0 ? 1 : count]);
  UINTN backCount = count;
  if (HexTextToBytes(back.get(), &backCount, shown.get()) != EFI_SUCCESS || backCount != count ||
      (count != 0 && std::memcmp(back.get(), bytes.get(), count) != 0)) {
    FuzzPlatform::Fail("bytes do not come back through their hexadecimal text");
  }
}

void Widening(const CHAR8* text, size_t length) {
  std::unique_ptr<CHAR16[]> wide(new CHAR16[length + 1]);
  AsciiToWide(text, wide.get());
  std::unique_ptr<CHAR8[]> ascii = Narrow(wide.get());
  if (std::strcmp(ascii.get(), text) != 0) FuzzPlatform::Fail("a text does not come back through wide characters");
}

void WideTexts(FuzzPlatform& platform, const CHAR16* text) {
  const size_t length = WideLength(text);
  std::unique_ptr<CHAR8[]> ascii = Narrow(text);
  if (std::strlen(ascii.get()) != length) FuzzPlatform::Fail("narrowing ended a text early");

  std::unique_ptr<CHAR16[]> trimmed = Terminated(text, length);
  TrimChar(trimmed.get(), length == 0 ? u' ' : text[0]);

  // A refused length waits for a key in its pop-up.
  platform.platform().console().QueueKey(u'\r');
  UINT8 isid[6] = {0x0A, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
  EFI_STATUS status = TextToIsid(text, isid);
  if ((status == EFI_SUCCESS) != (length == 6)) FuzzPlatform::Fail("an ISID of the wrong length taken");
  if (isid[0] != 0x0A || isid[1] != 0xBB || isid[2] != 0xCC) FuzzPlatform::Fail("the ISID's fixed part changed");
}

void Formatters(const std::vector<UINT8>& bytes, UINT8 macSize, UINT16 vlanId) {
  std::vector<UINT8> padded(bytes);
  padded.resize(macSize > 8 ? macSize : 8);
  std::unique_ptr<UINT8[]> mac(new UINT8[macSize == 0 ? 1 : macSize]);
  if (macSize != 0) std::memcpy(mac.get(), padded.data(), macSize);
  CHAR16 name[PORT_NAME_UNITS];
  MacToPortName(mac.get(), macSize, vlanId, name);
  CHAR16 isidText[ISID_TEXT_UNITS];
  if (IsidToText(padded.data(), isidText) != EFI_SUCCESS || WideLength(isidText) != 12) {
    FuzzPlatform::Fail("an ISID not shown as twelve digits");
  }
  CHAR16 lunText[LUN_TEXT_UNITS];
  LunToText(padded.data(), lunText);
  UINT8 lun[8] = {};
  if (TextToLun(Narrow(lunText).get(), lun) != EFI_SUCCESS || std::memcmp(lun, padded.data(), 8) != 0) {
    FuzzPlatform::Fail("a LUN's text is not taken back");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const UINT8* data, size_t size) {
  InputReader input(data, size);
  const UINTN capacity = input.Byte();
  const UINT8 macSize = input.Byte();
  const UINT16 vlanId = input.Word();
  const std::vector<UINT8> rest = input.Rest();
  if (rest.size() > 4096) return -1;

  const CHAR8* raw = reinterpret_cast<const CHAR8*>(rest.data());
  size_t length = 0;
  while (length < rest.size() && raw[length] != '\0') ++length;
  std::unique_ptr<CHAR8[]> text = Terminated(raw, length);

  std::vector<CHAR16> units(rest.size() / 2);
  if (!units.empty()) std::memcpy(units.data(), rest.data(), units.size() * 2);
  size_t wideLength = 0;
  while (wideLength < units.size() && units[wideLength] != 0) ++wideLength;
  std::unique_ptr<CHAR16[]> wide = Terminated(units.data(), wideLength);

  FuzzPlatform platform;
  Addresses(text.get());
  Luns(text.get());
  Hex(text.get(), capacity);
  Widening(text.get(), length);
  WideTexts(platform, wide.get());
  Formatters(rest, macSize, vlanId);
  return 0;
}
