// Board-specific variable hooks: the board's own rules around the variable services.
//
// - An overlay of board settings: for the bytes of the setup variables that the
//   BoardVariableTable names, a board service supplies the current values when
//   the variable is read (BoardSettingsGetHook) and is told the bytes written
//   (BoardSettingsPostSetHook).
// - Three hooks that answer or swallow requests for particular board
//   variables: "ZORVEXSetup" is answered from "SaveZORVEXSetup"
//   (SavedSetupGetHook), "SIBoardItemControl" from "SIBoardFlagTable"
//   (BoardItemControlGetHook), and a "BootFlow" of 6 is dropped while the board
//   item control says so (BootFlowSetHook).
//
// Every hook reads the stored variables through GetVariableInternal (no hooks),
// answers EFI_UNSUPPORTED when it cannot do its work, and never writes outside
// the caller's buffer: when that buffer is smaller than what a hook would copy,
// the hook answers EFI_BUFFER_TOO_SMALL with the size needed, as GetVariable
// does everywhere else.
#pragma once

#include "platform/uefi.h"

struct Driver;

// ---- the board settings service ------------------------------------------------

// SMM configuration table under which the board publishes its settings service;
// looked up again on every hook call.
inline constexpr EFI_GUID BOARD_SETTINGS_SERVICE_GUID = {
    0x8D4982D8, 0xEB15, 0x4F44, {0xAB, 0xE9, 0xE6, 0x07, 0x5F, 0xE0, 0x6B, 0x15}};

// One row of the BoardVariableTable.  The whole row is handed to the board
// service, so its layout is shared with it.  The identifier is opaque to the driver.
struct BoardVariableRow {
  UINT64 BoardSettingId;
  EFI_GUID Guid;       // vendor GUID of the variable
  const CHAR16* Name;  // variable name; null ends the table
  UINT64 Offset;       // byte offset into the variable's data
  UINT64 Size;         // bytes from there
};
static_assert(sizeof(BoardVariableRow) == 48);
static_assert(offsetof(BoardVariableRow, BoardSettingId) == 0);
static_assert(offsetof(BoardVariableRow, Guid) == 8);
static_assert(offsetof(BoardVariableRow, Name) == 24);
static_assert(offsetof(BoardVariableRow, Offset) == 32);
static_assert(offsetof(BoardVariableRow, Size) == 40);

// The service's two operations, in this order.
struct BoardSettingsService {
  // The current value bytes of one row: *value points at them, *size is their count.
  EFI_STATUS(EFIAPI* GetSetting)(const BoardVariableRow* row, const void** value, UINT64* size);
  // Is told the bytes just written for one row; EFI_WRITE_PROTECTED is the one
  // answer the driver acts on.
  EFI_STATUS(EFIAPI* CheckSetting)(const BoardVariableRow* row, const void* bytes, UINT64 size);
};
static_assert(offsetof(BoardSettingsService, GetSetting) == 0);
static_assert(offsetof(BoardSettingsService, CheckSetting) == 8);

// 19 rows in this order, ended by a row without a name.
extern const BoardVariableRow BoardVariableTable[];
inline constexpr UINT32 BOARD_VARIABLE_ROWS = 19;

// ---- vendor GUIDs of the board variables ------------------------------------------

// "Setup" and its report variables.
inline constexpr EFI_GUID BOARD_SETUP_GUID = {
    0xEC87D643, 0xEBA4, 0x4BB5, {0xA1, 0xE5, 0x3F, 0x3E, 0x36, 0xB2, 0x0D, 0xA9}};
inline constexpr EFI_GUID BOARD_VORNAI_GUID = {
    0x0C278104, 0x0FB9, 0x4A12, {0x9A, 0x37, 0x8F, 0xF3, 0xB8, 0x0E, 0x12, 0x2E}};
inline constexpr EFI_GUID BOARD_OCMR_GUID = {
    0xA3A3B874, 0x7636, 0x4182, {0xBA, 0x1E, 0xF5, 0x2C, 0x58, 0x44, 0x94, 0xE3}};
inline constexpr EFI_GUID BOARD_SA_SETUP_GUID = {
    0x72C5E28C, 0x7783, 0x43A1, {0x87, 0x67, 0xFA, 0xD7, 0x3F, 0xCC, 0xAF, 0xA4}};
// "ZORVEXSetup", answered from "SaveZORVEXSetup".
inline constexpr EFI_GUID ZORVEX_SETUP_GUID = {
    0xC811FA38, 0x42C8, 0x4579, {0xA9, 0xBB, 0x60, 0xE9, 0x4E, 0xDD, 0xFB, 0x34}};
inline constexpr EFI_GUID VORN_PSW_FLAG_TABLE_GUID = {
    0xD53AB180, 0xEACD, 0x4C2B, {0xBA, 0x2C, 0x7B, 0xDC, 0xA9, 0x7F, 0x51, 0x7B}};
inline constexpr EFI_GUID SAVE_ZORVEX_SETUP_GUID = {
    0x7517573A, 0x796D, 0x4856, {0x9E, 0x1C, 0x86, 0xF0, 0x33, 0xB5, 0x06, 0xFA}};
// "BootFlow", guarded by "SIBoardItemControl".
inline constexpr EFI_GUID BOOT_FLOW_GUID = {
    0xEF152FB4, 0x7B2F, 0x427D, {0xBD, 0xB4, 0x7E, 0x0A, 0x05, 0x82, 0x6E, 0x64}};
inline constexpr EFI_GUID SI_BOARD_ITEM_CONTROL_GUID = {
    0x0024FD50, 0x3BC1, 0x436C, {0xBD, 0xDD, 0x2C, 0x92, 0x51, 0x5C, 0x12, 0x85}};
inline constexpr EFI_GUID SI_BOARD_FLAG_TABLE_GUID = {
    0x4229A693, 0x587D, 0x45D7, {0xBD, 0xC6, 0x41, 0xAB, 0xBF, 0x49, 0x56, 0xF5}};

// What the answering hooks give back.
inline constexpr UINT64 SAVED_SETUP_ANSWER_SIZE = 81;   // bytes 1..81 of "SaveZORVEXSetup"
inline constexpr UINT32 SAVED_SETUP_ATTRIBUTES = 0x07;  // NV+BS+RT
inline constexpr UINT64 BOARD_ITEM_CONTROL_SIZE = 31;   // bytes 2..32 of "SIBoardFlagTable"
// The "BootFlow" value that is dropped while the board item control asks for it.
inline constexpr UINT32 BOOT_FLOW_DROPPED_VALUE = 6;

// ---- hooks -------------------------------------------------------------------

// Lays the board service's values for the table rows of (name, guid) over the
// stored data read into the caller's buffer.  *applied tells whether any row was
// applied.  EFI_UNSUPPORTED when there is no service, no row, the read failed
// (the caller's size is then left as given) or nothing applied.
[[nodiscard]] EFI_STATUS ApplyBoardSettings(Driver& d, const CHAR16* name, const EFI_GUID* guid,
                                            UINT32* attributes, UINTN* dataSize, void* data,
                                            bool* applied);

// Get hooks (GetHookChain slots 2 to 4).
[[nodiscard]] EFI_STATUS BoardSettingsGetHook(Driver& d, const CHAR16* name, const EFI_GUID* guid,
                                              UINT32* attributes, UINTN* dataSize, void* data);
[[nodiscard]] EFI_STATUS BoardItemControlGetHook(Driver& d, const CHAR16* name,
                                                 const EFI_GUID* guid, UINT32* attributes,
                                                 UINTN* dataSize, void* data);
[[nodiscard]] EFI_STATUS SavedSetupGetHook(Driver& d, const CHAR16* name, const EFI_GUID* guid,
                                           UINT32* attributes, UINTN* dataSize, void* data);

// Pre-set hook (SetHookChain slot 5).
[[nodiscard]] EFI_STATUS BootFlowSetHook(Driver& d, const CHAR16* name, const EFI_GUID* guid,
                                         UINT32 attributes, UINT64 dataSize, const void* data);

// Post-set hook (PostSetHookChain slot 1): reports the written bytes of every
// table row to the board service.  Always EFI_SUCCESS.
[[nodiscard]] EFI_STATUS BoardSettingsPostSetHook(Driver& d, const CHAR16* name,
                                                  const EFI_GUID* guid, UINT32 attributes,
                                                  UINT64 dataSize, const void* data,
                                                  EFI_STATUS status);
