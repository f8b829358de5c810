// RuntimeVariables: the non-SMM runtime GetVariable / SetVariable that the
// driver calls once each at start-up (the peer's "NvramMailBox").  By default
// a small map with UEFI semantics; a test may replace either call with its
// own function.  Every call is logged.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "host/guid.h"
#include "platform/uefi.h"

namespace host {

class RuntimeVariables {
 public:
  using GetFn = std::function<EFI_STATUS(const CHAR16* name, const EFI_GUID* guid, UINT32* attributes,
                                         UINTN* dataSize, void* data)>;
  using SetFn = std::function<EFI_STATUS(const CHAR16* name, const EFI_GUID* guid, UINT32 attributes,
                                         UINTN dataSize, const void* data)>;
  struct Variable {
    UINT32 Attributes;
    std::vector<uint8_t> Data;
  };
  struct Call {
    bool IsSet;
    std::u16string Name;
    EFI_GUID Guid;
    UINT32 Attributes;  // asked for (Set) or answered (Get)
    UINTN DataSize;     // given (Set) or answered (Get)
    EFI_STATUS Status;
  };

  void Put(const std::u16string& name, const EFI_GUID& guid, UINT32 attributes, std::vector<uint8_t> data);
  const Variable* Find(const std::u16string& name, const EFI_GUID& guid) const;
  void OnGet(GetFn fn) { get_ = std::move(fn); }
  void OnSet(SetFn fn) { set_ = std::move(fn); }

  EFI_STATUS Get(const CHAR16* name, const EFI_GUID* guid, UINT32* attributes, UINTN* dataSize, void* data);
  EFI_STATUS Set(const CHAR16* name, const EFI_GUID* guid, UINT32 attributes, UINTN dataSize, const void* data);
  const std::vector<Call>& Calls() const { return calls_; }

 private:
  using Key = std::pair<std::u16string, std::string>;  // name, GUID text
  EFI_STATUS MapGet(const CHAR16* name, const EFI_GUID* guid, UINT32* attributes, UINTN* dataSize, void* data);
  EFI_STATUS MapSet(const CHAR16* name, const EFI_GUID* guid, UINT32 attributes, UINTN dataSize, const void* data);

  std::map<Key, Variable> vars_;
  GetFn get_;
  SetFn set_;
  std::vector<Call> calls_;
};

struct StatusCodeRecord {
  UINT32 Type;
  UINT32 Value;
  bool InSmm;  // reported through the SMM status-code protocol, else the runtime one
};

// StatusCodes: every ReportStatusCode, in order.
class StatusCodes {
 public:
  void Report(UINT32 type, UINT32 value, bool inSmm) { records_.push_back({type, value, inSmm}); }
  const std::vector<StatusCodeRecord>& Records() const { return records_; }
  size_t Count(UINT32 type, UINT32 value) const {
    size_t n = 0;
    for (const auto& r : records_) n += r.Type == type && r.Value == value;
    return n;
  }
  void Clear() { records_.clear(); }

 private:
  std::vector<StatusCodeRecord> records_;
};

}  // namespace host
