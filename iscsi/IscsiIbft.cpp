#include "iscsi/IscsiIbft.h"

#include "iscsi/IscsiIbftHeap.h"
#include "iscsi/IscsiPortContext.h"
#include "lib/base/Memory.h"
#include "lib/base/Pool.h"
#include "lib/base/String.h"
#include "lib/driver/LibGlobals.h"
#include "lib/net/Ipv4.h"
#include "lib/net/MacAddress.h"
#include "lib/net/Vlan.h"
#include "uefi/protocol/AcpiTable.h"
#include "uefi/protocol/PciIo.h"

namespace {

// The one table this driver has installed, if any.
constinit BOOLEAN gTableInstalled = FALSE;
constinit UINTN gTableKey = 0;

// Offsets are 16-bit fields: a table can be no longer than they reach.
inline constexpr UINTN IBFT_MAX_LENGTH = 0xFFF8;

UINTN ControlLength(UINTN Ports) {
  UINTN length = sizeof(IBFT_CONTROL) + sizeof(IBFT_PORT_OFFSETS) * Ports;
  return length < IBFT_CONTROL_MIN_LENGTH ? IBFT_CONTROL_MIN_LENGTH : length;
}
UINTN InitiatorOffset(UINTN Ports) { return IBFT_CONTROL_OFFSET + IbftAlign8(ControlLength(Ports)); }
UINTN NicOffset(UINTN Ports, UINTN Index) {
  return InitiatorOffset(Ports) + IBFT_INITIATOR_TO_NIC + Index * (IBFT_NIC_TO_TARGET + IBFT_TARGET_TO_NIC);
}
UINTN TargetOffset(UINTN Ports, UINTN Index) { return NicOffset(Ports, Index) + IBFT_NIC_TO_TARGET; }
// Where the last structure ends; no string may start below it.
UINTN StructuresEnd(UINTN Ports) {
  return Ports == 0 ? InitiatorOffset(0) + sizeof(IBFT_INITIATOR) : TargetOffset(Ports, Ports - 1) + sizeof(IBFT_TARGET);
}

// Lengths of the stored texts, each bounded by its field, so a record that
// lost its terminator still gives a length within it.
UINTN BoundedLength(const CHAR8* Text, UINTN Width) {
  UINTN n = 0;
  while (n < Width && Text[n] != 0) ++n;
  return n;
}

// A logged-in port is the only one whose entry the operating system may
// trust: a port claimed but never logged in keeps its place with flags 0,
// and its CHAP secrets, which nobody is told to use, stay out of the table.
BOOLEAN Reached(const ISCSI_PORT_CONTEXT* Port) {
  return Port->Session.LoginState == ISCSI_SESSION_LOGGED_IN ? TRUE : FALSE;
}

// A stored text of the target structure, with the fields that place it.
VOID AddTargetString(IBFT_STRING_LIST* List, const CHAR8* Text, UINTN Width, UINTN LengthField,
                     UINTN OffsetField) {
  IbftAddString(List, Text, BoundedLength(Text, Width), LengthField, OffsetField);
}

// The strings of a port's target structure, in heap order: the target
// name, then the CHAP name and secret, then the reverse CHAP name and
// secret, each pair as the port's CHAP mode asks.
VOID DescribeTargetStrings(const ISCSI_PORT_CONTEXT* Port, IBFT_STRING_LIST* List) {
  const ISCSI_PORT_SETTINGS& s = Port->Session.Settings;
  const ISCSI_CHAP_SETTINGS& c = Port->Session.ChapSettings;
  List->Count = 0;
  AddTargetString(List, s.TargetIqn, sizeof s.TargetIqn, __builtin_offsetof(IBFT_TARGET, NameLength),
                  __builtin_offsetof(IBFT_TARGET, NameOffset));
  if (c.ChapMode != ISCSI_CHAP_NONE) {
    AddTargetString(List, c.InitiatorChapName, sizeof c.InitiatorChapName,
                    __builtin_offsetof(IBFT_TARGET, ChapNameLength), __builtin_offsetof(IBFT_TARGET, ChapNameOffset));
    if (Reached(Port)) {
      AddTargetString(List, c.InitiatorChapSecret, sizeof c.InitiatorChapSecret,
                      __builtin_offsetof(IBFT_TARGET, ChapSecretLength),
                      __builtin_offsetof(IBFT_TARGET, ChapSecretOffset));
    }
  }
  if (c.ChapMode == ISCSI_CHAP_MUTUAL) {
    AddTargetString(List, c.TargetChapName, sizeof c.TargetChapName,
                    __builtin_offsetof(IBFT_TARGET, ReverseChapNameLength),
                    __builtin_offsetof(IBFT_TARGET, ReverseChapNameOffset));
    if (Reached(Port)) {
      AddTargetString(List, c.TargetChapSecret, sizeof c.TargetChapSecret,
                      __builtin_offsetof(IBFT_TARGET, ReverseChapSecretLength),
                      __builtin_offsetof(IBFT_TARGET, ReverseChapSecretOffset));
    }
  }
}

// The name of the system, as the first port that read one holds it, is
// the initiator structure's one string; no port holds one: none.
VOID DescribeInitiatorStrings(ISCSI_PORT_CONTEXT* const* Ports, UINTN Count, IBFT_STRING_LIST* List) {
  List->Count = 0;
  for (UINTN i = 0; i < Count; ++i) {
    const ISCSI_SESSION_STATE& s = Ports[i]->Session;
    if (s.InitiatorIqnSize > 1 && s.InitiatorIqnSize <= sizeof s.InitiatorIqn &&
        s.InitiatorIqn[s.InitiatorIqnSize - 1] == 0) {
      IbftAddString(List, s.InitiatorIqn, s.InitiatorIqnSize - 1, __builtin_offsetof(IBFT_INITIATOR, NameLength),
                    __builtin_offsetof(IBFT_INITIATOR, NameOffset));
      return;
    }
  }
}

VOID FillStructureHeader(IBFT_STRUCTURE_HEADER* Header, UINT8 Id, UINTN Length, UINT8 Index, UINT8 Flags) {
  Header->StructureId = Id;
  Header->Version = IBFT_STRUCTURE_VERSION;
  Header->Length.Set(UINT16(Length));
  Header->Index = Index;
  Header->Flags = Flags;
}

VOID FillNic(IBFT_NIC* Nic, ISCSI_PORT_CONTEXT* Port, UINT8 Index) {
  const ISCSI_SESSION_STATE& s = Port->Session;
  UINT8 flags = Reached(Port) ? IBFT_FLAG_BLOCK_VALID | IBFT_FLAG_BOOT_SELECTED | IBFT_FLAG_GLOBAL : 0;
  FillStructureHeader(&Nic->Header, IBFT_ID_NIC, sizeof *Nic, Index, flags);
  MapIp4ToIp6(&s.Settings.LocalAddress, Nic->IpAddress);
  Nic->SubnetPrefix = IbftSubnetPrefix(&s.Settings.LocalNetmask);
  Nic->Origin = s.Settings.AddressFromDhcp != 0 ? IBFT_ORIGIN_DHCP : IBFT_ORIGIN_MANUAL;
  MapIp4ToIp6(&s.Settings.LocalGateway, Nic->Gateway);
  MapIp4ToIp6(&s.FirstDnsServer, Nic->PrimaryDns);
  MapIp4ToIp6(&s.SecondDnsServer, Nic->SecondaryDns);
  MapIp4ToIp6(&s.DhcpServerAddress, Nic->DhcpServer);
  Nic->Vlan.Set(VlanIdOfHandle(Port->NicHandle));
  EFI_MAC_ADDRESS mac{};
  UINTN macSize = 0;
  if (!EFI_ERROR(MacAddressOfHandle(Port->NicHandle, &mac, &macSize))) {
    (void)CopyBytes(Nic->Mac, mac.Addr, macSize < sizeof Nic->Mac ? macSize : sizeof Nic->Mac);
  }
  Nic->PciLocation.Set(NicPciLocation(Port->NicHandle));
}

VOID FillTarget(IBFT_TARGET* Target, ISCSI_PORT_CONTEXT* Port, UINT8 Index) {
  const ISCSI_SESSION_STATE& s = Port->Session;
  const ISCSI_CHAP_SETTINGS& c = s.ChapSettings;
  UINT8 flags = Reached(Port) ? IBFT_FLAG_BLOCK_VALID | IBFT_FLAG_BOOT_SELECTED : 0;
  FillStructureHeader(&Target->Header, IBFT_ID_TARGET, sizeof *Target, Index, flags);
  MapIp4ToIp6(&s.Settings.TargetIpAddress, Target->IpAddress);
  Target->Port.Set(s.Settings.TargetTcpPort.Get());
  (void)CopyBytes(Target->Lun, s.Settings.BootLogicalUnit, sizeof Target->Lun);
  Target->ChapType = c.ChapMode;
  Target->NicIndex = Index;
}

// OEM ID and OEM table ID of the platform's root table: the RSDT, or the
// XSDT where the firmware has no RSDT (RsdtAddress 0, as on many Arm
// servers). FALSE when the configuration table names no RSDP at all.
BOOLEAN ReadOemIds(UINT8 OemId[6], UINT8 OemTableId[8]) {
  const EFI_SYSTEM_TABLE* st = LibSystemTable;
  const UINT8* rsdp = nullptr;
  for (UINTN i = 0; i < st->NumberOfTableEntries; ++i) {
    const EFI_CONFIGURATION_TABLE& entry = st->ConfigurationTable[i];
    if (GuidsEqual(&entry.VendorGuid, &EFI_ACPI_20_TABLE_GUID) || GuidsEqual(&entry.VendorGuid, &ACPI_10_TABLE_GUID)) {
      rsdp = static_cast<const UINT8*>(entry.VendorTable);
      break;
    }
  }
  if (rsdp == nullptr) return FALSE;
  const UINT8* root = nullptr;
  UINT32 rsdt = ReadLe32(rsdp + __builtin_offsetof(ACPI_RSDP, RsdtAddress));
  if (rsdt != 0) {
    root = reinterpret_cast<const UINT8*>(UINTN(rsdt));
  } else if (rsdp[__builtin_offsetof(ACPI_RSDP, Revision)] >= 2) {
    root = reinterpret_cast<const UINT8*>(UINTN(ReadLe64(rsdp + __builtin_offsetof(ACPI_RSDP, XsdtAddress))));
  }
  if (root != nullptr) {
    (void)CopyBytes(OemId, root + __builtin_offsetof(EFI_ACPI_DESCRIPTION_HEADER, OemId), 6);
    (void)CopyBytes(OemTableId, root + __builtin_offsetof(EFI_ACPI_DESCRIPTION_HEADER, OemTableId), 8);
  } else {
    (void)CopyBytes(OemId, rsdp + __builtin_offsetof(ACPI_RSDP, OemId), 6);
  }
  return TRUE;
}

// The table for the ports, in a new pool buffer of *Length bytes; null when
// out of memory or when the ports need more than 16-bit offsets reach.
UINT8* BuildTable(ISCSI_PORT_CONTEXT* const* Ports, UINTN Count, const UINT8 OemId[6], const UINT8 OemTableId[8],
                  UINTN* Length) {
  if (Count > 0xFF) return nullptr;
  IBFT_STRING_LIST strings;
  DescribeInitiatorStrings(Ports, Count, &strings);
  UINTN heapBytes = IbftHeapBytes(&strings);
  for (UINTN i = 0; i < Count; ++i) {
    IBFT_STRING_LIST target;
    DescribeTargetStrings(Ports[i], &target);
    heapBytes += IbftHeapBytes(&target);
  }
  // A table grows past its usual length rather than let its strings run
  // into its structures.
  UINTN length = IbftAlign8(StructuresEnd(Count) + heapBytes);
  if (length < IBFT_TABLE_LENGTH) length = IBFT_TABLE_LENGTH;
  if (length > IBFT_MAX_LENGTH) return nullptr;
  auto* table = static_cast<UINT8*>(PoolAllocateZeroed(length));
  if (table == nullptr) return nullptr;
  IBFT_HEAP heap = {table, StructuresEnd(Count), length};

  auto* header = reinterpret_cast<IBFT_HEADER*>(table);
  (void)CopyBytes(header->Signature, "iBFT", 4);
  header->Length.Set(UINT32(length));
  header->Revision = IBFT_REVISION;
  (void)CopyBytes(header->OemId, OemId, sizeof header->OemId);
  (void)CopyBytes(header->OemTableId, OemTableId, sizeof header->OemTableId);

  auto* control = reinterpret_cast<IBFT_CONTROL*>(table + IBFT_CONTROL_OFFSET);
  FillStructureHeader(&control->Header, IBFT_ID_CONTROL, ControlLength(Count), 0, 0);
  control->InitiatorOffset.Set(UINT16(InitiatorOffset(Count)));
  auto* pairs = reinterpret_cast<IBFT_PORT_OFFSETS*>(table + IBFT_CONTROL_OFFSET + sizeof(IBFT_CONTROL));

  auto* initiator = reinterpret_cast<IBFT_INITIATOR*>(table + InitiatorOffset(Count));
  FillStructureHeader(&initiator->Header, IBFT_ID_INITIATOR, sizeof *initiator, 0,
                      IBFT_FLAG_BLOCK_VALID | IBFT_FLAG_BOOT_SELECTED);
  // The heap was sized from the same lists; should it still refuse a
  // string, the table is dropped rather than published torn.
  BOOLEAN fits = !EFI_ERROR(HeapPutStrings(&heap, table + InitiatorOffset(Count), &strings));

  for (UINTN i = 0; i < Count && fits; ++i) {
    auto index = UINT8(i);
    FillNic(reinterpret_cast<IBFT_NIC*>(table + NicOffset(Count, i)), Ports[i], index);
    FillTarget(reinterpret_cast<IBFT_TARGET*>(table + TargetOffset(Count, i)), Ports[i], index);
    DescribeTargetStrings(Ports[i], &strings);
    fits = !EFI_ERROR(HeapPutStrings(&heap, table + TargetOffset(Count, i), &strings));
    pairs[i].Nic.Set(UINT16(NicOffset(Count, i)));
    pairs[i].Target.Set(UINT16(TargetOffset(Count, i)));
  }
  if (!fits) {
    (void)ZeroBytes(table, length);  // it may hold secrets already
    PoolFree(table);
    return nullptr;
  }
  header->Checksum = Checksum8(table, length);
  *Length = length;
  return table;
}

}  // namespace

VOID MapIp4ToIp6(const EFI_IPv4_ADDRESS* Ip4, UINT8 Ip6[16]) {
  (void)ZeroBytes(Ip6, 10);
  Ip6[10] = 0xFF;
  Ip6[11] = 0xFF;
  (void)CopyBytes(Ip6 + 12, Ip4->Addr, 4);
}

UINT8 IbftSubnetPrefix(const EFI_IPv4_ADDRESS* Mask) {
  UINT32 length = NetmaskPrefixLength(Ipv4HostOrder(Mask->Addr));
  return length == IPV4_NOT_A_PREFIX_MASK ? 0 : UINT8(length);
}

UINT16 NicPciLocation(EFI_HANDLE NicHandle) {
  VOID* interface = nullptr;
  if (EFI_ERROR(LibBootServices->HandleProtocol(NicHandle, &EFI_DEVICE_PATH_PROTOCOL_GUID, &interface))) return 0;
  auto* path = static_cast<EFI_DEVICE_PATH_PROTOCOL*>(interface);
  EFI_HANDLE pci = nullptr;
  if (EFI_ERROR(LibBootServices->LocateDevicePath(&EFI_PCI_IO_PROTOCOL_GUID, &path, &pci))) return 0;
  if (EFI_ERROR(LibBootServices->HandleProtocol(pci, &EFI_PCI_IO_PROTOCOL_GUID, &interface))) return 0;
  auto* pciIo = static_cast<EFI_PCI_IO_PROTOCOL*>(interface);
  UINTN segment = 0, bus = 0, device = 0, function = 0;
  if (EFI_ERROR(pciIo->GetLocation(pciIo, &segment, &bus, &device, &function))) return 0;
  return UINT16(((bus & 0xFF) << 8) | ((device & 0x1F) << 3) | (function & 0x7));
}

VOID PublishBootFirmwareTable() {
  VOID* interface = nullptr;
  if (EFI_ERROR(LibBootServices->LocateProtocol(&EFI_ACPI_TABLE_PROTOCOL_GUID, nullptr, &interface))) return;
  auto* acpi = static_cast<EFI_ACPI_TABLE_PROTOCOL*>(interface);
  UINT8 oemId[6] = {};
  UINT8 oemTableId[8] = {};
  if (!ReadOemIds(oemId, oemTableId)) return;

  if (gTableInstalled) {
    if (EFI_ERROR(acpi->UninstallAcpiTable(acpi, gTableKey))) return;
    gTableInstalled = FALSE;
  }

  UINTN count = 0;
  EFI_HANDLE* handles = nullptr;
  if (EFI_ERROR(LibBootServices->LocateHandleBuffer(ByProtocol, &ISCSI_PORT_TAG_PROTOCOL_GUID, nullptr, &count,
                                                    &handles))) {
    return;  // no tagged port: no table
  }
  auto* ports = static_cast<ISCSI_PORT_CONTEXT**>(PoolAllocateZeroed(count * sizeof(ISCSI_PORT_CONTEXT*)));
  if (ports == nullptr) {
    PoolFree(handles);
    return;
  }
  // The ports in the order the firmware returns them, up to the first
  // whose context cannot be reached.
  UINTN reached = 0;
  for (; reached < count; ++reached) {
    if (EFI_ERROR(LibBootServices->HandleProtocol(handles[reached], &ISCSI_PORT_TAG_PROTOCOL_GUID, &interface)) ||
        interface == nullptr) {
      break;
    }
    ports[reached] = PortContextFromTag(interface);
  }
  PoolFree(handles);

  UINTN length = 0;
  UINT8* table = BuildTable(ports, reached, oemId, oemTableId, &length);
  PoolFree(ports);
  if (table == nullptr) return;
  UINTN key = 0;
  EFI_STATUS status = acpi->InstallAcpiTable(acpi, table, length, &key);
  // The protocol keeps its own copy; this one held the secrets.
  (void)ZeroBytes(table, length);
  PoolFree(table);
  if (EFI_ERROR(status)) return;
  gTableKey = key;
  gTableInstalled = TRUE;
}
