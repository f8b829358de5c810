// Driver start-up: the image entry, VariableDriverEntry and what they publish.
//
// The driver takes the variable stores over from the firmware's non-SMM
// variable driver (the peer, which keeps its stores in the same layout outside
// SMM) and from then on serves every variable request from SMM.  There is no
// unload path: once started, the driver stays resident.
//
// The peer names, in "NvramMailBox", addresses outside SMM that the driver
// reads at start-up (its StoreList and VarStore records, its volatile and
// non-volatile images) and writes after every successful write (the images and
// the two sync bytes, see CopyBackStores).  Every such range is checked before
// it is touched: one that wraps, or that shares a byte with SMRAM (the
// buffer-validation service says no, or the range overlaps an SMRAM range), is
// never read or written; start-up then goes on with copy-back disabled.  The
// peer's ready function is called only at an address that passes the same check.
#pragma once

#include "platform/uefi.h"

struct Driver;

// Vendor GUID of "NvramMailBox", GUID of one published interface and handler
// GUID of the communication handler.
inline constexpr EFI_GUID DRIVER_GUID = {
    0x45AC8863, 0xE3FA, 0x4A38, {0xA2, 0x3C, 0x00, 0xBC, 0xD1, 0x0C, 0xBD, 0x50}};
// The SMM variable protocol, for other SMM drivers.
inline constexpr EFI_GUID SMM_VARIABLE_PROTOCOL_GUID = {
    0xED32D533, 0x99E6, 0x4209, {0x9C, 0xC0, 0x2D, 0x72, 0xCD, 0xD9, 0x98, 0xA7}};
// PI's EFI_SMM_READY_TO_LOCK_PROTOCOL_GUID.
inline constexpr EFI_GUID SMM_READY_TO_LOCK_PROTOCOL_GUID = {
    0x47B7FA8C, 0xF4BD, 0x4AF6, {0x82, 0x00, 0x33, 0x30, 0x86, 0xF0, 0xD2, 0xC8}};
// The SMM configuration table entry that holds the SMM copy of the runtime-services table.
inline constexpr EFI_GUID SMM_RUNTIME_SERVICES_TABLE_GUID = {
    0x395C33FE, 0x287F, 0x413E, {0xA0, 0x55, 0x80, 0x88, 0xC0, 0xE1, 0xD4, 0x3E}};

inline constexpr const CHAR16* MAILBOX_VARIABLE_NAME = u"NvramMailBox";

// A peer function taking no arguments, called once at start-up.
using PeerReadyFunction = EFI_STATUS(EFIAPI*)();

// The 24-byte value of "NvramMailBox" under DRIVER_GUID, written by the peer
// before this driver starts.
struct MailBoxData {
  // Address of the peer's StoreList (its NvStore / VolatileStore at 0x2E0 / 0x2E8).
  UINT64 PeerStoreList;
  // Address of a PeerReadyFunction.
  UINT64 PeerReadyFunction;
  // Address of two bytes: byte 0 mirroring stopped; byte 1 what was copied.
  UINT64 PeerSyncFlags;
};
static_assert(sizeof(MailBoxData) == 24);
static_assert(offsetof(MailBoxData, PeerStoreList) == 0);
static_assert(offsetof(MailBoxData, PeerReadyFunction) == 8);
static_assert(offsetof(MailBoxData, PeerSyncFlags) == 16);

// The four variable services, as both published interfaces lay them out:
// under SMM_VARIABLE_PROTOCOL_GUID with SmmSetVariable (the lock list is not
// enforced for SMM drivers), under DRIVER_GUID with SetVariable.
struct VariableServicesProtocol {
  // Laid out by hand: clang-format would break each member before its parameter list.
  // clang-format off
  EFI_STATUS(EFIAPI* GetVariable)(CHAR16* name, EFI_GUID* guid, UINT32* attributes,
                                  UINTN* dataSize, void* data);
  EFI_STATUS(EFIAPI* GetNextVariableName)(UINTN* nameSize, CHAR16* name, EFI_GUID* guid);
  EFI_STATUS(EFIAPI* SetVariable)(CHAR16* name, EFI_GUID* guid, UINT32 attributes, UINTN dataSize,
                                  void* data);
  EFI_STATUS(EFIAPI* QueryVariableInfo)(UINT32 attributes, UINT64* maximumStorageSize,
                                        UINT64* remainingStorageSize, UINT64* maximumVariableSize);
  // clang-format on
};
static_assert(sizeof(VariableServicesProtocol) == 32);
static_assert(offsetof(VariableServicesProtocol, GetVariable) == 0);
static_assert(offsetof(VariableServicesProtocol, GetNextVariableName) == 8);
static_assert(offsetof(VariableServicesProtocol, SetVariable) == 16);
static_assert(offsetof(VariableServicesProtocol, QueryVariableInfo) == 24);

// The image entry: the library set-up (platform services, certificate pool,
// SMRAM ranges, buffer validator), then VariableDriverEntry.  `d.Platform` is
// set by the caller (the SMM core's loader on the host); gDriver is pointed
// at `d`, through which every published entry reaches it.
[[nodiscard]] EFI_STATUS VariableImageEntry(Driver& d, EFI_HANDLE imageHandle);

// The driver entry proper: stores, Secure Boot, the hand-over from the peer,
// the handler and the published interfaces, in their order.
[[nodiscard]] EFI_STATUS VariableDriverEntry(Driver& d, EFI_HANDLE imageHandle);

// True when [address, address + size) may be read or written on the peer's
// behalf: it does not wrap and shares no byte with SMRAM.  Asks the
// buffer-validation service when one was found, and checks the SMRAM ranges
// the image entry took from the SMM access protocol in any case.
bool PeerRangeIsSafe(const Driver& d, UINT64 address, UINT64 size);
