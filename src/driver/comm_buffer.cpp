#include "driver/comm_buffer.h"

#include "platform/mem.h"
#include "platform/private_copy.h"
#include "secureboot/predicates.h"
#include "services/set_variable.h"
#include "state/driver.h"
#include "store/lock_list.h"
#include "store/lookup.h"
#include "writer/query_info.h"

namespace {

// A name of nameSize bytes (even, at least 2) whose last unit is the terminator.
bool EndsWithTerminator(const PrivateCopy& name, UINT64 nameSize) {
  return ReadU16(name.Bytes() + nameSize - 2) == 0;
}

// Header rules shared by COMM_GET_VARIABLE and COMM_SET_VARIABLE; the name copy
// is taken here.  On success the request ends exactly after the value.
EFI_STATUS TakeVariableRequest(UINT8* request, UINT64 size, CommVariableHeader& h,
                               PrivateCopy& name) {
  if (size <= sizeof(CommVariableHeader)) return EFI_INVALID_PARAMETER;
  CopyMem(&h, request, sizeof h);  // every header field is read here, once
  const UINT64 room = size - sizeof(CommVariableHeader);
  if (h.NameSize < 2 || (h.NameSize & 1) != 0 || h.NameSize > room) return EFI_INVALID_PARAMETER;
  EFI_STATUS status = name.Take(request + sizeof(CommVariableHeader), h.NameSize);
  if (EFI_ERROR(status)) return status;
  if (!EndsWithTerminator(name, h.NameSize)) return EFI_INVALID_PARAMETER;
  if (room - h.NameSize != h.DataSize) return EFI_INVALID_PARAMETER;
  return EFI_SUCCESS;
}

EFI_STATUS CommQueryVariableInfo(Driver& d, UINT8* request, UINT64 size) {
  if (size != sizeof(CommQueryInfoRequest)) return EFI_INVALID_PARAMETER;
  // The aligned request lets the service write its outputs straight into it.
  auto* q = reinterpret_cast<CommQueryInfoRequest*>(request);
  return QueryVariableInfo(d, ReadU32(request + offsetof(CommQueryInfoRequest, Attributes)),
                           &q->MaximumVariableStorageSize, &q->RemainingVariableStorageSize,
                           &q->MaximumVariableSize);
}

EFI_STATUS CommExitBootServices(Driver& d, UINT64 size) {
  if (size != COMM_EXIT_BOOT_SERVICES_SIZE) return EFI_INVALID_PARAMETER;
  // The name index stays: its nodes live in SMM pages and every write keeps
  // them current, and the requests of the operating system that come from
  // now on must not walk the stores (a walk grows with the store, and every
  // CPU waits in SMM while it runs).  An index answers exactly as the walk.
  d.BootServicesEnded = true;
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS CommGetVariable(Driver& d, UINT8* request, UINT64 size) {
  CommVariableHeader h;
  PrivateCopy name(d.Platform);
  EFI_STATUS status = TakeVariableRequest(request, size, h, name);
  if (EFI_ERROR(status)) return status;

  // The service writes the attributes and the value straight into the request.
  UINTN dataSize = h.DataSize;
  UINT8* value = h.DataSize != 0 ? request + sizeof(CommVariableHeader) + h.NameSize : nullptr;
  auto* attributes = reinterpret_cast<UINT32*>(request + offsetof(CommVariableHeader, Attributes));
  status = GetVariable(d, name.Name(), &h.Guid, attributes, &dataSize, value);
  // Whatever the status: on EFI_BUFFER_TOO_SMALL this is the size needed.
  WriteU64(request + offsetof(CommVariableHeader, DataSize), dataSize);
  return status;
}

EFI_STATUS CommGetNextVariableName(Driver& d, UINT8* request, UINT64 size) {
  if (size <= sizeof(CommNextNameHeader)) return EFI_INVALID_PARAMETER;
  CommNextNameHeader h;
  CopyMem(&h, request, sizeof h);
  const UINT64 room = size - sizeof(CommNextNameHeader);
  // The name buffer may have an odd size, as long as a terminator lies inside.
  if (room != h.NameSize || h.NameSize < 2) return EFI_INVALID_PARAMETER;
  PrivateCopy name(d.Platform);
  EFI_STATUS status = name.Take(request + sizeof(CommNextNameHeader), h.NameSize);
  if (EFI_ERROR(status)) return status;
  if (NameSize(name.Name(), h.NameSize) > h.NameSize) return EFI_INVALID_PARAMETER;

  UINTN nameSize = h.NameSize;
  EFI_GUID guid = h.Guid;
  status = GetNextVariableName(d, &nameSize, name.Name(), &guid);
  if (!EFI_ERROR(status)) {
    // The service answers success only for a name that fits the copy; never
    // write more than the request's name buffer holds.
    UINT64 copied = nameSize <= h.NameSize ? nameSize : h.NameSize;
    CopyMem(request + sizeof(CommNextNameHeader), name.Bytes(), copied);
    CopyMem(request + offsetof(CommNextNameHeader, Guid), &guid, sizeof guid);
  }
  WriteU64(request + offsetof(CommNextNameHeader, NameSize), nameSize);
  return status;
}

EFI_STATUS CommSetVariable(Driver& d, UINT8* request, UINT64 size) {
  CommVariableHeader h;
  PrivateCopy name(d.Platform);
  EFI_STATUS status = TakeVariableRequest(request, size, h, name);
  if (EFI_ERROR(status)) return status;
  // After ready-to-lock, code outside SMM (an option ROM, a boot loader) must
  // not turn on key management from setup, which accepts key changes without
  // signatures; the firmware's own set-up code reaches these variables
  // through SmmSetVariable.
  if (d.ReadyToLockReached && IsSetupAccessVariable(name.Name(), &h.Guid))
    return EFI_WRITE_PROTECTED;
  PrivateCopy data(d.Platform);
  if (h.DataSize != 0) {
    status = data.Take(request + sizeof(CommVariableHeader) + h.NameSize, h.DataSize);
    if (EFI_ERROR(status)) return status;
  }
  return SetVariable(d, name.Name(), &h.Guid, h.Attributes, h.DataSize, data.Bytes());
}

EFI_STATUS CommRequestLock(Driver& d, UINT8* request, UINT64 size) {
  if (size <= sizeof(CommLockHeader)) return EFI_INVALID_PARAMETER;
  CommLockHeader h;
  CopyMem(&h, request, sizeof h);
  if (size - sizeof(CommLockHeader) != h.NameSize || h.NameSize < 2 || (h.NameSize & 1) != 0) {
    return EFI_INVALID_PARAMETER;
  }
  PrivateCopy name(d.Platform);
  EFI_STATUS status = name.Take(request + sizeof(CommLockHeader), h.NameSize);
  if (EFI_ERROR(status)) return status;
  if (!EndsWithTerminator(name, h.NameSize)) return EFI_INVALID_PARAMETER;
  return RequestVariableLock(d, name.Name(), &h.Guid);
}

void HandleCommBuffer(Driver& d, void* buffer, UINTN* bufferSize) {
  if (buffer == nullptr || bufferSize == nullptr) return;
  UINT64 size = *bufferSize;
  const CommBufferValidatorProtocol* validator = d.Startup.CommBufferValidator;
  if (validator == nullptr || validator->ValidateBuffer == nullptr ||
      EFI_ERROR(validator->ValidateBuffer(buffer, size))) {
    return;  // nothing written: the caller finds its command code unchanged
  }
  if (size < 8) return;
  const UINTN address = reinterpret_cast<UINTN>(buffer);
  const UINTN skipped = ((address + 7) & ~UINTN(7)) - address;
  size -= skipped;
  if (size < 8) return;
  UINT8* request = static_cast<UINT8*>(buffer) + skipped;

  EFI_STATUS status;
  switch (ReadU64(request)) {
    case COMM_GET_VARIABLE:
      status = CommGetVariable(d, request, size);
      break;
    case COMM_GET_NEXT_VARIABLE_NAME:
      status = CommGetNextVariableName(d, request, size);
      break;
    case COMM_SET_VARIABLE:
      status = CommSetVariable(d, request, size);
      break;
    case COMM_QUERY_VARIABLE_INFO:
      status = CommQueryVariableInfo(d, request, size);
      break;
    case COMM_REQUEST_LOCK:
      status = CommRequestLock(d, request, size);
      break;
    case COMM_EXIT_BOOT_SERVICES:
      status = CommExitBootServices(d, size);
      break;
    default:
      status = EFI_INVALID_PARAMETER;
      break;
  }
  WriteU64(request, status);
}

EFI_STATUS EFIAPI CommBufferHandler(EFI_HANDLE, const void*, void* buffer, UINTN* bufferSize) {
  // A driver whose start-up failed answers nothing: the caller finds its command code unchanged.
  if (Driver* d = ServingDriver()) HandleCommBuffer(*d, buffer, bufferSize);
  return EFI_SUCCESS;
}
