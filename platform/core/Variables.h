// The runtime variable services: GetVariable, SetVariable and
// GetNextVariableName.
//
// Rules kept (those of the UEFI variable services):
//   - RUNTIME_ACCESS needs BOOTSERVICE_ACCESS, and NON_VOLATILE needs an
//     access attribute (EFI_INVALID_PARAMETER); authenticated writes and
//     hardware error records are not supported (EFI_UNSUPPORTED).
//   - A size of 0 (without APPEND_WRITE) or attributes 0 delete; deleting a
//     variable that does not exist answers EFI_NOT_FOUND.
//   - Rewriting (or deleting with non-zero attributes) an existing variable
//     with other attributes answers EFI_INVALID_PARAMETER and changes nothing.
//   - After ExitBootServices a variable without RUNTIME_ACCESS is not seen
//     (EFI_NOT_FOUND, skipped by the walk), setting one is EFI_INVALID_PARAMETER,
//     and a volatile runtime variable is read-only (EFI_WRITE_PROTECTED).
//   - Data is at most kMaxVariableDataSize bytes (EFI_OUT_OF_RESOURCES).
//
// Non-volatile variables are kept in PlatformOptions::variableStoreFile (see
// platform/VariableFile.h); a change is answered with success only once the
// file holds it, otherwise EFI_DEVICE_ERROR and nothing changed; writing a
// variable's own value again leaves the file as it is. Without a file the
// store lives in memory and touches no file at all. A store
// file that cannot be read whole is reported on stderr, moved aside to
// "<file>.corrupt" so that nothing in it is lost, and the store starts empty.
#pragma once
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/Platform.h"
#include "platform/core/VariableFile.h"

namespace hosted {

inline constexpr std::size_t kMaxVariableDataSize = 64 * 1024;

class VariableStore {
 public:
  explicit VariableStore(Platform& platform);
  VariableStore(const VariableStore&) = delete;
  VariableStore& operator=(const VariableStore&) = delete;

  static void Install(EFI_RUNTIME_SERVICES& rt);

  EFI_STATUS Get(const CHAR16* name, const EFI_GUID* vendor, UINT32* attributes, UINTN* dataSize, VOID* data);
  EFI_STATUS Set(const CHAR16* name, const EFI_GUID* vendor, UINT32 attributes, UINTN dataSize, const VOID* data);
  EFI_STATUS GetNextName(UINTN* nameSize, CHAR16* name, EFI_GUID* vendor);

  // Host-side view for tests and tools; these ignore the visibility rules
  // of ExitBootServices.
  std::optional<StoredVariable> Find(const std::u16string& name, const EFI_GUID& vendor) const;
  std::vector<StoredVariable> List() const;
  std::size_t Count() const { return vars_.size(); }
  // Goes through the SetVariable rules (and the file, if non-volatile).
  EFI_STATUS Seed(const std::u16string& name, const EFI_GUID& vendor, UINT32 attributes,
                  const std::vector<std::uint8_t>& data);

  // The next save of the file stops as if the process had died there; the
  // change it was saving is refused with EFI_DEVICE_ERROR.
  void InjectSaveFault(SaveFault fault) { saveFault_ = fault; }
  // What went wrong when the store file was loaded, empty if nothing did.
  const std::string& LoadProblem() const { return loadProblem_; }

 private:
  struct Key {
    EFI_GUID vendor;
    std::u16string name;
    bool operator<(const Key& other) const;
  };
  struct Value {
    UINT32 attributes = 0;
    std::vector<std::uint8_t> data;
  };

  bool Visible(const Value& v) const;
  void Load();
  // Writes the non-volatile variables; false (reported) if the file could
  // not be replaced.
  bool Persist();

  Platform& platform_;
  std::map<Key, Value> vars_;
  SaveFault saveFault_ = SaveFault::None;
  std::string loadProblem_;
};

}  // namespace hosted
