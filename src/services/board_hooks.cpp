// The board hooks and the BoardVariableTable (see services/board_hooks.h).
#include "services/board_hooks.h"

#include "platform/mem.h"
#include "platform/ucs2.h"
#include "state/driver.h"
#include "store/lookup.h"

// Row 14's identifier, unlike the others, has bit 32 set; the driver hands
// every row to the board service as it is.
constexpr BoardVariableRow BoardVariableTable[] = {
    {0x800000000000700Bull, BOARD_SETUP_GUID, u"Setup", 0xCB5, 1},
    {0x800000000000700Cull, BOARD_SETUP_GUID, u"Setup", 0xCB6, 1},
    {0x800000000000700Dull, BOARD_SETUP_GUID, u"Mt86Report1", 0, 0xB4},
    {0x800000000000700Eull, BOARD_SETUP_GUID, u"Mt86Report2", 0, 0xB4},
    {0x800000000000700Full, BOARD_SETUP_GUID, u"Mt86Report3", 0, 0xB4},
    {0x8000000000007010ull, BOARD_VORNAI_GUID, u"VORNAI", 0, 0x8B},
    {0x8000000000007015ull, BOARD_OCMR_GUID, u"VARSTORE_OCMR_SETTINGS_NAME", 0x20B, 1},
    {0x8000000000007016ull, BOARD_OCMR_GUID, u"VARSTORE_OCMR_SETTINGS_NAME", 0x20A, 1},
    {0x8000000000007003ull, BOARD_SA_SETUP_GUID, u"SaSetup", 0xFA, 1},
    {0x8000000000007005ull, BOARD_SA_SETUP_GUID, u"SaSetup", 0x3E9, 1},
    {0x8000000000007006ull, BOARD_SA_SETUP_GUID, u"SaSetup", 0xFB, 0x1F},
    {0x8000000000007007ull, BOARD_SA_SETUP_GUID, u"SaSetup", 0x11A, 0x1F},
    {0x8000000000007008ull, BOARD_SA_SETUP_GUID, u"SaSetup", 0x139, 0x1F},
    {0x8000000100007009ull, BOARD_SETUP_GUID, u"Setup", 0xCAA, 1},
    {0x8000000000007011ull, BOARD_SETUP_GUID, u"Setup", 0xCB7, 1},
    {0x8000000000007012ull, BOARD_SETUP_GUID, u"Setup", 0xCB8, 1},
    {0x8000000000007013ull, BOARD_SETUP_GUID, u"Setup", 0xCB9, 1},
    {0x8000000000007014ull, BOARD_SETUP_GUID, u"Setup", 0xCBA, 1},
    {0x8000000000007017ull, BOARD_SETUP_GUID, u"Setup", 0xCBC, 1},
    {0, {}, nullptr, 0, 0},
};
static_assert(sizeof(BoardVariableTable) / sizeof(BoardVariableTable[0]) ==
              BOARD_VARIABLE_ROWS + 1);

namespace {

// Sizes the hooks read the board variables with.
constexpr UINTN PSW_FLAG_TABLE_READ = 2;
constexpr UINTN SAVED_SETUP_READ = 163;
constexpr UINTN ITEM_CONTROL_READ = 31;
constexpr UINTN FLAG_TABLE_READ = 33;

bool IsVariable(const CHAR16* name, const EFI_GUID* guid, const CHAR16* wantName,
                const EFI_GUID& wantGuid) {
  return NameEquals(name, wantName) && GuidEquals(guid, &wantGuid);
}

bool RowApplies(const BoardVariableRow& row, const CHAR16* name, const EFI_GUID* guid) {
  return IsVariable(name, guid, row.Name, row.Guid);
}

// Whether [offset, offset + size) lies within `limit` bytes.
bool RangeWithin(UINT64 offset, UINT64 size, UINT64 limit) {
  return offset <= limit && size <= limit - offset;
}

const BoardSettingsService* LocateBoardService(Driver& d) {
  return static_cast<const BoardSettingsService*>(
      d.Platform->SmmFindConfigurationTable(d.Platform->Context, &BOARD_SETTINGS_SERVICE_GUID));
}

// Reads a board variable through the hook-free read into `buffer` of `room`
// bytes.  The buffer is cleared first: a stored value shorter than what a hook
// copies out must not hand the caller whatever the buffer held before.
EFI_STATUS ReadBoardVariable(Driver& d, const CHAR16* name, const EFI_GUID& guid, UINT8* buffer,
                             UINTN room) {
  SetMem(buffer, room, 0);
  UINTN size = room;
  return GetVariableInternal(d, name, &guid, nullptr, &size, buffer);
}

}  // namespace

// ---- the settings overlay -------------------------------------------------------

EFI_STATUS ApplyBoardSettings(Driver& d, const CHAR16* name, const EFI_GUID* guid,
                              UINT32* attributes, UINTN* dataSize, void* data, bool* applied) {
  if (applied != nullptr) *applied = false;
  const BoardSettingsService* service = LocateBoardService(d);
  if (service == nullptr) return EFI_UNSUPPORTED;

  bool read = false;
  bool any = false;
  UINTN variableSize = 0;
  for (const BoardVariableRow* row = BoardVariableTable; row->Name != nullptr; ++row) {
    if (!RowApplies(*row, name, guid)) continue;
    if (!read) {
      // The first row that applies reads the stored value into the caller's
      // buffer.  A private size: on a failed read (a buffer too small among
      // them) the caller's size must stay what its buffer holds, because
      // GetVariable's own read follows with it.
      UINTN size = *dataSize;
      if (EFI_ERROR(GetVariableInternal(d, name, guid, attributes, &size, data)))
        return EFI_UNSUPPORTED;
      *dataSize = size;
      variableSize = size;
      read = true;
    }
    const void* value = nullptr;
    UINT64 valueSize = 0;
    if (EFI_ERROR(service->GetSetting(row, &value, &valueSize)) || value == nullptr) continue;
    // A value of another size than the row's, or a row beyond the stored data, is ignored.
    if (valueSize != row->Size || !RangeWithin(row->Offset, row->Size, variableSize)) continue;
    CopyMem(static_cast<UINT8*>(data) + row->Offset, value, row->Size);
    any = true;
  }
  if (applied != nullptr) *applied = any;
  return any ? EFI_SUCCESS : EFI_UNSUPPORTED;
}

EFI_STATUS BoardSettingsGetHook(Driver& d, const CHAR16* name, const EFI_GUID* guid,
                                UINT32* attributes, UINTN* dataSize, void* data) {
  bool applied = false;
  EFI_STATUS s = ApplyBoardSettings(d, name, guid, attributes, dataSize, data, &applied);
  return (!EFI_ERROR(s) && applied) ? EFI_SUCCESS : EFI_UNSUPPORTED;
}

EFI_STATUS BoardSettingsPostSetHook(Driver& d, const CHAR16* name, const EFI_GUID* guid,
                                    UINT32 attributes, UINT64 dataSize, const void* data,
                                    EFI_STATUS status) {
  (void)attributes;
  if (EFI_ERROR(status) || data == nullptr) return EFI_SUCCESS;
  const BoardSettingsService* service = LocateBoardService(d);
  if (service == nullptr) return EFI_SUCCESS;
  for (const BoardVariableRow* row = BoardVariableTable; row->Name != nullptr; ++row) {
    if (!RowApplies(*row, name, guid) || !RangeWithin(row->Offset, row->Size, dataSize)) continue;
    EFI_STATUS checked =
        service->CheckSetting(row, static_cast<const UINT8*>(data) + row->Offset, row->Size);
    if (checked == EFI_WRITE_PROTECTED) {
      // The board asks to be read again after it refused a value; what it
      // answers is its own business.
      const void* value = nullptr;
      UINT64 size = 0;
      (void)service->GetSetting(row, &value, &size);
    }
  }
  return EFI_SUCCESS;
}

// ---- the answering hooks --------------------------------------------------------

EFI_STATUS SavedSetupGetHook(Driver& d, const CHAR16* name, const EFI_GUID* guid,
                             UINT32* attributes, UINTN* dataSize, void* data) {
  if (data == nullptr) return EFI_UNSUPPORTED;
  if (!IsVariable(name, guid, u"ZORVEXSetup", ZORVEX_SETUP_GUID)) return EFI_UNSUPPORTED;

  UINT8 flags[PSW_FLAG_TABLE_READ];
  if (EFI_ERROR(ReadBoardVariable(d, u"VORNPSWFlagTable", VORN_PSW_FLAG_TABLE_GUID, flags,
                                  sizeof flags)) ||
      flags[0] == 0)
    return EFI_UNSUPPORTED;
  UINT8 saved[SAVED_SETUP_READ];
  EFI_STATUS s =
      ReadBoardVariable(d, u"SaveZORVEXSetup", SAVE_ZORVEX_SETUP_GUID, saved, sizeof saved);
  if (EFI_ERROR(s)) return EFI_UNSUPPORTED;

  if (attributes != nullptr) *attributes = SAVED_SETUP_ATTRIBUTES;
  // The answer is always 81 bytes; a smaller caller's buffer gets the size it
  // needs instead of an overrun, as GetVariable answers everywhere else.
  bool fits = *dataSize >= SAVED_SETUP_ANSWER_SIZE;
  *dataSize = SAVED_SETUP_ANSWER_SIZE;
  if (!fits) return EFI_BUFFER_TOO_SMALL;
  CopyMem(data, saved + 1, SAVED_SETUP_ANSWER_SIZE);
  return s;
}

EFI_STATUS BoardItemControlGetHook(Driver& d, const CHAR16* name, const EFI_GUID* guid,
                                   UINT32* attributes, UINTN* dataSize, void* data) {
  (void)attributes;  // left as the caller gave them
  if (data == nullptr) return EFI_UNSUPPORTED;
  if (!IsVariable(name, guid, u"SIBoardItemControl", SI_BOARD_ITEM_CONTROL_GUID))
    return EFI_UNSUPPORTED;

  UINT8 table[FLAG_TABLE_READ];
  EFI_STATUS s =
      ReadBoardVariable(d, u"SIBoardFlagTable", SI_BOARD_FLAG_TABLE_GUID, table, sizeof table);
  if (EFI_ERROR(s) || table[1] == 0) return EFI_UNSUPPORTED;
  // The caller's size is left as given when the 31 bytes fit; a smaller buffer
  // gets the size it needs instead of an overrun.
  if (*dataSize < BOARD_ITEM_CONTROL_SIZE) {
    *dataSize = BOARD_ITEM_CONTROL_SIZE;
    return EFI_BUFFER_TOO_SMALL;
  }
  CopyMem(data, table + 2, BOARD_ITEM_CONTROL_SIZE);
  return s;
}

EFI_STATUS BootFlowSetHook(Driver& d, const CHAR16* name, const EFI_GUID* guid, UINT32 attributes,
                           UINT64 dataSize, const void* data) {
  (void)attributes;
  if (data == nullptr) return EFI_UNSUPPORTED;
  if (!IsVariable(name, guid, u"BootFlow", BOOT_FLOW_GUID)) return EFI_UNSUPPORTED;

  UINT8 control[ITEM_CONTROL_READ];
  if (EFI_ERROR(ReadBoardVariable(d, u"SIBoardItemControl", SI_BOARD_ITEM_CONTROL_GUID, control,
                                  sizeof control)))
    return EFI_UNSUPPORTED;
  if (control[0] != 1 || control[1] != 0) return EFI_UNSUPPORTED;
  // Dropped: the write is answered as done without storing anything.
  if (dataSize >= 4 && ReadU32(data) == BOOT_FLOW_DROPPED_VALUE) return EFI_SUCCESS;
  return EFI_UNSUPPORTED;
}
