// Driver images on the hosted platform. An image is either a PE32+ image for
// this machine (what ships), mapped and relocated by the platform itself, or
// an ELF shared object that exports DriverImageEntry (the same sources built
// for the host, where the sanitizers see inside the driver). A shared
// object's bytes are written to an anonymous memory file and opened from
// there, so that loading the same file twice gives two independent
// instances, each with its own copy of the support library and its globals,
// as two loads of one PE image do on firmware.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/Platform.h"
#include "platform/core/PeImage.h"
#include "uefi/protocol/LoadedImage.h"

namespace hosted {

class ImageLoader {
 public:
  struct ImageInfo {
    EFI_HANDLE handle = nullptr;
    std::string file;  // host path, or "(memory)" for an image loaded from a buffer
    bool started = false;
    const void* base = nullptr;
    std::size_t size = 0;
    bool pe = false;  // a PE32+ image; the next four are its headers'
    UINT16 machine = 0;
    UINT16 subsystem = 0;
    std::size_t entryOffset = 0;  // the entry point's offset from the base
    std::vector<PeSection> sections;
  };

  explicit ImageLoader(Platform& platform);
  ~ImageLoader();
  ImageLoader(const ImageLoader&) = delete;
  ImageLoader& operator=(const ImageLoader&) = delete;

  static void Install(EFI_BOOT_SERVICES& bs);

  // The services, with the semantics of the boot-services table. A null
  // ParentImageHandle stands for the platform itself (a host-side caller);
  // any other parent must be a loaded image. Without SourceBuffer the
  // DevicePath must end in a media file-path node naming the host file.
  EFI_STATUS LoadImage(BOOLEAN bootPolicy, EFI_HANDLE parentImageHandle, EFI_DEVICE_PATH_PROTOCOL* devicePath,
                       VOID* sourceBuffer, UINTN sourceSize, EFI_HANDLE* imageHandle);
  EFI_STATUS StartImage(EFI_HANDLE imageHandle, UINTN* exitDataSize, CHAR16** exitData);
  EFI_STATUS UnloadImage(EFI_HANDLE imageHandle);

  // Host side: LoadImage of a host file through the boot-services table,
  // with a file-path device path naming it.
  EFI_STATUS LoadImageFromFile(const std::string& path, EFI_HANDLE* imageHandle);

  bool IsImage(EFI_HANDLE handle) const;
  std::vector<ImageInfo> Images() const;
  // The loaded image whose mapping contains the address, or null.
  EFI_HANDLE ImageContaining(const void* address) const;
  std::string FileOf(EFI_HANDLE handle) const;
  // What kind of image it is, for a person: "PE32+ X64 EFI boot service
  // driver, 90112 bytes at 0x..., entry +0x..." or "host shared object, ...".
  std::string Describe(EFI_HANDLE handle) const;
  // Where an address lies, for a fault report: "IscsiInitiator.efi+0x1a2b
  // (IscsiBindingStart+0x4b)", the symbol from the image's map file (or, for
  // a host shared object, the C library's loader); "" outside every image.
  std::string DescribeAddress(const void* address) const;
  // Why the last LoadImage failed (the host loader's message), for tools.
  const std::string& LastError() const { return lastError_; }

  // A media file-path device path (node and end node) naming a host file.
  static std::vector<std::uint8_t> FilePathOf(const std::string& path);

 private:
  struct Image;

  Image* Find(EFI_HANDLE handle) const;
  // An image's bytes while it is loaded: the caller's buffer; a file's copy
  // in a memory file (fd), mapped for reading (a shared object's: only its
  // first page, in head); or, for a PE image whose headers fit its file's
  // first page, those checked headers and the file (peFile) its sections
  // are read from.
  struct Source {
    const std::uint8_t* bytes = nullptr;
    std::size_t size = 0;
    int fd = -1;
    void* mapping = nullptr;
    int peFile = -1;
    PeHeaders peHeaders;
    std::uint8_t head[4096];
    Source() = default;
    Source(const Source&) = delete;
    Source& operator=(const Source&) = delete;
    ~Source();
  };
  EFI_STATUS ReadSource(EFI_DEVICE_PATH_PROTOCOL* devicePath, VOID* sourceBuffer, UINTN sourceSize, Source& source,
                        std::string& file);
  // A shared object takes the source's memory file (or one written from
  // the buffer) for its own.
  EFI_STATUS Map(Image& image, Source& source);
  EFI_STATUS MapPe(Image& image, const std::uint8_t* bytes, std::size_t size);
  EFI_STATUS MapPeFromFile(Image& image, Source& source);
  void TakePeMapping(Image& image);
  // Closes what the image holds, uninstalls its protocols and unmaps it.
  void Remove(Image* image);
  void Unmap(Image& image);

  static EFI_STATUS EFIAPI LoadImageService(BOOLEAN, EFI_HANDLE, EFI_DEVICE_PATH_PROTOCOL*, VOID*, UINTN,
                                            EFI_HANDLE*);
  static EFI_STATUS EFIAPI StartImageService(EFI_HANDLE, UINTN*, CHAR16**);
  static EFI_STATUS EFIAPI UnloadImageService(EFI_HANDLE);

  Platform& platform_;
  std::vector<std::unique_ptr<Image>> images_;
  // Images unloaded while some interface still pointed into them: kept
  // mapped until the platform goes, so a stale call does not jump into
  // unmapped memory.
  std::vector<std::unique_ptr<Image>> lingering_;
  std::string lastError_;
};

}  // namespace hosted
