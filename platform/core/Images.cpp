/*
 * Implements the LoadImage, StartImage and UnloadImage boot services for drivers run inside a host
 * process. Loading turns a device path or a buffer into a Source, maps it as a PE image or opens
 * it with dlopen, and publishes the loaded-image record on a new handle. Starting calls the entry
 * point, and unloading a started image calls its Unload before its protocols and mapping go. Each
 * image is a heap record in images_, found by handle, and moves to lingering_ when something may
 * still point into it. The static services reach the loader through Platform::Current() and turn
 * exceptions into a status.
 */
#include "platform/core/Images.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/core/HandleDatabase.h"
#include "platform/core/ImageMap.h"
#include "platform/core/PeImage.h"
#include "platform/core/ServiceCall.h"

namespace hosted {

// The record must stay at one address while its handle exists, because loaded and the bytes of
// devicePath are installed as interfaces. images_ therefore holds unique_ptrs, which can move
// without moving the record.
struct ImageLoader::Image {
  EFI_HANDLE handle = nullptr;
  EFI_LOADED_IMAGE_PROTOCOL loaded{};
  std::vector<std::uint8_t> devicePath;  // empty when the image was loaded from a bare buffer
  std::string file;
  // A PE32+ image is mapped by the platform itself; a host shared object
  // through the C library's loader.
  std::unique_ptr<PeMapping> pe;
  PeHeaders peHeaders;
  ImageMapFile map;  // the linker's map beside a PE image's file, if there is one
  int fd = -1;  // kept open while mapped: the loader knows the object by this fd's name
  void* library = nullptr;
  EFI_IMAGE_ENTRY_POINT entry = nullptr;
  bool started = false;
  std::uintptr_t base = 0;
  std::size_t size = 0;
};

namespace {

constexpr char kEntrySymbol[] = "DriverImageEntry";
constexpr std::size_t kMaxPathBytes = 64 * 1024;  // bound on a caller's device-path walk

std::uint16_t NodeLengthOf(const EFI_DEVICE_PATH_PROTOCOL* node) {
  return static_cast<std::uint16_t>(node->Length[0] | (node->Length[1] << 8));
}

void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// The host path named by the file-path node that ends the device path;
// false when the path is malformed or ends in some other node.
bool HostPathOf(const EFI_DEVICE_PATH_PROTOCOL* path, std::string& hostPath) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(path);
  const EFI_DEVICE_PATH_PROTOCOL* last = nullptr;
  std::size_t offset = 0;
  for (;;) {
    const auto* node = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(bytes + offset);
    std::uint16_t length = NodeLengthOf(node);
    // A length below the four-byte header would stall or misplace the walk, so it is refused; the
    // bound stops a path that has no end node.
    if (length < sizeof(EFI_DEVICE_PATH_PROTOCOL) || offset + length > kMaxPathBytes) return false;
    if (node->Type == END_DEVICE_PATH_TYPE && node->SubType == END_ENTIRE_DEVICE_PATH_SUBTYPE) break;
    last = node;
    offset += length;
  }
  // Only the last node before the end node counts; those in front of it are passed over. last is
  // still null when the path is an end node alone.
  if (last == nullptr || last->Type != MEDIA_DEVICE_PATH || last->SubType != MEDIA_FILEPATH_DP) return false;

  // The name follows the header in two-byte units. For "/tmp" the node is 14 bytes, so units is 5,
  // and the loop stops at the fifth, the terminating zero.
  std::size_t units = (NodeLengthOf(last) - sizeof(EFI_DEVICE_PATH_PROTOCOL)) / 2;
  const auto* name = reinterpret_cast<const std::uint8_t*>(last) + sizeof(EFI_DEVICE_PATH_PROTOCOL);
  hostPath.clear();
  for (std::size_t i = 0; i < units; ++i) {
    char32_t c = static_cast<char32_t>(name[2 * i] | (name[2 * i + 1] << 8));
    if (c == 0) break;
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < units) {
      char32_t low = static_cast<char32_t>(name[2 * i + 2] | (name[2 * i + 3] << 8));
      if (low >= 0xDC00 && low < 0xE000) {
        // Joins a surrogate pair: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The
        // extra step of i passes the low half, which would otherwise be written as a character of
        // its own.
        c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
        ++i;
      }
    }
    AppendUtf8(hostPath, c);
  }
  return !hostPath.empty();
}

struct MappingSearch {
  std::uintptr_t bias;
  std::size_t size;
  bool found;
};

// dl_iterate_phdr calls this for one loaded object after another until it returns nonzero. The
// size is the highest end of a PT_LOAD segment, measured from the bias: a last segment at 0x3000
// of 0x800 bytes gives 0x3800.
int MeasureMapping(dl_phdr_info* info, std::size_t, void* data) {
  auto* search = static_cast<MappingSearch*>(data);
  if (info->dlpi_addr != search->bias) return 0;
  std::uintptr_t end = 0;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const auto& ph = info->dlpi_phdr[i];
    if (ph.p_type == PT_LOAD) end = std::max<std::uintptr_t>(end, ph.p_vaddr + ph.p_memsz);
  }
  search->size = end;
  search->found = true;
  return 1;
}

// The services are entered through a table of function pointers whose callers expect a status, so
// a failed allocation, or whatever else is thrown, must not leave them as an exception.
template <typename F>
EFI_STATUS Guarded(F&& f) {
  try {
    return f();
  } catch (...) {
    return EFI_OUT_OF_RESOURCES;
  }
}

}  // namespace

ImageLoader::ImageLoader(Platform& platform) : platform_(platform) {}

// Images still loaded are only unmapped: no Unload is called and no protocol is uninstalled, so
// interfaces inside them are dead from here on.
ImageLoader::~ImageLoader() {
  for (auto& image : images_) Unmap(*image);
  for (auto& image : lingering_) Unmap(*image);
}

void ImageLoader::Install(EFI_BOOT_SERVICES& bs) {
  bs.LoadImage = LoadImageService;
  bs.StartImage = StartImageService;
  bs.UnloadImage = UnloadImageService;
}

ImageLoader::Image* ImageLoader::Find(EFI_HANDLE handle) const {
  if (handle == nullptr) return nullptr;
  for (auto& image : images_)
    if (image->handle == handle) return image.get();
  return nullptr;
}

bool ImageLoader::IsImage(EFI_HANDLE handle) const { return Find(handle) != nullptr; }

std::vector<ImageLoader::ImageInfo> ImageLoader::Images() const {
  std::vector<ImageInfo> list;
  for (auto& image : images_)
    list.push_back({image->handle, image->file, image->started, reinterpret_cast<const void*>(image->base),
                    image->size, image->pe != nullptr, image->peHeaders.machine, image->peHeaders.subsystem,
                    reinterpret_cast<std::uintptr_t>(image->entry) - image->base, image->peHeaders.sections});
  return list;
}

// Subtracting the base first avoids base + size, which could wrap. An image of size 0 contains no
// address, and lingering_ is not searched, unlike in DescribeAddress.
EFI_HANDLE ImageLoader::ImageContaining(const void* address) const {
  auto a = reinterpret_cast<std::uintptr_t>(address);
  for (auto& image : images_)
    if (a >= image->base && a - image->base < image->size) return image->handle;
  return nullptr;
}

std::string ImageLoader::FileOf(EFI_HANDLE handle) const {
  Image* image = Find(handle);
  return image != nullptr ? image->file : std::string();
}

std::string ImageLoader::Describe(EFI_HANDLE handle) const {
  Image* image = Find(handle);
  if (image == nullptr) return std::string();
  char text[192];
  const std::size_t entry = reinterpret_cast<std::uintptr_t>(image->entry) - image->base;
  if (image->pe != nullptr) {
    std::snprintf(text, sizeof text, "PE32+ %s %s, %zu bytes at %p, entry +0x%zx",
                  PeMachineName(image->peHeaders.machine), PeSubsystemName(image->peHeaders.subsystem), image->size,
                  reinterpret_cast<void*>(image->base), entry);
  } else {
    std::snprintf(text, sizeof text, "host shared object, %zu bytes at %p, entry +0x%zx", image->size,
                  reinterpret_cast<void*>(image->base), entry);
  }
  return text;
}

std::string ImageLoader::DescribeAddress(const void* address) const {
  const auto a = reinterpret_cast<std::uintptr_t>(address);
  for (const auto* list : {&images_, &lingering_})
    for (const auto& image : *list) {
      if (a < image->base || a - image->base >= image->size) continue;
      const std::size_t offset = a - image->base;
      const std::size_t slash = image->file.rfind('/');
      std::string text = (slash == std::string::npos ? image->file : image->file.substr(slash + 1));
      char hex[24];
      std::snprintf(hex, sizeof hex, "+0x%zx", offset);
      text += hex;
      // An empty answer from the map leaves a host shared object to dladdr, whose symbol address
      // gives the distance. A PE image was not loaded by the C library and keeps the bare offset.
      std::string symbol = image->map.Read().Nearest(offset);
      Dl_info info{};
      if (symbol.empty() && image->pe == nullptr && dladdr(address, &info) != 0 && info.dli_sname != nullptr) {
        std::snprintf(hex, sizeof hex, "+0x%zx", a - reinterpret_cast<std::uintptr_t>(info.dli_saddr));
        symbol = std::string(info.dli_sname) + hex;
      }
      if (!symbol.empty()) text += " (" + symbol + ")";
      return text;
    }
  return std::string();
}

std::vector<std::uint8_t> ImageLoader::FilePathOf(const std::string& path) {
  std::u16string name;
  for (std::size_t i = 0; i < path.size();) {
    auto c = static_cast<unsigned char>(path[i]);
    char32_t code = c;
    // The lead byte tells how many bytes follow, and code keeps its low bits. F0 9F 98 80 gives
    // extra = 3 and code = 0, then 0x1F, 0x7D8 and 0x1F600. A sequence cut short by the end of the
    // string is not read past it.
    std::size_t extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
    if (extra != 0) code = c & (0x3F >> extra);
    for (std::size_t k = 1; k <= extra && i + k < path.size(); ++k)
      code = (code << 6) | (static_cast<unsigned char>(path[i + k]) & 0x3F);
    i += extra + 1;
    if (code >= 0x10000) {
      // Beyond 0xFFFF a character needs two UTF-16 units: 0x1F600 leaves 0xF600, which splits into
      // D83D and DE00. HostPathOf joins them again.
      code -= 0x10000;
      name += static_cast<char16_t>(0xD800 + (code >> 10));
      name += static_cast<char16_t>(0xDC00 + (code & 0x3FF));
    } else {
      name += static_cast<char16_t>(code);
    }
  }
  name += u'\0';

  std::vector<std::uint8_t> bytes;
  // The terminating zero counts as part of the node: "/a" has three units, so nodeLength is 4 + 6
  // = 10, written as 0A 00. With the four-byte end node the path is 14 bytes.
  std::size_t nodeLength = sizeof(EFI_DEVICE_PATH_PROTOCOL) + name.size() * 2;
  bytes.push_back(MEDIA_DEVICE_PATH);
  bytes.push_back(MEDIA_FILEPATH_DP);
  bytes.push_back(static_cast<std::uint8_t>(nodeLength & 0xFF));
  bytes.push_back(static_cast<std::uint8_t>(nodeLength >> 8));
  for (char16_t c : name) {
    bytes.push_back(static_cast<std::uint8_t>(c & 0xFF));
    bytes.push_back(static_cast<std::uint8_t>(c >> 8));
  }
  bytes.insert(bytes.end(), {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0});
  return bytes;
}

EFI_STATUS ImageLoader::LoadImageFromFile(const std::string& path, EFI_HANDLE* imageHandle) {
  std::vector<std::uint8_t> devicePath = FilePathOf(path);
  return platform_.BootServices()->LoadImage(FALSE, nullptr,
                                             reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(devicePath.data()),
                                             nullptr, 0, imageHandle);
}

// Releases what was not handed on; Map sets fd to -1 when an image takes the memory file. size
// must stay the mapped length while mapping is set.
ImageLoader::Source::~Source() {
  if (mapping != nullptr) munmap(mapping, size);
  if (fd >= 0) close(fd);
  if (peFile >= 0) close(peFile);
}

EFI_STATUS ImageLoader::ReadSource(EFI_DEVICE_PATH_PROTOCOL* devicePath, VOID* sourceBuffer, UINTN sourceSize,
                                   Source& source, std::string& file) {
  // A buffer wins over the device path. source.bytes borrows the caller's memory, so the image has
  // to be mapped or copied before LoadImage returns.
  if (sourceBuffer != nullptr) {
    if (sourceSize == 0) return EFI_LOAD_ERROR;
    source.bytes = static_cast<const std::uint8_t*>(sourceBuffer);
    source.size = sourceSize;
    file = "(memory)";
    return EFI_SUCCESS;
  }
  if (devicePath == nullptr) return EFI_NOT_FOUND;
  if (!HostPathOf(devicePath, file)) {
    lastError_ = "the device path names no file";
    return EFI_NOT_FOUND;
  }
  int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat info {};
  if (fd < 0 || fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    lastError_ = "cannot read " + file + (fd < 0 ? std::string(": ") + std::strerror(errno) : std::string());
    if (fd >= 0) close(fd);
    return EFI_NOT_FOUND;
  }
  if (info.st_size == 0) {
    close(fd);
    lastError_ = file + " is empty";
    return EFI_LOAD_ERROR;
  }
  // A PE image whose headers all lie in its first page, and pass every
  // check there, has each section read from the file straight into its
  // place in the mapping: one copy and no memory file. Any other file (and
  // one whose headers did not pass) is read whole and judged from that.
  std::size_t headSize = std::min(sizeof source.head, static_cast<std::size_t>(info.st_size));
  std::string why;
  // pread leaves the file position at 0, which the sendfile loop below relies on: with a null
  // offset it copies from the current position.
  const bool headRead = pread(fd, source.head, headSize, 0) == static_cast<ssize_t>(headSize);
  if (headRead && LooksLikePeImage(source.head, headSize) &&
      !EFI_ERROR(ReadPeHeaders(source.head, headSize, static_cast<UINT64>(info.st_size), source.peHeaders, why))) {
    // The descriptor now belongs to source, whose destructor closes it. bytes stays null on this
    // way, so Map has to look at peFile before bytes.
    source.peFile = fd;
    source.size = static_cast<std::size_t>(info.st_size);
    return EFI_SUCCESS;
  }
  // The file is copied, by the kernel, into a memory file of the image's
  // own: what is loaded cannot change under the loader, and a shared
  // object is opened from that copy with no further one.
  source.fd = memfd_create("efi-image", MFD_CLOEXEC);
  if (source.fd < 0) {
    close(fd);
    lastError_ = std::string("memfd_create: ") + std::strerror(errno);
    return EFI_OUT_OF_RESOURCES;
  }
  std::size_t wanted = static_cast<std::size_t>(info.st_size);
  std::size_t done = 0;
  // sendfile may copy less than asked, so the loop goes on with the rest. A return of 0 before
  // that means the file ended early.
  while (done < wanted) {
    ssize_t n = sendfile(source.fd, fd, nullptr, wanted - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  close(fd);
  if (done != wanted) {
    lastError_ = "cannot read " + file + " whole";
    return EFI_LOAD_ERROR;
  }
  // A shared object is opened from the memory file by the C library's
  // loader: here only its first page is looked at.
  if (headRead && !LooksLikePeImage(source.head, headSize)) {
    // size is here the length of the head, not of the file. That is enough because Map finds fd
    // already set and does not write bytes out.
    source.bytes = source.head;
    source.size = headSize;
    return EFI_SUCCESS;
  }
  source.mapping = mmap(nullptr, wanted, PROT_READ, MAP_SHARED, source.fd, 0);
  if (source.mapping == MAP_FAILED) {
    // MAP_FAILED is not null, so without this the destructor would try to unmap it.
    source.mapping = nullptr;
    lastError_ = std::string("mapping the image: ") + std::strerror(errno);
    return EFI_OUT_OF_RESOURCES;
  }
  source.size = wanted;
  source.bytes = static_cast<const std::uint8_t*>(source.mapping);
  return EFI_SUCCESS;
}

EFI_STATUS ImageLoader::Map(Image& image, Source& source) {
  if (source.peFile >= 0) return MapPeFromFile(image, source);
  if (LooksLikePeImage(source.bytes, source.size)) return MapPe(image, source.bytes, source.size);
  // At this point fd is unset only for a caller's buffer: its bytes go to a memory file so that
  // dlopen has a file to open.
  if (source.fd < 0) {
    source.fd = memfd_create("efi-image", MFD_CLOEXEC);
    if (source.fd < 0) {
      lastError_ = std::string("memfd_create: ") + std::strerror(errno);
      return EFI_OUT_OF_RESOURCES;
    }
    for (std::size_t done = 0; done < source.size;) {
      ssize_t n = write(source.fd, source.bytes + done, source.size - done);
      if (n <= 0) {
        lastError_ = std::string("writing the image: ") + std::strerror(errno);
        return EFI_OUT_OF_RESOURCES;
      }
      done += static_cast<std::size_t>(n);
    }
  }
  // The image takes the descriptor before dlopen is tried, and clearing source.fd keeps it from
  // being closed twice. When a later step fails, LoadImage calls Unmap, which releases the library
  // and the descriptor.
  image.fd = source.fd;
  source.fd = -1;
  // The open descriptor makes the name unique: 7 gives /proc/self/fd/7. Were it closed while the
  // object is loaded, the number could be used again and dlopen could return the old object for a
  // new image.
  std::string name = "/proc/self/fd/" + std::to_string(image.fd);
  // RTLD_NOW makes an unresolved function fail the load here and not later in a driver call.
  // RTLD_LOCAL keeps one image's symbols from serving objects loaded after it.
  image.library = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (image.library == nullptr) {
    const char* why = dlerror();
    lastError_ = image.file + ": " + (why != nullptr ? why : "not a loadable image");
    return EFI_LOAD_ERROR;
  }
  image.entry = reinterpret_cast<EFI_IMAGE_ENTRY_POINT>(dlsym(image.library, kEntrySymbol));
  if (image.entry == nullptr) {
    lastError_ = image.file + ": no " + kEntrySymbol;
    return EFI_LOAD_ERROR;
  }
  link_map* map = nullptr;
  // The load bias serves as the base. Without a link map, base and size stay 0 and the image
  // matches no address.
  if (dlinfo(image.library, RTLD_DI_LINKMAP, &map) == 0 && map != nullptr) {
    MappingSearch search{static_cast<std::uintptr_t>(map->l_addr), 0, false};
    dl_iterate_phdr(MeasureMapping, &search);
    image.base = search.bias;
    image.size = search.size;
  }
  return EFI_SUCCESS;
}

EFI_STATUS ImageLoader::MapPe(Image& image, const std::uint8_t* bytes, std::size_t size) {
  std::string why;
  EFI_STATUS status = ReadPeHeaders(bytes, size, image.peHeaders, why);
  if (!EFI_ERROR(status)) {
    image.pe = std::make_unique<PeMapping>();
    status = image.pe->Map(bytes, size, image.peHeaders, why);
  }
  if (EFI_ERROR(status)) {
    lastError_ = image.file + ": " + why;
    return status;
  }
  TakePeMapping(image);
  return EFI_SUCCESS;
}

EFI_STATUS ImageLoader::MapPeFromFile(Image& image, Source& source) {
  std::string why;
  image.peHeaders = source.peHeaders;
  image.pe = std::make_unique<PeMapping>();
  EFI_STATUS status = image.pe->MapFromFile(source.peFile, source.head, image.peHeaders, why);
  if (EFI_ERROR(status)) {
    lastError_ = image.file + ": " + why;
    return status;
  }
  TakePeMapping(image);
  return EFI_SUCCESS;
}

void ImageLoader::TakePeMapping(Image& image) {
  image.entry = reinterpret_cast<EFI_IMAGE_ENTRY_POINT>(image.pe->Entry());
  image.base = reinterpret_cast<std::uintptr_t>(image.pe->Base());
  image.size = image.pe->Size();
  if (image.file != "(memory)") image.map = ImageMapFile::Beside(image.file);
}

// Works on a partly mapped image too, and may run twice, because each thing released is cleared.
// The descriptor is closed after dlclose, when its name is no longer needed.
void ImageLoader::Unmap(Image& image) {
  image.pe.reset();
  if (image.library != nullptr) dlclose(image.library);
  image.library = nullptr;
  image.entry = nullptr;
  if (image.fd >= 0) close(image.fd);
  image.fd = -1;
}

EFI_STATUS ImageLoader::LoadImage(BOOLEAN, EFI_HANDLE parentImageHandle, EFI_DEVICE_PATH_PROTOCOL* devicePath,
                                  VOID* sourceBuffer, UINTN sourceSize, EFI_HANDLE* imageHandle) {
  if (imageHandle == nullptr) return EFI_INVALID_PARAMETER;
  if (parentImageHandle != nullptr && !IsImage(parentImageHandle)) return EFI_INVALID_PARAMETER;

  auto image = std::make_unique<Image>();
  Source source;
  EFI_STATUS status = ReadSource(devicePath, sourceBuffer, sourceSize, source, image->file);
  if (EFI_ERROR(status)) return status;
  // Measures the path with its end node and copies it, as the loaded-image record outlives the
  // caller's bytes. Nothing is mapped yet, so an error can return without Unmap.
  if (devicePath != nullptr) {
    std::size_t size = 0;
    const auto* p = reinterpret_cast<const std::uint8_t*>(devicePath);
    for (;;) {
      const auto* node = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(p + size);
      std::uint16_t length = NodeLengthOf(node);
      if (length < sizeof(EFI_DEVICE_PATH_PROTOCOL) || size + length > kMaxPathBytes) return EFI_INVALID_PARAMETER;
      size += length;
      if (node->Type == END_DEVICE_PATH_TYPE && node->SubType == END_ENTIRE_DEVICE_PATH_SUBTYPE) break;
    }
    image->devicePath.assign(p, p + size);
  }

  status = Map(*image, source);
  if (EFI_ERROR(status)) {
    Unmap(*image);
    return status;
  }

  EFI_DEVICE_PATH_PROTOCOL* path =
      image->devicePath.empty() ? nullptr : reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(image->devicePath.data());
  EFI_LOADED_IMAGE_PROTOCOL& loaded = image->loaded;
  loaded.Revision = EFI_LOADED_IMAGE_PROTOCOL_REVISION;
  loaded.ParentHandle = parentImageHandle;
  loaded.SystemTable = platform_.SystemTable();
  loaded.FilePath = path;
  loaded.ImageBase = reinterpret_cast<VOID*>(image->base);
  loaded.ImageSize = image->size;
  loaded.ImageCodeType = EfiBootServicesCode;
  loaded.ImageDataType = EfiBootServicesData;
  // Subsystem 10 gives the loader memory types and 12 the runtime ones; other PE images and host
  // shared objects keep the boot-services types set above.
  if (image->pe != nullptr && image->peHeaders.subsystem == 10) {
    loaded.ImageCodeType = EfiLoaderCode;
    loaded.ImageDataType = EfiLoaderData;
  } else if (image->pe != nullptr && image->peHeaders.subsystem == 12) {
    loaded.ImageCodeType = EfiRuntimeServicesCode;
    loaded.ImageDataType = EfiRuntimeServicesData;
  }
  loaded.Unload = nullptr;

  // A null handle asks for a new one. For a buffer loaded without a device path, path is null and
  // is installed as a null interface. The cast ends the variadic list with a null of pointer size.
  EFI_HANDLE handle = nullptr;
  status = platform_.BootServices()->InstallMultipleProtocolInterfaces(
      &handle, &EFI_LOADED_IMAGE_PROTOCOL_GUID, &loaded, &EFI_LOADED_IMAGE_DEVICE_PATH_PROTOCOL_GUID, path,
      static_cast<VOID*>(nullptr));
  if (EFI_ERROR(status)) {
    Unmap(*image);
    return status;
  }
  // From here on Find sees the image. *imageHandle is written last, so a failed load leaves the
  // caller's variable as it was.
  image->handle = handle;
  images_.push_back(std::move(image));
  *imageHandle = handle;
  return EFI_SUCCESS;
}

EFI_STATUS ImageLoader::StartImage(EFI_HANDLE imageHandle, UINTN* exitDataSize, CHAR16** exitData) {
  Image* image = Find(imageHandle);
  if (image == nullptr || image->started) return EFI_INVALID_PARAMETER;
  if (exitDataSize != nullptr) *exitDataSize = 0;
  if (exitData != nullptr) *exitData = nullptr;

  // Set before the call, so that a driver starting its own handle from its entry is refused and
  // not entered again.
  image->started = true;
  EFI_STATUS status = image->entry(imageHandle, platform_.SystemTable());
  // A driver whose entry fails is unloaded at once; its Unload is not
  // called, as it never finished starting.
  if (EFI_ERROR(status)) {
    // The entry may have reached the loader and removed the image, so the old pointer is not used
    // again.
    image = Find(imageHandle);
    if (image != nullptr) Remove(image);
  }
  return status;
}

EFI_STATUS ImageLoader::UnloadImage(EFI_HANDLE imageHandle) {
  Image* image = Find(imageHandle);
  if (image == nullptr) return EFI_INVALID_PARAMETER;
  // An image that never started goes straight to Remove. A started one must have set Unload in its
  // loaded-image record, and an error from it keeps the image loaded.
  if (image->started) {
    if (image->loaded.Unload == nullptr) return EFI_UNSUPPORTED;
    EFI_STATUS status = image->loaded.Unload(imageHandle);
    if (EFI_ERROR(status)) return status;
    image = Find(imageHandle);  // the image's Unload may have reached the loader again
    if (image == nullptr) return EFI_SUCCESS;
  }
  Remove(image);
  return EFI_SUCCESS;
}

void ImageLoader::Remove(Image* image) {
  EFI_HANDLE handle = image->handle;
  platform_.handles().CloseAllOpensBy(handle);
  EFI_DEVICE_PATH_PROTOCOL* path =
      image->devicePath.empty() ? nullptr : reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(image->devicePath.data());
  EFI_STATUS status = platform_.BootServices()->UninstallMultipleProtocolInterfaces(
      handle, &EFI_LOADED_IMAGE_PROTOCOL_GUID, &image->loaded, &EFI_LOADED_IMAGE_DEVICE_PATH_PROTOCOL_GUID, path,
      static_cast<VOID*>(nullptr));

  // Anything still installed that points into the image (or at its loaded
  // image record) would call or read unmapped memory later.
  std::size_t stale = 0;
  for (const auto& h : platform_.handles().Snapshot())
    for (const auto& p : h.protocols) {
      auto a = reinterpret_cast<std::uintptr_t>(p.interface);
      if ((a >= image->base && a - image->base < image->size) || p.interface == &image->loaded) ++stale;
    }

  // The callers have image from Find, so it is in images_. Ownership moves out before the slot is
  // erased, which keeps the record alive for the message and for either end below.
  auto it = std::find_if(images_.begin(), images_.end(), [&](auto& i) { return i.get() == image; });
  std::unique_ptr<Image> owned = std::move(*it);
  images_.erase(it);
  // A failed uninstall counts like a stale interface, because the handle may still refer to the
  // record. Keeping the whole record keeps loaded and devicePath alive as well as the mapping.
  if (EFI_ERROR(status) || stale != 0) {
    std::fprintf(stderr, "hosted platform: image %s unloaded with %zu interface(s) still installed in it; kept mapped\n",
                 owned->file.c_str(), stale);
    lingering_.push_back(std::move(owned));
    return;
  }
  Unmap(*owned);
}

EFI_STATUS EFIAPI ImageLoader::LoadImageService(BOOLEAN bootPolicy, EFI_HANDLE parent,
                                                EFI_DEVICE_PATH_PROTOCOL* devicePath, VOID* sourceBuffer,
                                                UINTN sourceSize, EFI_HANDLE* imageHandle) {
  ServiceCall call("LoadImage", TPL_APPLICATION);
  return Guarded([&] {
    return Platform::Current().images().LoadImage(bootPolicy, parent, devicePath, sourceBuffer, sourceSize,
                                                  imageHandle);
  });
}

EFI_STATUS EFIAPI ImageLoader::StartImageService(EFI_HANDLE imageHandle, UINTN* exitDataSize, CHAR16** exitData) {
  ServiceCall call("StartImage", TPL_APPLICATION);
  return Guarded([&] { return Platform::Current().images().StartImage(imageHandle, exitDataSize, exitData); });
}

EFI_STATUS EFIAPI ImageLoader::UnloadImageService(EFI_HANDLE imageHandle) {
  ServiceCall call("UnloadImage", TPL_CALLBACK);
  return Guarded([&] { return Platform::Current().images().UnloadImage(imageHandle); });
}

}  // namespace hosted
