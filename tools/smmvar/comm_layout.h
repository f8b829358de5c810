// The communication-buffer requests as the tool builds them.
//
// This is the one place in the tool that knows the request layouts; the
// Client encodes and decodes through these structs only.  They restate the
// layouts of the driver's communication handler and are to be replaced by its
// shared header once that is available to the tool.
//
// Every request starts at an 8-aligned address; its first 8 bytes hold the
// command code on the way in and the EFI_STATUS on the way out.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/uefi.h"

namespace smmvar::comm {

inline constexpr UINT64 COMM_GET_VARIABLE = 0xC000000000000000ull;
inline constexpr UINT64 COMM_GET_NEXT_VARIABLE_NAME = 0xC000000000000001ull;
inline constexpr UINT64 COMM_SET_VARIABLE = 0xC000000000000002ull;
inline constexpr UINT64 COMM_QUERY_VARIABLE_INFO = 0xC000000000000003ull;
inline constexpr UINT64 COMM_REQUEST_LOCK = 0xC000000000000004ull;
inline constexpr UINT64 COMM_EXIT_BOOT_SERVICES = 0xC000000000000005ull;

// COMM_GET_VARIABLE and COMM_SET_VARIABLE: header, then the UCS-2 name
// (terminator included), then the data room / value.  The request ends
// exactly after the data.
struct CommVariableHeader {
  UINT64 Command;     // in: COMM_GET_VARIABLE / COMM_SET_VARIABLE; out: EFI_STATUS
  EFI_GUID Guid;      // in
  UINT32 Attributes;  // get: out; set: in
  UINT32 Reserved;
  UINT64 NameSize;    // in: bytes, terminator included
  UINT64 DataSize;    // get: room in, value size out (or the size needed); set: in
};
static_assert(sizeof(CommVariableHeader) == 48);
static_assert(offsetof(CommVariableHeader, Command) == 0);
static_assert(offsetof(CommVariableHeader, Guid) == 8);
static_assert(offsetof(CommVariableHeader, Attributes) == 24);
static_assert(offsetof(CommVariableHeader, NameSize) == 32);
static_assert(offsetof(CommVariableHeader, DataSize) == 40);

// COMM_GET_NEXT_VARIABLE_NAME: header, then the name buffer; the request ends
// exactly after the buffer.
struct CommNextNameHeader {
  UINT64 Command;   // in: COMM_GET_NEXT_VARIABLE_NAME; out: EFI_STATUS
  UINT64 NameSize;  // in: buffer size; out: size of the next name (or the size needed)
  EFI_GUID Guid;    // in: current; out: next
};
static_assert(sizeof(CommNextNameHeader) == 32);
static_assert(offsetof(CommNextNameHeader, NameSize) == 8);
static_assert(offsetof(CommNextNameHeader, Guid) == 16);

// COMM_QUERY_VARIABLE_INFO: exactly this size.
struct CommQueryInfo {
  UINT64 Command;  // in: COMM_QUERY_VARIABLE_INFO; out: EFI_STATUS
  UINT32 Attributes;
  UINT32 Reserved;
  UINT64 MaximumVariableStorageSize;
  UINT64 RemainingVariableStorageSize;
  UINT64 MaximumVariableSize;
};
static_assert(sizeof(CommQueryInfo) == 40);
static_assert(offsetof(CommQueryInfo, Attributes) == 8);
static_assert(offsetof(CommQueryInfo, MaximumVariableStorageSize) == 16);
static_assert(offsetof(CommQueryInfo, RemainingVariableStorageSize) == 24);
static_assert(offsetof(CommQueryInfo, MaximumVariableSize) == 32);

// COMM_REQUEST_LOCK: header, then the name; the request ends after the name.
struct CommLockHeader {
  UINT64 Command;   // in: COMM_REQUEST_LOCK; out: EFI_STATUS
  UINT64 NameSize;  // bytes, terminator included
  EFI_GUID Guid;
};
static_assert(sizeof(CommLockHeader) == 32);
static_assert(offsetof(CommLockHeader, NameSize) == 8);
static_assert(offsetof(CommLockHeader, Guid) == 16);

// COMM_EXIT_BOOT_SERVICES: the 8-byte command alone.
inline constexpr size_t COMM_EXIT_BOOT_SERVICES_SIZE = 8;

}  // namespace smmvar::comm
