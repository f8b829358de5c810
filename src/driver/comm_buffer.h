// The communication buffer: requests from outside SMM, decoded by the SMI handler.
//
// Code outside SMM (the peer variable driver and, through it, the operating
// system's runtime variable calls) writes one request into a buffer and raises
// a software SMI under DRIVER_GUID.  The request starts at the buffer address
// aligned up to a multiple of 8; all fields are little-endian.  Its first 8
// bytes hold the command code on the way in and the request's EFI_STATUS on
// the way out.  The layouts below are shared with the caller: offsets pinned.
//
// The buffer lies outside SMM and may change while the handler runs, so:
//  1. every header field is read once, from a private copy of the header;
//  2. names and data reach a service only as private copies in SMM pool;
//     every copy is given back before the handler returns, on every path;
//  3. outputs go into the buffer at the end of each command, except the
//     attributes, value and query outputs, which the services write there.
#pragma once

#include "platform/platform.h"

struct Driver;

inline constexpr UINT64 COMM_GET_VARIABLE = 0xC000000000000000ull;
inline constexpr UINT64 COMM_GET_NEXT_VARIABLE_NAME = 0xC000000000000001ull;
inline constexpr UINT64 COMM_SET_VARIABLE = 0xC000000000000002ull;
inline constexpr UINT64 COMM_QUERY_VARIABLE_INFO = 0xC000000000000003ull;
inline constexpr UINT64 COMM_REQUEST_LOCK = 0xC000000000000004ull;
inline constexpr UINT64 COMM_EXIT_BOOT_SERVICES = 0xC000000000000005ull;

// COMM_GET_VARIABLE and COMM_SET_VARIABLE: this header, then the name
// (NameSize bytes), then the value (DataSize bytes); the request ends there.
struct CommVariableHeader {
  UINT64 Command;     // in: command; out: status
  EFI_GUID Guid;      // in: vendor GUID
  UINT32 Attributes;  // get: out; set: in
  UINT32 Reserved;
  UINT64 NameSize;  // in: bytes, terminator included
  UINT64 DataSize;  // get: in room for the value, out size of the value; set: in
};
static_assert(sizeof(CommVariableHeader) == 48);
static_assert(offsetof(CommVariableHeader, Command) == 0);
static_assert(offsetof(CommVariableHeader, Guid) == 8);
static_assert(offsetof(CommVariableHeader, Attributes) == 24);
static_assert(offsetof(CommVariableHeader, Reserved) == 28);
static_assert(offsetof(CommVariableHeader, NameSize) == 32);
static_assert(offsetof(CommVariableHeader, DataSize) == 40);

// COMM_GET_NEXT_VARIABLE_NAME: this header, then the name buffer; the request
// ends with the buffer.
struct CommNextNameHeader {
  UINT64 Command;   // in: command; out: status
  UINT64 NameSize;  // in: name buffer size (may be odd); out: returned or needed size
  EFI_GUID Guid;    // in: current variable; out: next variable
};
static_assert(sizeof(CommNextNameHeader) == 32);
static_assert(offsetof(CommNextNameHeader, Command) == 0);
static_assert(offsetof(CommNextNameHeader, NameSize) == 8);
static_assert(offsetof(CommNextNameHeader, Guid) == 16);

// COMM_QUERY_VARIABLE_INFO: exactly this request.
struct CommQueryInfoRequest {
  UINT64 Command;  // in: command; out: status
  UINT32 Attributes;
  UINT32 Reserved;
  UINT64 MaximumVariableStorageSize;    // out
  UINT64 RemainingVariableStorageSize;  // out
  UINT64 MaximumVariableSize;           // out
};
static_assert(sizeof(CommQueryInfoRequest) == 40);
static_assert(offsetof(CommQueryInfoRequest, Command) == 0);
static_assert(offsetof(CommQueryInfoRequest, Attributes) == 8);
static_assert(offsetof(CommQueryInfoRequest, Reserved) == 12);
static_assert(offsetof(CommQueryInfoRequest, MaximumVariableStorageSize) == 16);
static_assert(offsetof(CommQueryInfoRequest, RemainingVariableStorageSize) == 24);
static_assert(offsetof(CommQueryInfoRequest, MaximumVariableSize) == 32);

// COMM_REQUEST_LOCK: this header, then the name; the request ends with it.
struct CommLockHeader {
  UINT64 Command;   // in: command; out: status
  UINT64 NameSize;  // in: bytes, terminator included
  EFI_GUID Guid;    // in
};
static_assert(sizeof(CommLockHeader) == 32);
static_assert(offsetof(CommLockHeader, Command) == 0);
static_assert(offsetof(CommLockHeader, NameSize) == 8);
static_assert(offsetof(CommLockHeader, Guid) == 16);

// COMM_EXIT_BOOT_SERVICES: exactly the 8-byte command.
inline constexpr UINT64 COMM_EXIT_BOOT_SERVICES_SIZE = 8;

// The buffer-validation service of the platform (an SMM protocol).  Its first
// operation answers an error for a buffer the driver must not use (on the
// platform: one that is not entirely outside SMRAM).
inline constexpr EFI_GUID COMM_BUFFER_VALIDATOR_PROTOCOL_GUID = {
    0xDA473D7F, 0x4B31, 0x4D63, {0x92, 0xB7, 0x3D, 0x90, 0x5E, 0xF8, 0x4B, 0x84}};
struct CommBufferValidatorProtocol {
  EFI_STATUS(EFIAPI* ValidateBuffer)(const void* buffer, UINT64 size);
};

// The SMI handler registered under DRIVER_GUID (PI SMI handler signature).  It
// always answers EFI_SUCCESS; the request's own status is in the buffer.
EFI_STATUS EFIAPI CommBufferHandler(EFI_HANDLE dispatchHandle, const void* context, void* buffer,
                                    UINTN* bufferSize);

// The same for a given driver; the handler above calls it with gDriver.
void HandleCommBuffer(Driver& d, void* buffer, UINTN* bufferSize);

// One per command with a variable-length request: `request` is the aligned
// request start, `size` the bytes from there to the buffer end.
[[nodiscard]] EFI_STATUS CommGetVariable(Driver& d, UINT8* request, UINT64 size);
[[nodiscard]] EFI_STATUS CommGetNextVariableName(Driver& d, UINT8* request, UINT64 size);
[[nodiscard]] EFI_STATUS CommSetVariable(Driver& d, UINT8* request, UINT64 size);
[[nodiscard]] EFI_STATUS CommRequestLock(Driver& d, UINT8* request, UINT64 size);
