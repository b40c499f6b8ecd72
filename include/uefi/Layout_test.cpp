// Every UEFI header compiles on its own in a hosted translation unit, and the
// layouts the firmware fixes hold on the host as they do in the image.
// Record sizes and offsets are pinned by static_asserts in the headers; this
// checks what those cannot: GUID values against their registered text, and
// byte images of packed words.
#include "uefi/Uefi.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

std::string GuidText(const EFI_GUID& g) {
  char text[37];
  std::snprintf(text, sizeof(text), "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", g.Data1, g.Data2, g.Data3,
                g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return text;
}

}  // namespace

TEST(UefiLayout, StatusValuesHaveTheTopBitForErrorsOnly) {
  EXPECT_EQ(EFI_INVALID_PARAMETER, 0x8000000000000002ull);
  EXPECT_EQ(EFI_SECURITY_VIOLATION, 0x800000000000001Aull);
  EXPECT_TRUE(EFI_ERROR(EFI_BUFFER_TOO_SMALL));
  EXPECT_FALSE(EFI_ERROR(EFI_WARN_BUFFER_TOO_SMALL));
}

// A GUID is written as three integers and eight bytes; a slip in splitting
// the registered text into those parts gives a GUID that no firmware answers.
TEST(UefiLayout, GuidsMatchTheirRegisteredText) {
  struct Row {
    const char* name;
    const EFI_GUID& guid;
    const char* text;
  };
  const Row rows[] = {
      {"managed network service binding", EFI_MANAGED_NETWORK_SERVICE_BINDING_PROTOCOL_GUID,
       "F36FF770-A7E1-42CF-9ED2-56F0F271F44C"},
      {"managed network", EFI_MANAGED_NETWORK_PROTOCOL_GUID, "7AB33A91-ACE5-4326-B572-E7EE33D39F16"},
      {"ip4 service binding", EFI_IP4_SERVICE_BINDING_PROTOCOL_GUID, "C51711E7-B4BF-404A-BFB8-0A048EF1FFE4"},
      {"ip4", EFI_IP4_PROTOCOL_GUID, "41D94CD2-35B6-455A-8258-D4E51334AADD"},
      {"tcp4 service binding", EFI_TCP4_SERVICE_BINDING_PROTOCOL_GUID, "00720665-67EB-4A99-BAF7-D3C33A1C7CC9"},
      {"tcp4", EFI_TCP4_PROTOCOL_GUID, "65530BC7-A359-410F-B010-5AADC7EC2B62"},
      {"dhcp4 service binding", EFI_DHCP4_SERVICE_BINDING_PROTOCOL_GUID, "9D9A39D8-BD42-4A73-A4D5-8EE94BE11380"},
      {"dhcp4", EFI_DHCP4_PROTOCOL_GUID, "8A219718-4EF5-4761-91C8-C0F04BDA9E56"},
      {"simple network", EFI_SIMPLE_NETWORK_PROTOCOL_GUID, "A19832B9-AC25-11D3-9A2D-0090273FC14D"},
      {"ip4 config", EFI_IP4_CONFIG_PROTOCOL_GUID, "3B95AA31-3793-434B-8667-C8070892E05E"},
      {"vlan config", EFI_VLAN_CONFIG_PROTOCOL_GUID, "9E23D768-D2F3-4366-9FC3-3A7ABA864374"},
      {"deferred call", DEFERRED_CALL_PROTOCOL_GUID, "480F8AE9-0C46-4AA9-BC89-DB9FBA619806"},
      {"pci io", EFI_PCI_IO_PROTOCOL_GUID, "4CF5B200-68B8-4CA5-9EEC-B23E3F50029A"},
      {"ext scsi pass thru", EFI_EXT_SCSI_PASS_THRU_PROTOCOL_GUID, "143B7632-B81B-4CB7-ABD3-B625A5B9BFFE"},
      {"iscsi initiator name", EFI_ISCSI_INITIATOR_NAME_PROTOCOL_GUID, "59324945-EC44-4C0D-B1CD-9DB139DF070C"},
      {"hii database", EFI_HII_DATABASE_PROTOCOL_GUID, "EF9FC172-A1B2-4693-B327-6D32FC416042"},
      {"hii string", EFI_HII_STRING_PROTOCOL_GUID, "0FD96974-23AA-4CDC-B9CB-98D17750322A"},
      {"hii config routing", EFI_HII_CONFIG_ROUTING_PROTOCOL_GUID, "587E72D7-CC50-4F79-8209-CA291FC1A10F"},
      {"hii config access", EFI_HII_CONFIG_ACCESS_PROTOCOL_GUID, "330D4706-F2A0-4E4F-A369-B66FA8D54385"},
      {"form browser2", EFI_FORM_BROWSER2_PROTOCOL_GUID, "B9D4C360-BCFB-4F9B-9298-53C136982258"},
      {"hii font", EFI_HII_FONT_PROTOCOL_GUID, "E9CA4775-8657-47FC-97E7-7ED65A084324"},
      {"hii image", EFI_HII_IMAGE_PROTOCOL_GUID, "31A6406A-6BDF-4E46-B2A2-EBAA89C40920"},
      {"platform setup formset", EFI_HII_PLATFORM_SETUP_FORMSET_GUID, "93039971-8545-4B04-B45E-32EB8326040E"},
      {"simple text in", EFI_SIMPLE_TEXT_INPUT_PROTOCOL_GUID, "387477C1-69C7-11D2-8E39-00A0C969723B"},
      {"simple text out", EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL_GUID, "387477C2-69C7-11D2-8E39-00A0C969723B"},
      {"acpi table protocol", EFI_ACPI_TABLE_PROTOCOL_GUID, "FFE06BDD-6107-46A6-7BB2-5A9C7EC5275C"},
      {"acpi 2.0 rsdp", EFI_ACPI_20_TABLE_GUID, "8868E871-E4F1-11D3-BC22-0080C73C8881"},
      {"acpi 1.0 rsdp", ACPI_10_TABLE_GUID, "EB9D2D30-2D88-11D3-9A16-0090273FC14D"},
      {"loaded image", EFI_LOADED_IMAGE_PROTOCOL_GUID, "5B1B31A1-9562-11D2-8E3F-00A0C969723B"},
      {"device path", EFI_DEVICE_PATH_PROTOCOL_GUID, "09576E91-6D3F-11D2-8E39-00A0C969723B"},
      {"driver binding", EFI_DRIVER_BINDING_PROTOCOL_GUID, "18A031AB-B443-4D1A-A5C0-0C09261E9F71"},
      {"component name2", EFI_COMPONENT_NAME2_PROTOCOL_GUID, "6A7A5CFF-E8D9-4F70-BADA-75AB3025CE14"},
      {"global variable", EFI_GLOBAL_VARIABLE, "8BE4DF61-93CA-11D2-AA0D-00E098032B8C"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(GuidText(row.guid), row.text);
  }
}

// The HII package header is a little-endian word: length in the low 24 bits,
// type in the top 8. The byte accessors must give the same image.
TEST(UefiLayout, HiiPackageHeaderIsTheLittleEndianLengthAndTypeWord) {
  const EFI_HII_PACKAGE_HEADER header = HiiPackageHeader(0x0A0B0C, EFI_HII_PACKAGE_STRINGS);
  const UINT8 expected[4] = {0x0C, 0x0B, 0x0A, 0x04};
  EXPECT_EQ(std::memcmp(&header, expected, sizeof(expected)), 0);

  const UINT8 end[4] = {0x04, 0x00, 0x00, 0xDF};
  EFI_HII_PACKAGE_HEADER read;
  std::memcpy(&read, end, sizeof(read));
  EXPECT_EQ(HiiPackageLength(read), 4u);
  EXPECT_EQ(HiiPackageType(read), EFI_HII_PACKAGE_END);
}
