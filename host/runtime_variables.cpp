/*
 * Serves variable reads and writes from a map keyed by name and GUID text, unless a replacement
 * function was set for that call. Get and Set pick the path, run it and then append one record to
 * the log. Put and Find reach the map directly and leave no record.
 */
#include "host/runtime_variables.h"

#include <cstring>

namespace host {
namespace {

std::u16string NameOf(const CHAR16* name) { return name ? std::u16string(name) : std::u16string(); }

}  // namespace

void RuntimeVariables::Put(const std::u16string& name, const EFI_GUID& guid, UINT32 attributes,
                           std::vector<uint8_t> data) {
  // Nothing is checked here, so an empty value can be stored, which MapSet never creates.
  vars_[{name, GuidToString(guid)}] = {attributes, std::move(data)};
}

const RuntimeVariables::Variable* RuntimeVariables::Find(const std::u16string& name, const EFI_GUID& guid) const {
  auto it = vars_.find({name, GuidToString(guid)});
  return it == vars_.end() ? nullptr : &it->second;
}

EFI_STATUS RuntimeVariables::Get(const CHAR16* name, const EFI_GUID* guid, UINT32* attributes, UINTN* dataSize,
                                 void* data) {
  EFI_STATUS s = get_ ? get_(name, guid, attributes, dataSize, data) : MapGet(name, guid, attributes, dataSize, data);
  // Logged after the call so that the outputs can be read back: with the map, a 5-byte value asked
  // for with room for 4 is recorded with size 5 and EFI_BUFFER_TOO_SMALL.
  calls_.push_back({false, NameOf(name), guid ? *guid : EFI_GUID{}, attributes ? *attributes : 0,
                    dataSize ? *dataSize : 0, s});
  return s;
}

EFI_STATUS RuntimeVariables::Set(const CHAR16* name, const EFI_GUID* guid, UINT32 attributes, UINTN dataSize,
                                 const void* data) {
  EFI_STATUS s = set_ ? set_(name, guid, attributes, dataSize, data) : MapSet(name, guid, attributes, dataSize, data);
  calls_.push_back({true, NameOf(name), guid ? *guid : EFI_GUID{}, attributes, dataSize, s});
  return s;
}

EFI_STATUS RuntimeVariables::MapGet(const CHAR16* name, const EFI_GUID* guid, UINT32* attributes, UINTN* dataSize,
                                    void* data) {
  if (name == nullptr || guid == nullptr || dataSize == nullptr) return EFI_INVALID_PARAMETER;
  const Variable* v = Find(name, *guid);
  if (v == nullptr) return EFI_NOT_FOUND;
  if (attributes) *attributes = v->Attributes;
  // Tested before the null check on data, so a size of 0 with null data asks for the needed size;
  // attributes are already filled in.
  if (*dataSize < v->Data.size()) {
    *dataSize = v->Data.size();
    return EFI_BUFFER_TOO_SMALL;
  }
  if (data == nullptr && !v->Data.empty()) return EFI_INVALID_PARAMETER;
  if (!v->Data.empty()) std::memcpy(data, v->Data.data(), v->Data.size());
  *dataSize = v->Data.size();
  return EFI_SUCCESS;
}

EFI_STATUS RuntimeVariables::MapSet(const CHAR16* name, const EFI_GUID* guid, UINT32 attributes, UINTN dataSize,
                                    const void* data) {
  if (name == nullptr || name[0] == 0 || guid == nullptr || (dataSize != 0 && data == nullptr))
    return EFI_INVALID_PARAMETER;
  Key key{name, GuidToString(*guid)};
  bool append = (attributes & EFI_VARIABLE_APPEND_WRITE) != 0;
  // Without the append bit, no data or no attributes means delete.
  if (!append && (dataSize == 0 || attributes == 0)) {
    return vars_.erase(key) ? EFI_SUCCESS : EFI_NOT_FOUND;
  }
  const auto* bytes = static_cast<const uint8_t*>(data);
  auto it = vars_.find(key);
  if (append && it != vars_.end()) {
    // Appending keeps the stored attributes and ignores those passed: 2 stored bytes plus 3 give
    // 5.
    it->second.Data.insert(it->second.Data.end(), bytes, bytes + dataSize);
    return EFI_SUCCESS;
  }
  if (dataSize == 0) return EFI_SUCCESS;  // an empty append to nothing creates nothing
  // The append bit describes this write, not the variable, so it is masked off before storing.
  vars_[key] = {attributes & ~EFI_VARIABLE_APPEND_WRITE, std::vector<uint8_t>(bytes, bytes + dataSize)};
  return EFI_SUCCESS;
}

}  // namespace host
