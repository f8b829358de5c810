/*
 * Gives each BoardSettings object a service table of plain function pointers. The constructor
 * claims a free entry of gBoards, Service() hands out the gServices entry with the same number,
 * and a call through it finds the object again and lands in DoGetSetting or DoCheckSetting. Those
 * two answer from the per-identifier maps and append to calls_. Both arrays are shared by the
 * whole process.
 */
#include "host/board.h"

#include <stdexcept>
#include <utility>

namespace host {
namespace {

BoardSettings* gBoards[BoardSettings::kMaxBoards] = {};

template <int N>
struct BoardThunks {
  // The slot is read at call time without a null check, so a table from Service() may be called
  // only while its BoardSettings exists.
  static EFI_STATUS EFIAPI Get(const BoardVariableRow* row, const void** value, UINT64* size) {
    return gBoards[N]->DoGetSetting(row, value, size);
  }
  static EFI_STATUS EFIAPI Check(const BoardVariableRow* row, const void* bytes, UINT64 size) {
    return gBoards[N]->DoCheckSetting(row, bytes, size);
  }
};

template <int... N>
constexpr auto MakeServices(std::integer_sequence<int, N...>) {
  // A struct wraps the array because a function cannot return an array by value. Entry 3, for
  // example, holds the two functions of BoardThunks<3>.
  struct Services {
    BoardSettingsService table[sizeof...(N)];
  };
  return Services{{BoardSettingsService{BoardThunks<N>::Get, BoardThunks<N>::Check}...}};
}

auto gServices = MakeServices(std::make_integer_sequence<int, BoardSettings::kMaxBoards>());

}  // namespace

BoardSettings::BoardSettings() {
  for (int i = 0; i < kMaxBoards; ++i) {
    if (gBoards[i] == nullptr) {
      gBoards[i] = this;
      slot_ = i;
      return;
    }
  }
  throw std::runtime_error("board settings: too many services in one process");
}

BoardSettings::~BoardSettings() { gBoards[slot_] = nullptr; }

BoardSettingsService* BoardSettings::Service() { return &gServices.table[slot_]; }

void BoardSettings::SetValue(UINT64 id, std::vector<uint8_t> bytes) {
  values_[id] = std::move(bytes);
  // DoGetSetting looks in getStatus_ first, so a status left from earlier would hide the new
  // bytes.
  getStatus_.erase(id);
}
void BoardSettings::SetGetStatus(UINT64 id, EFI_STATUS status) { getStatus_[id] = status; }
void BoardSettings::SetCheckStatus(UINT64 id, EFI_STATUS status) { checkStatus_[id] = status; }
void BoardSettings::ClearAnswers() {
  values_.clear();
  getStatus_.clear();
  checkStatus_.clear();
}

std::vector<BoardSettings::Call> BoardSettings::CheckCalls() const {
  std::vector<Call> out;
  for (const Call& c : calls_)
    if (c.IsCheck) out.push_back(c);
  return out;
}

EFI_STATUS BoardSettings::DoGetSetting(const BoardVariableRow* row, const void** value, UINT64* size) {
  if (row == nullptr || value == nullptr || size == nullptr) return EFI_INVALID_PARAMETER;
  EFI_STATUS s = EFI_NOT_FOUND;
  // A status set for the identifier wins over its bytes and leaves *value and *size untouched,
  // even if that status is EFI_SUCCESS.
  if (auto st = getStatus_.find(row->BoardSettingId); st != getStatus_.end()) {
    s = st->second;
  } else if (auto it = values_.find(row->BoardSettingId); it != values_.end()) {
    *value = it->second.data();
    *size = it->second.size();
    s = EFI_SUCCESS;
  }
  calls_.push_back({false, row->BoardSettingId, row->Offset, row->Size, {}, s});
  return s;
}

EFI_STATUS BoardSettings::DoCheckSetting(const BoardVariableRow* row, const void* bytes, UINT64 size) {
  if (row == nullptr || (bytes == nullptr && size != 0)) return EFI_INVALID_PARAMETER;
  auto it = checkStatus_.find(row->BoardSettingId);
  EFI_STATUS s = it == checkStatus_.end() ? EFI_SUCCESS : it->second;
  const auto* b = static_cast<const uint8_t*>(bytes);
  // The bytes are copied, so the record outlives the caller's buffer; a null pointer with size 0
  // gives an empty vector.
  calls_.push_back({true, row->BoardSettingId, row->Offset, row->Size, std::vector<uint8_t>(b, b + size), s});
  return s;
}

}  // namespace host
