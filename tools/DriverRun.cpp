/*
 * Runs a set of driver images through their whole life on a hosted platform and reports whether
 * they gave everything back. RunDrivers takes an account of the platform, loads and starts the
 * images, records the images and driver bindings while they are present, unloads them in reverse
 * order and takes a second account. The helpers turn handles and protocols into plain rows, which
 * go into the result and are printed to the stream. A failure to load, start or unload is added to
 * the errors and the run goes on, so one bad driver does not hide the state of the others.
 */
#include "tools/DriverRun.h"

#include <cstdio>

#include "platform/core/HandleDatabase.h"
#include "platform/core/ImageDirectory.h"
#include "platform/core/Images.h"
#include "platform/core/Pool.h"
#include "uefi/protocol/ComponentName.h"
#include "uefi/protocol/DriverBinding.h"

namespace tools {
namespace {

// The cast gives the argument the type that %llx expects, whatever integer EFI_STATUS is. Sixteen
// hex digits, the prefix and the terminator fit well within 32 bytes.
std::string StatusText(EFI_STATUS status) {
  char text[32];
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(status));
  return text;
}

// Searches a snapshot of the handle database, and returns 0 for a handle that is not in it.
std::size_t SerialOf(hosted::Platform& platform, EFI_HANDLE handle) {
  for (const auto& h : platform.handles().Snapshot())
    if (h.handle == handle) return h.serial;
  return 0;
}

// The interface pointer is fetched but not used; the status alone tells whether the protocol is
// there.
bool Carries(EFI_BOOT_SERVICES* bs, EFI_HANDLE handle, const EFI_GUID& guid) {
  VOID* interface = nullptr;
  return !EFI_ERROR(bs->HandleProtocol(handle, &guid, &interface));
}

std::vector<BindingRow> ListBindings(hosted::Platform& platform) {
  EFI_BOOT_SERVICES* bs = platform.BootServices();
  std::vector<BindingRow> rows;
  UINTN count = 0;
  EFI_HANDLE* handles = nullptr;
  // An error gives an empty list, not a failure of the run. That includes the case that no handle
  // carries a driver binding.
  if (EFI_ERROR(bs->LocateHandleBuffer(ByProtocol, &EFI_DRIVER_BINDING_PROTOCOL_GUID, nullptr, &count, &handles)))
    return rows;
  for (UINTN i = 0; i < count; ++i) {
    VOID* interface = nullptr;
    if (EFI_ERROR(bs->HandleProtocol(handles[i], &EFI_DRIVER_BINDING_PROTOCOL_GUID, &interface))) continue;
    auto* binding = static_cast<EFI_DRIVER_BINDING_PROTOCOL*>(interface);
    BindingRow row;
    row.handleSerial = SerialOf(platform, handles[i]);
    row.imageFile = platform.images().FileOf(binding->ImageHandle);
    row.version = binding->Version;
    // A driver may put its binding on its image handle or on a handle made for it; comparing the
    // two members of the protocol tells which.
    row.onImageHandle = binding->DriverBindingHandle == binding->ImageHandle;
    EFI_GUID** guids = nullptr;
    UINTN protocols = 0;
    // The GUID array comes from the pool and is the caller's to free, as is the handle buffer
    // below. A block kept here would show up in the account taken after unloading.
    if (!EFI_ERROR(bs->ProtocolsPerHandle(handles[i], &guids, &protocols))) {
      row.protocolsOnHandle = protocols;
      (void)bs->FreePool(guids);
    }
    row.componentName = Carries(bs, handles[i], EFI_COMPONENT_NAME_PROTOCOL_GUID);
    row.componentName2 = Carries(bs, handles[i], EFI_COMPONENT_NAME2_PROTOCOL_GUID);
    rows.push_back(row);
  }
  (void)bs->FreePool(handles);
  return rows;
}

void PrintImage(std::ostream& out, const ImageRow& row) {
  char line[160];
  // The joined machine and subsystem text is a temporary that lives until the call is over, so its
  // c_str() stays valid. Longer text is cut at the buffer's size.
  std::snprintf(line, sizeof line, "%s %s, %zu bytes, entry +0x%zx", row.pe ? "PE32+" : "ELF", row.pe ? (row.machine + " " + row.subsystem).c_str() : "host shared object",
                row.size, row.entryOffset);
  out << "image " << row.file << ": " << line << "\n";
  for (const hosted::PeSection& s : row.sections) {
    std::snprintf(line, sizeof line, "  section %-8s rva 0x%06x  %7u bytes  %s", s.name.c_str(), s.rva, s.memorySize,
                  s.Protection().c_str());
    out << line << "\n";
  }
}

void PrintAccount(std::ostream& out, const char* when, const hosted::PlatformAccount& a) {
  out << "platform account " << when << ": " << hosted::Describe(a) << "\n";
}

}  // namespace

DriverRunResult RunDrivers(hosted::Platform& platform, const std::string& imageDirectory, std::ostream& out) {
  DriverRunResult result;
  EFI_BOOT_SERVICES* bs = platform.BootServices();
  // The baseline has to be taken before the first load, since the comparison at the end is made
  // against it.
  result.before = platform.TakeAccount();
  PrintAccount(out, "before loading", result.before);

  // Holds the images whose entry succeeded, in the order of starting. The unload loop relies on
  // both.
  std::vector<EFI_HANDLE> started;
  for (const std::string& name : kDriverImages) {
    std::string path = hosted::DriverImageFile(imageDirectory, name);
    EFI_HANDLE image = nullptr;
    EFI_STATUS status = platform.images().LoadImageFromFile(path, &image);
    if (EFI_ERROR(status)) {
      result.errors.push_back("load " + path + ": " + StatusText(status) + " " + platform.images().LastError());
      out << result.errors.back() << "\n";
      continue;
    }
    status = bs->StartImage(image, nullptr, nullptr);
    out << "started " << name << " (image handle #" << SerialOf(platform, image) << "): " << StatusText(status)
        << "\n";
    if (EFI_ERROR(status)) {
      result.errors.push_back("start " + name + ": " + StatusText(status));
      continue;  // the platform unloaded it
    }
    started.push_back(image);
  }

  // The details are copied into rows because the result is still needed after the images are gone.
  for (const auto& info : platform.images().Images()) {
    ImageRow row;
    row.file = info.file;
    row.pe = info.pe;
    row.machine = info.pe ? hosted::PeMachineName(info.machine) : "host";
    row.subsystem = info.pe ? hosted::PeSubsystemName(info.subsystem) : "shared object";
    row.size = info.size;
    row.entryOffset = info.entryOffset;
    row.sections = info.sections;
    result.images.push_back(row);
  }
  for (const ImageRow& row : result.images) PrintImage(out, row);

  // Must come before the unload loop, as the bindings go away with their drivers.
  result.bindings = ListBindings(platform);
  out << "driver bindings: " << result.bindings.size() << "\n";
  for (const BindingRow& row : result.bindings) {
    char version[16];
    std::snprintf(version, sizeof version, "0x%02X", row.version);
    out << "  handle #" << row.handleSerial << "  " << row.imageFile << "  version " << version
        << (row.onImageHandle ? "  on the image handle" : "  on its own handle") << "  protocols "
        << row.protocolsOnHandle << "  component names " << (row.componentName ? "yes" : "no") << "/"
        << (row.componentName2 ? "yes" : "no") << "\n";
  }

  // Last started, first unloaded, so that a driver goes before those that were there when it
  // started.
  for (auto it = started.rbegin(); it != started.rend(); ++it) {
    // The name is asked for first, because the handle may no longer be valid once the image is
    // unloaded.
    std::string file = platform.images().FileOf(*it);
    EFI_STATUS status = bs->UnloadImage(*it);
    out << "unloaded " << file << ": " << StatusText(status) << "\n";
    if (EFI_ERROR(status)) result.errors.push_back("unload " + file + ": " + StatusText(status));
  }

  result.after = platform.TakeAccount();
  PrintAccount(out, "after unloading", result.after);
  // On a difference the remaining handles are printed, and the live pool blocks too if their
  // number changed. With, say, 40 blocks before and 41 after, the listing helps to find the extra
  // one.
  if (result.after != result.before) {
    out << "not everything came back; still held:\n" << platform.handles().Describe() << "\n";
    if (result.after.poolBlocks != result.before.poolBlocks) out << platform.pool().DescribeLiveBlocks() << "\n";
  }
  out << (result.ok() ? "everything came back\n" : "FAILED\n");
  return result;
}

}  // namespace tools
