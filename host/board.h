// host::BoardSettings: the board settings service a board publishes for the
// driver's board hooks, as an SMM configuration table under
// BOARD_SETTINGS_SERVICE_GUID (services/board_hooks.h).
//
// What the service does is the board's business; this model does what a test
// asks:
//  - GetSetting answers, per BoardSettingId, the bytes a test set (SetValue),
//    or a status of its choice (SetGetStatus); an identifier without an
//    answer gets EFI_NOT_FOUND.  The bytes stay where they are until the next
//    SetValue for that identifier, as the driver copies them out at once.
//  - CheckSetting records the row and the bytes it is told and answers
//    EFI_SUCCESS, or the status a test set for that identifier
//    (SetCheckStatus, e.g. EFI_WRITE_PROTECTED).
//  - Every call is recorded in order.
//
// The service's operations get no context argument, so each BoardSettings
// takes one of kMaxBoards slots whose table reaches it.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "services/board_hooks.h"

namespace host {

class BoardSettings {
 public:
  static constexpr int kMaxBoards = 16;

  struct Call {
    bool IsCheck;               // CheckSetting, else GetSetting
    UINT64 BoardSettingId;      // of the row the driver passed
    UINT64 Offset;              // the row's offset and size, as passed
    UINT64 Size;
    std::vector<uint8_t> Bytes; // CheckSetting: the bytes the driver reported
    EFI_STATUS Status;          // what the model answered
  };

  BoardSettings();  // throws std::runtime_error when every slot is taken
  ~BoardSettings();
  BoardSettings(const BoardSettings&) = delete;
  BoardSettings& operator=(const BoardSettings&) = delete;

  // The table to install as the SMM configuration table.
  BoardSettingsService* Service();

  void SetValue(UINT64 id, std::vector<uint8_t> bytes);
  void SetGetStatus(UINT64 id, EFI_STATUS status);
  void SetCheckStatus(UINT64 id, EFI_STATUS status);
  void ClearAnswers();

  const std::vector<Call>& Calls() const { return calls_; }
  std::vector<Call> CheckCalls() const;
  void ClearCalls() { calls_.clear(); }

  // Behind the slot thunks.
  EFI_STATUS DoGetSetting(const BoardVariableRow* row, const void** value, UINT64* size);
  EFI_STATUS DoCheckSetting(const BoardVariableRow* row, const void* bytes, UINT64 size);

 private:
  int slot_ = -1;
  std::map<UINT64, std::vector<uint8_t>> values_;
  std::map<UINT64, EFI_STATUS> getStatus_;
  std::map<UINT64, EFI_STATUS> checkStatus_;
  std::vector<Call> calls_;
};

}  // namespace host
