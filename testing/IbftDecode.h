// A reader of iSCSI Boot Firmware Table bytes, for tests and tools: it
// checks the table as an operating system would before trusting it (the
// signature, the length against the bytes there are, the checksum, every
// structure's offset, identity and length, every string's offset and
// length, and that no string lies over a structure, as a table whose heap
// ran into its structures would have it) and gives each boot record's fields under the names the OS's
// initiator tools show for a firmware boot record (iface.initiatorname,
// node.name, node.conn[0].address, ...). CHAP secrets are never given:
// their fields say only how long they are.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace testing_support {

struct IbftBootRecord {
  std::vector<std::pair<std::string, std::string>> fields;  // in display order
  // The field's value; empty when there is no such field.
  std::string Get(const std::string& key) const;
  bool Has(const std::string& key) const;
};

struct IbftDecoded {
  bool ok = false;
  std::string error;  // the first fault found, when !ok
  std::string oemId;
  std::string oemTableId;
  std::string initiatorName;
  bool initiatorValid = false;
  // One per valid target, in the table's order, each with its NIC's fields.
  std::vector<IbftBootRecord> records;
  // Every record as "key = value" lines between "# BEGIN RECORD" and
  // "# END RECORD", as the OS's tools print them.
  std::string Text() const;
};

IbftDecoded DecodeIbft(const uint8_t* bytes, std::size_t size);
inline IbftDecoded DecodeIbft(const std::vector<uint8_t>& bytes) { return DecodeIbft(bytes.data(), bytes.size()); }

}  // namespace testing_support
