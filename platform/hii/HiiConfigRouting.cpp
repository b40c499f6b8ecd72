// Configuration strings and byte blocks: the routing protocol's
// BlockToConfig and ConfigToBlock, and the form browser's copy of each
// storage, read and written through BrowserCallback in the same text form.
//
// A value is written as the number that its bytes make in little-endian
// order: the last byte of the field first, two lower-case digits a byte.
// OFFSET and WIDTH are hexadecimal numbers of any length (either case).
#include <cstring>

#include "platform/hii/Hii.h"
#include "platform/hii/HiiBytes.h"
#include "platform/core/Pool.h"

namespace hosted {
namespace {

// Converts between configuration strings and storage bytes in two static functions,
// BlockToConfigText and ConfigToBlockBytes, built on small parsers that move a shared index `at`
// through the text. The routing entry points wrap them with argument checks, injected failures and
// a progress pointer into the caller's own string. BrowserCallback uses the same pair on the
// storages in storages_, adding a header before the conversion because the parsers insist on one.
// Both conversions report failure by status and index, and the protocol entries turn exceptions
// into EFI_OUT_OF_RESOURCES.
bool StartsWith(const std::u16string& s, std::size_t at, const char16_t* tag) {
  const std::size_t n = std::char_traits<char16_t>::length(tag);
  return s.size() - at >= n && s.compare(at, n, tag) == 0;
}

// Skips one run of hexadecimal digits; false when there is none.
bool SkipHex(const std::u16string& s, std::size_t& at) {
  const std::size_t start = at;
  while (at < s.size() && HexDigit(s[at]) >= 0) ++at;
  return at > start;
}

// A number of at most 64 significant bits; false for no digits or more.
bool ReadNumber(const std::u16string& s, std::size_t& at, std::uint64_t& value) {
  // The start is kept only to tell an empty run from a number whose value is zero.
  const std::size_t start = at;
  value = 0;
  while (at < s.size() && HexDigit(s[at]) >= 0) {
    // Once the top four bits are in use, another digit would shift them out. Sixteen f digits are
    // accepted and a seventeenth is refused, while leading zeros may run on without limit.
    if (value >> 60 != 0) return false;
    value = (value << 4) | std::uint64_t(HexDigit(s[at]));
    ++at;
  }
  return at > start;
}

// GUID=<hex>&NAME=<hex>&PATH=<hex>: where the header ends, or npos.
std::size_t HeaderEnd(const std::u16string& s) {
  // Only the shape is checked: each hex run may be empty, and its value is never looked at. The
  // result is the index just after the PATH digits, so the caller must check what follows,
  // normally "&OFFSET=".
  std::size_t at = 0;
  if (!StartsWith(s, at, u"GUID=")) return std::u16string::npos;
  at += 5;
  (void)SkipHex(s, at);
  if (!StartsWith(s, at, u"&NAME=")) return std::u16string::npos;
  at += 6;
  (void)SkipHex(s, at);
  if (!StartsWith(s, at, u"&PATH=")) return std::u16string::npos;
  at += 6;
  (void)SkipHex(s, at);
  return at;
}

// &OFFSET=<n>&WIDTH=<n> at `at`; on success `at` is past it.
bool ReadBlockElement(const std::u16string& s, std::size_t& at, std::uint64_t& offset, std::uint64_t& width) {
  // On failure `at` may already have moved into the element, so callers remember where it began. A
  // width of zero is refused, which means an accepted element covers at least one byte.
  if (!StartsWith(s, at, u"&OFFSET=")) return false;
  at += 8;
  if (!ReadNumber(s, at, offset)) return false;
  if (!StartsWith(s, at, u"&WIDTH=")) return false;
  at += 7;
  return ReadNumber(s, at, width) && width != 0;
}

// Comparing the width with what is left after the offset avoids the sum offset + width, which
// could wrap for 64-bit input. With size 8, offset 6 and width 2 fit, but offset 6 and width 3 do
// not.
bool FitsIn(std::uint64_t offset, std::uint64_t width, std::size_t size) {
  return offset <= size && width <= size - offset;
}

constexpr char16_t kDigits[] = u"0123456789abcdef";

// Returns a terminated copy in pool memory, or null when the allocation fails. `caller` is handed
// to the pool with the request, so the protocol entry has to supply it.
CHAR16* ToPool(Platform& platform, const std::u16string& text, const void* caller) {
  auto* out = static_cast<CHAR16*>(platform.pool().AllocateForCaller((text.size() + 1) * sizeof(CHAR16), caller));
  if (out != nullptr) std::memcpy(out, text.c_str(), (text.size() + 1) * sizeof(CHAR16));
  return out;
}

}  // namespace

EFI_STATUS Hii::BlockToConfigText(const std::u16string& request, const UINT8* block, std::size_t blockSize,
                                  std::u16string& config, std::size_t& progress) {
  // Copies the header and then each element, adding its value. On an error `config` holds the
  // elements converted so far, so callers should use it only on success. A request with nothing
  // after the header succeeds and yields the header alone.
  progress = 0;
  const std::size_t header = HeaderEnd(request);
  if (header == std::u16string::npos) return EFI_INVALID_PARAMETER;
  config.assign(request, 0, header);
  std::size_t at = header;
  while (at < request.size()) {
    const std::size_t element = at;
    std::uint64_t offset = 0, width = 0;
    if (!ReadBlockElement(request, at, offset, width)) {
      // The index points one past the start of the failing element, which is the "O" of OFFSET
      // when the element begins with "&".
      progress = element + 1;
      return EFI_INVALID_PARAMETER;
    }
    if (!FitsIn(offset, width, blockSize)) {
      progress = element + 1;
      // A well-formed element that reaches outside the block gets a different status from a syntax
      // error.
      return EFI_DEVICE_ERROR;
    }
    // The element is copied as the caller wrote it, so the digit case and leading zeros of OFFSET
    // and WIDTH survive in the result.
    config.append(request, element, at - element);
    config += u"&VALUE=";
    // Counts down from the last byte; testing before the decrement lets the unsigned index stop at
    // zero. Bytes 34 12 at offset 0 with width 2 come out as "&VALUE=1234".
    for (std::uint64_t i = width; i-- > 0;) {
      const UINT8 b = block[offset + i];
      config.push_back(kDigits[b >> 4]);
      config.push_back(kDigits[b & 0xF]);
    }
  }
  progress = request.size();
  return EFI_SUCCESS;
}

EFI_STATUS Hii::ConfigToBlockBytes(const std::u16string& response, UINT8* block, std::size_t& blockSize,
                                   std::size_t& progress) {
  // Works in two passes: the text is parsed completely and its extent measured before a byte is
  // written. A syntax error or a block that is too small therefore leaves the block untouched.
  progress = 0;
  const std::size_t header = HeaderEnd(response);
  if (header == std::u16string::npos) return EFI_INVALID_PARAMETER;
  struct Write {
    std::uint64_t offset;
    std::uint64_t width;
    std::size_t digits;  // index of the value's first digit
    std::size_t count;   // number of digits
  };
  std::vector<Write> writes;
  // One past the highest byte written by an element so far, which is the block size the response
  // needs. Gaps between elements count towards it but are not written.
  std::uint64_t end = 0;
  std::size_t at = header;
  // A second header starts the next storage's configuration: not ours.
  while (at < response.size() && !StartsWith(response, at, u"&GUID=")) {
    const std::size_t element = at;
    Write w{};
    // The && chain stops at the first part that is missing, and `ok` then carries the result
    // through the digit checks below.
    bool ok = ReadBlockElement(response, at, w.offset, w.width) && StartsWith(response, at, u"&VALUE=");
    if (ok) {
      at += 7;
      w.digits = at;
      // At least one digit is required, so an empty "VALUE=" is refused.
      ok = SkipHex(response, at);
      w.count = at - w.digits;
      // Leading zeros beyond the field are harmless; real digits are not.
      for (std::size_t extra = 0; ok && w.count > 2 * w.width && extra < w.count - 2 * w.width; ++extra)
        ok = response[w.digits + extra] == u'0';
    }
    // The second test catches an offset and width whose sum wraps past 64 bits; without it `end`
    // would come out too small and the size check below would let the write through.
    if (!ok || w.offset + w.width < w.offset) {
      progress = element + 1;
      return EFI_INVALID_PARAMETER;
    }
    if (w.offset + w.width > end) end = w.offset + w.width;
    writes.push_back(w);
  }
  // The caller learns the needed size through blockSize and can retry. Elements at offset 0 width
  // 2 and offset 6 width 2 need 8 bytes.
  if (end > blockSize) {
    progress = header;
    blockSize = std::size_t(end);
    return EFI_BUFFER_TOO_SMALL;
  }
  // Writes happen in text order, so where two elements overlap the later one wins.
  for (const Write& w : writes) {
    for (std::uint64_t i = 0; i < w.width; ++i) {
      // Byte i of the field is made of the digit pair i places from the end.
      UINT8 b = 0;
      for (std::size_t d = 0; d < 2; ++d) {
        const std::uint64_t fromEnd = 2 * i + d;
        // A value shorter than its field is padded with zeros at the high end. With width 2,
        // "VALUE=1234" gives bytes 34 12 and "VALUE=5" gives 05 00.
        if (fromEnd < w.count) b |= UINT8(HexDigit(response[w.digits + w.count - 1 - fromEnd]) << (4 * d));
      }
      block[w.offset + i] = b;
    }
  }
  // On success the size becomes the extent written, which may be less than the size passed in; it
  // is 0 when no element follows the header.
  blockSize = std::size_t(end);
  // This is the end of the text, or the "&" of a following "&GUID=" where parsing stopped.
  progress = at;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Hii::BlockToConfig(const EFI_HII_CONFIG_ROUTING_PROTOCOL* This, const CHAR16* ConfigRequest,
                                     const UINT8* Block, UINTN BlockSize, EFI_STRING* Config,
                                     const CHAR16** Progress) {
  Hii& self = Of(This);
  // Must be taken here in the entry point: inside ToPool the return address would lead back into
  // this function instead of to the protocol's caller.
  const void* caller = __builtin_return_address(0);
  if (Progress == nullptr || Config == nullptr) return EFI_INVALID_PARAMETER;
  *Progress = ConfigRequest;
  if (ConfigRequest == nullptr || Block == nullptr) return EFI_INVALID_PARAMETER;
  EFI_STATUS injected;
  // Comes after the argument checks, so a call refused for a null pointer does not use up the
  // countdown set by FailCall.
  if (self.ShouldFail("BlockToConfig", injected)) return injected;
  try {
    const std::u16string request(ConfigRequest);
    std::u16string config;
    std::size_t progress = 0;
    EFI_STATUS status = BlockToConfigText(request, Block, BlockSize, config, progress);
    *Progress = ConfigRequest + progress;
    if (EFI_ERROR(status)) return status;
    // The text is built in a host string first and copied to the pool only after full success, so
    // a failed conversion leaves no allocation for the caller to free.
    CHAR16* out = ToPool(self.platform_, config, caller);
    if (out == nullptr) {
      *Progress = ConfigRequest;
      return EFI_OUT_OF_RESOURCES;
    }
    *Config = out;
    return EFI_SUCCESS;
  } catch (...) {
    return EFI_OUT_OF_RESOURCES;
  }
}

EFI_STATUS EFIAPI Hii::ConfigToBlock(const EFI_HII_CONFIG_ROUTING_PROTOCOL* This, const CHAR16* ConfigResp,
                                     UINT8* Block, UINTN* BlockSize, const CHAR16** Progress) {
  Hii& self = Of(This);
  if (Progress == nullptr) return EFI_INVALID_PARAMETER;
  *Progress = ConfigResp;
  // A null block is accepted together with a size of 0, which lets a caller ask for the needed
  // size first.
  if (ConfigResp == nullptr || BlockSize == nullptr || (Block == nullptr && *BlockSize != 0))
    return EFI_INVALID_PARAMETER;
  EFI_STATUS injected;
  if (self.ShouldFail("ConfigToBlock", injected)) return injected;
  try {
    const std::u16string response(ConfigResp);
    std::size_t size = *BlockSize;
    std::size_t progress = 0;
    EFI_STATUS status = ConfigToBlockBytes(response, Block, size, progress);
    *Progress = ConfigResp + progress;
    // For other failures the caller's size stays as it was passed in.
    if (status == EFI_SUCCESS || status == EFI_BUFFER_TOO_SMALL) *BlockSize = size;
    return status;
  } catch (...) {
    return EFI_OUT_OF_RESOURCES;
  }
}

void Hii::OpenBrowserStorage(const EFI_GUID& guid, const std::u16string& name, std::vector<UINT8> bytes) {
  // Both guid and name are given, so the match is exact and a guid and name pair is held only
  // once. Adding or erasing an entry can move the others, so a Storage pointer must not be kept
  // across these calls.
  Storage* s = FindStorage(&guid, name.c_str());
  if (s != nullptr)
    s->bytes = std::move(bytes);
  else
    storages_.push_back(Storage{guid, name, std::move(bytes)});
}

void Hii::CloseBrowserStorage(const EFI_GUID& guid, const std::u16string& name) {
  for (auto it = storages_.begin(); it != storages_.end(); ++it) {
    if (std::memcmp(&it->guid, &guid, sizeof guid) == 0 && it->name == name) {
      // Erasing invalidates the iterator, hence the immediate return. Closing a storage that is
      // not open does nothing.
      storages_.erase(it);
      return;
    }
  }
}

std::optional<std::vector<UINT8>> Hii::BrowserStorage(const EFI_GUID& guid, const std::u16string& name) const {
  // Returns a copy. An open storage with no bytes gives an empty vector, while one that is not
  // open gives nullopt.
  for (const Storage& s : storages_)
    if (std::memcmp(&s.guid, &guid, sizeof guid) == 0 && s.name == name) return s.bytes;
  return std::nullopt;
}

// Null names the only storage open, as a browser showing one form set would.
Hii::Storage* Hii::FindStorage(const EFI_GUID* guid, const CHAR16* name) {
  // With several storages open, two nulls are ambiguous and find nothing. A single null acts as a
  // wildcard below, where the first match in opening order is taken.
  if (guid == nullptr && name == nullptr) return storages_.size() == 1 ? &storages_.front() : nullptr;
  for (Storage& s : storages_) {
    if (guid != nullptr && std::memcmp(&s.guid, guid, sizeof *guid) != 0) continue;
    if (name != nullptr && s.name != name) continue;
    return &s;
  }
  return nullptr;
}

EFI_STATUS EFIAPI Hii::BrowserCallback(const EFI_FORM_BROWSER2_PROTOCOL* This, UINTN* ResultsDataSize,
                                       EFI_STRING ResultsData, BOOLEAN RetrieveData, const EFI_GUID* VariableGuid,
                                       const CHAR16* VariableName) {
  Hii& self = Of(This);
  EFI_STATUS injected;
  if (self.ShouldFail("BrowserCallback", injected)) return injected;
  if (ResultsDataSize == nullptr) return EFI_INVALID_PARAMETER;
  Storage* storage = self.FindStorage(VariableGuid, VariableName);
  if (storage == nullptr) return EFI_NOT_FOUND;
  try {
    // Serves only to satisfy HeaderEnd, which checks the form and ignores the values. It is
    // stripped again on reading and never reaches the caller.
    static const std::u16string kHeader = u"GUID=00000000000000000000000000000000&NAME=0000&PATH=00";
    if (RetrieveData) {
      // The storage size as 16 hex digits, highest first, plus the terminator. A size of 26
      // becomes "000000000000001a".
      char16_t width[17];
      for (int i = 0; i < 16; ++i) width[i] = kDigits[(storage->bytes.size() >> (4 * (15 - i))) & 0xF];
      width[16] = 0;
      std::u16string config;
      std::size_t progress = 0;
      // An empty storage would need "WIDTH=0", which ReadBlockElement refuses, so it is answered
      // with an empty body.
      if (storage->bytes.empty()) {
        config = kHeader;
      } else {
        EFI_STATUS status = BlockToConfigText(kHeader + u"&OFFSET=0&WIDTH=" + width, storage->bytes.data(),
                                              storage->bytes.size(), config, progress);
        if (EFI_ERROR(status)) return status;
      }
      // The browser hands out the body only: what follows the header's "&".
      const std::u16string body = config.size() > kHeader.size() ? config.substr(kHeader.size() + 1) : u"";
      // Counted in bytes with the terminator. A two-byte storage gives a body of 42 characters, so
      // 86 bytes are needed.
      const UINTN needed = (body.size() + 1) * sizeof(CHAR16);
      // A null buffer is a size query whatever size came with it.
      if (*ResultsDataSize < needed || ResultsData == nullptr) {
        *ResultsDataSize = needed;
        return EFI_BUFFER_TOO_SMALL;
      }
      std::memcpy(ResultsData, body.c_str(), needed);
      *ResultsDataSize = needed;
      return EFI_SUCCESS;
    }
    if (ResultsData == nullptr) return EFI_INVALID_PARAMETER;
    const std::u16string body(ResultsData);
    // The conversion works on a copy, and the storage is replaced only after it succeeds. Bytes
    // that the text does not name keep their values.
    std::vector<UINT8> bytes = storage->bytes;
    std::size_t size = bytes.size();
    std::size_t progress = 0;
    EFI_STATUS status = ConfigToBlockBytes(kHeader + u"&" + body, bytes.data(), size, progress);
    // Recorded before the status is checked, so LastBrowserWrite also shows a text that was
    // refused.
    self.lastBrowserWrite_ = body;
    // Includes EFI_BUFFER_TOO_SMALL: a write past the end is refused, since a storage does not
    // grow through this call.
    if (EFI_ERROR(status)) return EFI_INVALID_PARAMETER;
    storage->bytes = std::move(bytes);
    return EFI_SUCCESS;
  } catch (...) {
    return EFI_OUT_OF_RESOURCES;
  }
}

}  // namespace hosted
