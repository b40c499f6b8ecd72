/*
 * Provides a PCI I/O function table whose only working member reports where the function sits. The
 * constructor stores the location, fills every slot and registers the table's address; the
 * destructor removes that entry. GetLocation finds its object through the registry and reads the
 * stored numbers, while the remaining functions share one helper that tells an unknown table from
 * an unsupported request.
 */
#include "platform/net/PciIo.h"

#include "platform/net/NetworkPortRegistry.h"

namespace hosted {
namespace {
using Registry = InterfaceRegistry<PciFunction>;

// The lookup comes first, so a copied or already removed table yields EFI_INVALID_PARAMETER and
// only a registered one yields EFI_UNSUPPORTED.
EFI_STATUS Unsupported(const EFI_PCI_IO_PROTOCOL* This) {
  return Registry::Find(This) == nullptr ? EFI_INVALID_PARAMETER : EFI_UNSUPPORTED;
}
}  // namespace

struct PciIoServices {
  static EFI_STATUS EFIAPI GetLocation(EFI_PCI_IO_PROTOCOL* This, UINTN* SegmentNumber, UINTN* BusNumber,
                                       UINTN* DeviceNumber, UINTN* FunctionNumber) {
    // All four outputs are required and checked before the first write, so a refused call changes
    // none of them.
    PciFunction* f = Registry::Find(This);
    if (f == nullptr || SegmentNumber == nullptr || BusNumber == nullptr || DeviceNumber == nullptr ||
        FunctionNumber == nullptr)
      return EFI_INVALID_PARAMETER;
    *SegmentNumber = 0;
    *BusNumber = f->bus_;
    *DeviceNumber = f->device_;
    *FunctionNumber = f->function_;
    return EFI_SUCCESS;
  }

  // Serves both PollMem and PollIo, which have the same signature.
  static EFI_STATUS EFIAPI PollIoMem(EFI_PCI_IO_PROTOCOL* This, EFI_PCI_IO_PROTOCOL_WIDTH, UINT8, UINT64, UINT64,
                                     UINT64, UINT64, UINT64*) {
    return Unsupported(This);
  }
  // Serves reads and writes of both memory and I/O space. The buffer is not touched, so a caller
  // must go by the status and not by the data.
  static EFI_STATUS EFIAPI IoMem(EFI_PCI_IO_PROTOCOL* This, EFI_PCI_IO_PROTOCOL_WIDTH, UINT8, UINT64, UINTN, VOID*) {
    return Unsupported(This);
  }
  static EFI_STATUS EFIAPI Config(EFI_PCI_IO_PROTOCOL* This, EFI_PCI_IO_PROTOCOL_WIDTH, UINT32, UINTN, VOID*) {
    return Unsupported(This);
  }
  static EFI_STATUS EFIAPI CopyMem(EFI_PCI_IO_PROTOCOL* This, EFI_PCI_IO_PROTOCOL_WIDTH, UINT8, UINT64, UINT8, UINT64,
                                   UINTN) {
    return Unsupported(This);
  }
  // The output parameters are left unwritten; there is no mapping to hand to Unmap later.
  static EFI_STATUS EFIAPI Map(EFI_PCI_IO_PROTOCOL* This, EFI_PCI_IO_PROTOCOL_OPERATION, VOID*, UINTN*,
                               EFI_PHYSICAL_ADDRESS*, VOID**) {
    return Unsupported(This);
  }
  static EFI_STATUS EFIAPI Unmap(EFI_PCI_IO_PROTOCOL* This, VOID*) { return Unsupported(This); }
  static EFI_STATUS EFIAPI AllocateBuffer(EFI_PCI_IO_PROTOCOL* This, EFI_ALLOCATE_TYPE, EFI_MEMORY_TYPE, UINTN, VOID**,
                                          UINT64) {
    return Unsupported(This);
  }
  static EFI_STATUS EFIAPI FreeBuffer(EFI_PCI_IO_PROTOCOL* This, UINTN, VOID*) { return Unsupported(This); }
  static EFI_STATUS EFIAPI Flush(EFI_PCI_IO_PROTOCOL* This) { return Unsupported(This); }
  static EFI_STATUS EFIAPI Attributes(EFI_PCI_IO_PROTOCOL* This, EFI_PCI_IO_PROTOCOL_ATTRIBUTE_OPERATION, UINT64,
                                      UINT64*) {
    return Unsupported(This);
  }
  static EFI_STATUS EFIAPI GetBarAttributes(EFI_PCI_IO_PROTOCOL* This, UINT8, UINT64*, VOID**) {
    return Unsupported(This);
  }
  static EFI_STATUS EFIAPI SetBarAttributes(EFI_PCI_IO_PROTOCOL* This, UINT64, UINT8, UINT64*, UINT64*) {
    return Unsupported(This);
  }
};

PciFunction::PciFunction(UINT8 bus, UINT8 device, UINT8 function) : bus_(bus), device_(device), function_(function) {
  // Each function slot needs a target, even one that only refuses: a caller invokes it without
  // testing for null, so a slot left empty would crash it.
  protocol_.PollMem = PciIoServices::PollIoMem;
  protocol_.PollIo = PciIoServices::PollIoMem;
  protocol_.Mem = {PciIoServices::IoMem, PciIoServices::IoMem};
  protocol_.Io = {PciIoServices::IoMem, PciIoServices::IoMem};
  protocol_.Pci = {PciIoServices::Config, PciIoServices::Config};
  protocol_.CopyMem = PciIoServices::CopyMem;
  protocol_.Map = PciIoServices::Map;
  protocol_.Unmap = PciIoServices::Unmap;
  protocol_.AllocateBuffer = PciIoServices::AllocateBuffer;
  protocol_.FreeBuffer = PciIoServices::FreeBuffer;
  protocol_.Flush = PciIoServices::Flush;
  protocol_.GetLocation = PciIoServices::GetLocation;
  protocol_.Attributes = PciIoServices::Attributes;
  protocol_.GetBarAttributes = PciIoServices::GetBarAttributes;
  protocol_.SetBarAttributes = PciIoServices::SetBarAttributes;
  // These two are data and cannot return a status, so a zero size and a null image express that
  // there is no ROM.
  protocol_.RomSize = 0;
  protocol_.RomImage = nullptr;
  // Registered last, once the table is complete, because from here on calls through it are
  // accepted.
  Registry::Add(&protocol_, this);
}

// Without this a later lookup could return a pointer to the destroyed object.
PciFunction::~PciFunction() { Registry::Remove(&protocol_); }

}  // namespace hosted
