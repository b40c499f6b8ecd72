// Fuzzes the readers of a target's login texts: the splitter, the check and
// merge of the operational answers (the text cut into the parts of a
// response that continues over several PDUs) and the redirection's
// TargetAddress. Each gets its own copy of exactly the text's size, so a
// read past the length is caught.
//
// Input: one byte with the number of cuts (low two bits), a 16-bit offset
// per cut, then the text.
#include <cstring>
#include <memory>
#include <vector>

#include "iscsi/IscsiLoginKeys.h"
#include "testing/FuzzPlatform.h"

namespace {

using fuzz_support::FuzzPlatform;
using fuzz_support::InputReader;

// A pointer into [Text, Text + Length) whose string ends inside it.
bool WithinText(const CHAR8* Pointer, const CHAR8* Text, UINT32 Length) {
  if (Pointer < Text || Pointer >= Text + Length) return false;
  return std::memchr(Pointer, 0, size_t(Text + Length - Pointer)) != nullptr;
}

void Split(const std::vector<UINT8>& text) {
  const UINT32 length = UINT32(text.size());
  std::unique_ptr<CHAR8[]> copy(new CHAR8[length == 0 ? 1 : length]);
  if (length != 0) std::memcpy(copy.get(), text.data(), length);
  LIST_LINK* list = SplitTextKeys(copy.get(), length);
  if (list == nullptr) return;
  LIST_FOR_EACH(link, list) {
    TEXT_KEY_ENTRY* entry = LIST_CONTAINER(link, TEXT_KEY_ENTRY, Link);
    if (!WithinText(entry->Key, copy.get(), length) || !WithinText(entry->Value, copy.get(), length) ||
        entry->Key[0] == '\0') {
      FuzzPlatform::Fail("a split pair lies outside its text or has an empty key");
    }
  }
  (void)TakeTextKey(list, "MaxRecvDataSegmentLength");
  (void)TakeTextKey(list, "TargetAddress");
  DiscardTextKeys(list);
}

void CheckAnswer(const std::vector<UINT8>& text, std::vector<UINT32> cuts) {
  auto session = std::make_unique<ISCSI_SESSION_STATE>();
  std::memset(session.get(), 0, sizeof *session);
  InitSessionState(session.get(), /* ValuesOnly= */ FALSE);
  auto connection = std::make_unique<ISCSI_CONNECTION_STATE>();
  std::memset(connection.get(), 0, sizeof *connection);
  connection->Signature = ISCSI_CONNECTION_SIGNATURE;
  connection->Session = session.get();
  PacketQueueInit(&connection->ReplyParts);
  connection->MaxRecvDataSegmentLength = ISCSI_DEFAULT_MAX_RECV_DATA_SEGMENT_LENGTH;

  cuts.push_back(UINT32(text.size()));
  UINT32 from = 0;
  for (UINT32 to : cuts) {
    if (to < from) continue;
    // Each part in a buffer of its exact size.
    PACKET_BUFFER* part = PacketBufferAllocate(to > from ? to - from : 1);
    if (part == nullptr) FuzzPlatform::Fail("no buffer for a reply part");
    if (to > from) std::memcpy(PacketBufferReserve(part, to - from, FALSE), text.data() + from, to - from);
    PacketQueueAppend(&connection->ReplyParts, part);
    from = to;
  }
  if (CheckOperationalReply(connection.get()) == EFI_SUCCESS) {
    const UINT32 mrdsl = connection->MaxRecvDataSegmentLength;
    if (mrdsl < 512 || mrdsl > 0xFFFFFF) FuzzPlatform::Fail("an accepted MaxRecvDataSegmentLength out of range");
  }
  PacketQueueFlush(&connection->ReplyParts);
}

void Redirect(const std::vector<UINT8>& text) {
  auto session = std::make_unique<ISCSI_SESSION_STATE>();
  std::memset(session.get(), 0, sizeof *session);
  InitSessionState(session.get(), /* ValuesOnly= */ FALSE);
  session->Settings.TargetTcpPort.Set(1234);
  const EFI_IPv4_ADDRESS before = {{192, 0, 2, 1}};
  session->Settings.TargetIpAddress = before;
  const UINT32 length = UINT32(text.size());
  std::unique_ptr<CHAR8[]> copy(new CHAR8[length == 0 ? 1 : length]);
  if (length != 0) std::memcpy(copy.get(), text.data(), length);
  EFI_STATUS status = ApplyTargetAddress(session.get(), copy.get(), length);
  if (status != EFI_SUCCESS && (session->Settings.TargetTcpPort.Get() != 1234 ||
                                std::memcmp(&session->Settings.TargetIpAddress, &before, sizeof before) != 0)) {
    FuzzPlatform::Fail("a refused redirection changed the target");
  }
  if (status == EFI_SUCCESS && session->Settings.TargetTcpPort.Get() == 0) {
    FuzzPlatform::Fail("a redirection to port 0");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const UINT8* data, size_t size) {
  InputReader input(data, size);
  std::vector<UINT32> offsets;
  for (UINT8 cuts = input.Byte() & 3; cuts > 0; --cuts) offsets.push_back(input.Word());
  const std::vector<UINT8> text = input.Rest();
  if (text.size() > ISCSI_LOGIN_TEXT_MAX * 2) return -1;  // longer than any response text
  std::vector<UINT32> cuts;
  for (UINT32 offset : offsets) cuts.push_back(text.empty() ? 0 : offset % UINT32(text.size() + 1));

  FuzzPlatform platform;
  Split(text);
  CheckAnswer(text, cuts);
  Redirect(text);
  return 0;
}
