/*
 * Moves form settings between a driver's byte block and the form browser as configuration strings,
 * and builds and compares the headers of such strings. To read, the browser's text is put behind a
 * placeholder header and the config routing protocol turns it into bytes; to write, routing turns
 * the block into text, and its header is cut off before the browser takes it. The browser protocol
 * is located on first use and kept in a global, while the routing protocol must already be in its
 * library global. Failures show only as null or FALSE, without a status.
 */
#include "lib/hii/HiiConfig.h"

#include "lib/base/Format.h"
#include "lib/base/Pool.h"
#include "lib/base/String.h"
#include "lib/devicepath/DevicePath.h"
#include "lib/driver/LibGlobals.h"
#include "uefi/protocol/HiiConfigRouting.h"

EFI_FORM_BROWSER2_PROTOCOL* LibFormBrowser2 = nullptr;

namespace {

// Counted in characters, without the terminator.
constexpr UINTN kPlaceholderLength = sizeof(PLACEHOLDER_CONFIG_HEADER) / sizeof(CHAR16) - 1;

// Copies no terminator and returns the place after the last character, so calls can be chained;
// the caller makes sure there is room.
CHAR16* AppendTag(CHAR16* At, const CHAR16* Tag) {
  while (*Tag != 0) *At++ = *Tag++;
  return At;
}

// Width digits of Value, upper case; the terminator NumberToWide writes is
// overwritten by whatever comes next.
CHAR16* AppendHex(CHAR16* At, UINT64 Value, UINTN Width) {
  return At + NumberToWide(At, NUMBER_HEX | NUMBER_ZERO_PAD, INT64(Value), Width);
}

// The section of String from Start (included) to End (excluded), or null.
const CHAR16* Section(const CHAR16* String, const CHAR16* Start, const CHAR16* End, UINTN* Length) {
  // The search for End begins at the match of Start, so an End that stands earlier in the string
  // is not taken. In "GUID=ab&NAME=" the section from "GUID=" to "&NAME=" is "GUID=ab", with
  // length 7.
  const CHAR16* from = WideStrFind(String, Start);
  if (from == nullptr) return nullptr;
  const CHAR16* to = WideStrFind(from, End);
  if (to == nullptr) return nullptr;
  *Length = UINTN(to - from);
  return from;
}

BOOLEAN SameSection(const CHAR16* A, const CHAR16* B, const CHAR16* Start, const CHAR16* End) {
  UINTN lengthA = 0, lengthB = 0;
  const CHAR16* a = Section(A, Start, End, &lengthA);
  const CHAR16* b = Section(B, Start, End, &lengthB);
  // A section missing from either string counts as different, even when both lack it.
  if (a == nullptr || b == nullptr || lengthA != lengthB) return FALSE;
  for (UINTN i = 0; i < lengthA; ++i)
    if (a[i] != b[i]) return FALSE;
  return TRUE;
}

}  // namespace

// Changes the string in place, and only between "=" and the next "&", so the capitals in tags such
// as "NAME" stay: "NAME=004A&PATH=0F" becomes "NAME=004a&PATH=0f".
VOID LowerCaseConfigValues(CHAR16* ConfigString) {
  if (ConfigString == nullptr) return;
  BOOLEAN inValue = FALSE;
  for (CHAR16* c = ConfigString; *c != 0; ++c) {
    if (*c == u'=') {
      inValue = TRUE;
    } else if (*c == u'&') {
      inValue = FALSE;
    } else if (inValue && *c >= u'A' && *c <= u'F') {
      *c = CHAR16(*c - u'A' + u'a');
    }
  }
}

// Returns a new pool string the caller frees, or null. A null argument leaves its value empty but
// keeps its tag, so the three tags are present in each header.
CHAR16* BuildConfigHeader(const EFI_GUID* Guid, const CHAR16* Name, EFI_HANDLE DriverHandle) {
  const UINTN nameLength = Name != nullptr ? WideStrLength(Name) : 0;
  const UINT8* path = nullptr;
  UINTN pathSize = 0;
  if (DriverHandle != nullptr) {
    const EFI_DEVICE_PATH_PROTOCOL* devicePath = PathOfHandle(DriverHandle);
    pathSize = PathSize(devicePath);
    // A handle was given but yields no path, which is a failure; an empty path value is kept for
    // callers that pass no handle.
    if (pathSize == 0) return nullptr;
    path = reinterpret_cast<const UINT8*>(devicePath);
  }
  // 4 bytes a path byte and 8 a name character cover their digits; 100
  // bytes cover the GUID's 32 digits, the three tags and the terminator.
  CHAR16* header = static_cast<CHAR16*>(PoolAllocateZeroed((pathSize + 2 * nameLength + 25) * 4));
  if (header == nullptr) return nullptr;
  CHAR16* at = AppendTag(header, u"GUID=");
  if (Guid != nullptr) {
    const UINT8* bytes = reinterpret_cast<const UINT8*>(Guid);
    // The bytes go out in memory order, not in the usual printed form of a GUID: a first field of
    // 0x12345678 becomes "78563412" on a little-endian machine.
    for (UINTN i = 0; i < sizeof(EFI_GUID); ++i) at = AppendHex(at, bytes[i], 2);
  }
  at = AppendTag(at, u"&NAME=");
  // Each character gives four digits, so u'A' becomes "0041".
  for (UINTN i = 0; i < nameLength; ++i) at = AppendHex(at, Name[i], 4);
  at = AppendTag(at, u"&PATH=");
  for (UINTN i = 0; i < pathSize; ++i) at = AppendHex(at, path[i], 2);
  *at = 0;
  LowerCaseConfigValues(header);
  return header;
}

BOOLEAN ConfigHeaderMatches(const CHAR16* ConfigString, const EFI_GUID* Guid, const CHAR16* Name) {
  if (ConfigString == nullptr) return FALSE;
  // Built without a handle, the header still ends in "&PATH=", which the name section needs as its
  // end mark. Its digits are lower case and the comparison is exact, so upper-case digits in
  // ConfigString do not match.
  CHAR16* header = BuildConfigHeader(Guid, Name, nullptr);
  if (header == nullptr) return FALSE;
  BOOLEAN result = TRUE;
  // A null Guid or Name is not compared; with both null, a non-null string matches.
  if (Guid != nullptr) result = SameSection(ConfigString, header, u"GUID=", u"&NAME=");
  if (result && Name != nullptr) result = SameSection(ConfigString, header, u"&NAME=", u"&PATH=");
  PoolFree(header);
  return result;
}

// With Results it hands them to the browser and returns that same pointer, which is not a new
// buffer; without Results it fetches the browser's text into a new pool string the caller frees.
// Null means failure in both cases.
CHAR16* BrowserResults(const EFI_GUID* Guid, const CHAR16* Name, const CHAR16* Results) {
  // A failed search leaves the global null, so the next call tries again.
  if (LibFormBrowser2 == nullptr) {
    if (LibBootServices == nullptr) return nullptr;
    VOID* browser = nullptr;
    if (EFI_ERROR(LibBootServices->LocateProtocol(&EFI_FORM_BROWSER2_PROTOCOL_GUID, nullptr, &browser)))
      return nullptr;
    LibFormBrowser2 = static_cast<EFI_FORM_BROWSER2_PROTOCOL*>(browser);
  }
  UINTN size = 0;
  if (Results != nullptr) {
    EFI_STATUS status =
        LibFormBrowser2->BrowserCallback(LibFormBrowser2, &size, const_cast<CHAR16*>(Results), FALSE, Guid, Name);
    return EFI_ERROR(status) ? nullptr : const_cast<CHAR16*>(Results);
  }
  EFI_STATUS status = LibFormBrowser2->BrowserCallback(LibFormBrowser2, &size, nullptr, TRUE, Guid, Name);
  // The browser has no text to give, which is a success: the caller gets an empty string it can
  // free like the others.
  if (status == EFI_SUCCESS && size == 0) return static_cast<CHAR16*>(PoolAllocateZeroed(sizeof(CHAR16)));
  if (status != EFI_BUFFER_TOO_SMALL) return nullptr;
  // One character more than the browser asked for, so the text is
  // terminated even when the browser fills every byte it named.
  const UINTN room = size;
  CHAR16* buffer = static_cast<CHAR16*>(PoolAllocateZeroed(room + sizeof(CHAR16)));
  if (buffer == nullptr) return nullptr;
  status = LibFormBrowser2->BrowserCallback(LibFormBrowser2, &size, buffer, TRUE, Guid, Name);
  // A size above room means the browser names more text than the buffer was made for, so the
  // result is dropped.
  if (EFI_ERROR(status) || size > room) {
    PoolFree(buffer);
    return nullptr;
  }
  return buffer;
}

// Request must carry its configuration header. The returned string belongs to the caller, as
// SetBrowserBlock shows by freeing it.
CHAR16* BlockToConfigString(const CHAR16* Request, const UINT8* Block, UINTN BlockSize) {
  if (LibHiiConfigRouting == nullptr) return nullptr;
  EFI_STRING config = nullptr;
  const CHAR16* progress = nullptr;
  EFI_STATUS status =
      LibHiiConfigRouting->BlockToConfig(LibHiiConfigRouting, Request, Block, BlockSize, &config, &progress);
  if (EFI_ERROR(status)) return nullptr;
  return config;
}

BOOLEAN GetBrowserBlock(const EFI_GUID* Guid, const CHAR16* Name, UINTN BlockSize, UINT8* Block) {
  if (LibHiiConfigRouting == nullptr) return FALSE;
  CHAR16* results = BrowserResults(Guid, Name, nullptr);
  if (results == nullptr) return FALSE;
  // The 2 extra characters are the "&" between header and text and the terminator.
  const UINTN size = (kPlaceholderLength + WideStrLength(results) + 2) * sizeof(CHAR16);
  CHAR16* response = static_cast<CHAR16*>(PoolAllocate(size));
  if (response != nullptr) (void)FormatWide(response, size, u"%s&%s", PLACEHOLDER_CONFIG_HEADER, results);
  PoolFree(results);
  if (response == nullptr) return FALSE;
  const CHAR16* progress = nullptr;
  // ConfigToBlock may write the size back, so it gets a copy.
  UINTN blockSize = BlockSize;
  EFI_STATUS status = LibHiiConfigRouting->ConfigToBlock(LibHiiConfigRouting, response, Block, &blockSize, &progress);
  PoolFree(response);
  return !EFI_ERROR(status);
}

BOOLEAN SetBrowserBlock(const EFI_GUID* Guid, const CHAR16* Name, UINTN BlockSize, const UINT8* Block,
                        const CHAR16* RequestElement) {
  CHAR16* request = nullptr;
  if (RequestElement != nullptr) {
    // No "&" is added between the two parts, so RequestElement has to bring its own.
    const UINTN size = (kPlaceholderLength + WideStrLength(RequestElement) + 1) * sizeof(CHAR16);
    request = static_cast<CHAR16*>(PoolAllocate(size));
    if (request == nullptr) return FALSE;
    (void)FormatWide(request, size, u"%s%s", PLACEHOLDER_CONFIG_HEADER, RequestElement);
  } else {
    // "&OFFSET=0" takes 9 characters, "&WIDTH=" 7, the digits 16 and the terminator 1, which makes
    // 33. The request covers the whole block.
    const UINTN size = (kPlaceholderLength + 33) * sizeof(CHAR16);
    request = static_cast<CHAR16*>(PoolAllocate(size));
    if (request == nullptr) return FALSE;
    (void)FormatWide(request, size, u"%s&OFFSET=0&WIDTH=%016LX", PLACEHOLDER_CONFIG_HEADER, UINT64(BlockSize));
  }
  CHAR16* response = BlockToConfigString(request, Block, BlockSize);
  PoolFree(request);
  if (response == nullptr) return FALSE;
  // The browser takes the text after the header and its "&"; a response
  // that does not carry the header it was asked with has nothing to give.
  BOOLEAN accepted = FALSE;
  const UINTN length = WideStrLength(response);
  // The length is tested first, so neither this index nor the loop below reads past the end of a
  // short response.
  BOOLEAN framed = length > kPlaceholderLength && response[kPlaceholderLength] == u'&';
  for (UINTN i = 0; framed && i < kPlaceholderLength; ++i) framed = response[i] == PLACEHOLDER_CONFIG_HEADER[i];
  // The pointer that comes back lies inside response, so it is only tested for null and never kept
  // or freed; response itself is freed next.
  if (framed) accepted = BrowserResults(Guid, Name, response + kPlaceholderLength + 1) != nullptr;
  PoolFree(response);
  return accepted;
}
