// The runtime-services slots of smmvar.efi: GetVariable, GetNextVariableName,
// SetVariable and QueryVariableInfo as every caller of the runtime-services
// table reaches them once the driver is loaded (the UEFI Shell's dmpstore and
// setvar among them).
//
// Each call is turned into one communication-buffer request in the request
// buffer (set aside at load, runtime memory) and handed to the handler the
// core registered, as the operating
// system's calls reach an SMM variable driver through a software SMI; the
// outputs are read back from the buffer.  An SMI runs to completion before
// anything else runs: here the request runs at TPL_CALLBACK, so no event
// notification at or below that level can start a second request in the
// middle of one.  TPL_CALLBACK is also the highest level at which UEFI lets
// variable services be called, and the highest the file system below the
// flash works at: a call from above it is answered EFI_NOT_READY.
//
// After ExitBootServices the requests run as the operating system calls them
// (no TPL: there are no boot services).  With the store region in the
// platform's flash the driver keeps serving; with the image file the
// firmware's own services go back into the slots when boot services end, as
// the file is out of reach from then on.
#include "driver/comm_buffer.h"
#include "firmware.h"
#include "platform/mem.h"
#include "store/lookup.h"

namespace {

// ---- one request ------------------------------------------------------------------------

// A request in the one buffer set aside at load (entry.cpp): there is no
// pool to take it from at runtime.  The buffer is cleared for each request;
// a request that would not fit it gets no bytes (EFI_OUT_OF_RESOURCES), nor
// does one that starts while another is in the buffer.
class Request {
 public:
  Request(Firmware& fw, UINTN size) : fw_(fw), size_(size) {
    if (fw.RequestBusy || fw.RequestBuffer == nullptr || size > fw.RequestCapacity) return;
    fw.RequestBusy = true;
    bytes_ = fw.RequestBuffer;
    SetMem(bytes_, size, 0);
  }
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;
  ~Request() {
    if (bytes_ != nullptr) fw_.RequestBusy = false;
  }

  UINT8* Bytes() const { return bytes_; }

  // Delivers the request to the communication handler; the request's status.
  EFI_STATUS Send() {
    const UINT64 command = ReadU64(bytes_);
    UINTN size = size_;
    if (fw_.BootServicesEnded) {
      // The operating system calls one runtime service at a time.
      (void)fw_.Handler(&fw_.Handler, nullptr, bytes_, &size);
    } else {
      EFI_BOOT_SERVICES& bs = *fw_.BootServices;
      const EFI_TPL current = bs.RaiseTPL(TPL_HIGH_LEVEL);  // learns the caller's level
      bs.RestoreTPL(current);
      if (current > TPL_CALLBACK) return EFI_NOT_READY;
      const EFI_TPL old = bs.RaiseTPL(TPL_CALLBACK);
      (void)fw_.Handler(&fw_.Handler, nullptr, bytes_, &size);  // always EFI_SUCCESS; the status is in the buffer
      bs.RestoreTPL(old);
    }
    const UINT64 status = ReadU64(bytes_);
    // An untouched command code: the handler refused the buffer.
    return status == command ? EFI_DEVICE_ERROR : status;
  }

 private:
  Firmware& fw_;
  UINTN size_;
  UINT8* bytes_ = nullptr;
};

// The most a request may give the handler for a value or a name after
// `header` and `nameSize` bytes: what the caller offers, or what is left of
// the buffer when that is less.
UINTN Room(const Firmware& fw, UINTN header, UINTN nameSize, UINTN offered) {
  if (fw.RequestCapacity < header || fw.RequestCapacity - header < nameSize) return offered;
  const UINTN left = fw.RequestCapacity - header - nameSize;
  return offered < left ? offered : left;
}

// header + name + data bytes, or 0 when the sum does not fit.
UINTN RequestSize(UINTN header, UINTN nameSize, UINTN dataSize) {
  UINTN size = header + nameSize;
  if (size < header || size + dataSize < size) return 0;
  return size + dataSize;
}

// The bytes of a caller's name, terminator included.
UINTN NameBytes(const CHAR16* name) { return NameSize(name, ~UINT64(0)); }

// The header and the name of a get or set request; the value (or the room for it) follows the name.
void FillVariableRequest(UINT8* b, UINT64 command, const EFI_GUID* guid, UINT32 attributes, const CHAR16* name,
                         UINTN nameSize, UINTN dataSize) {
  WriteU64(b + offsetof(CommVariableHeader, Command), command);
  CopyMem(b + offsetof(CommVariableHeader, Guid), guid, sizeof *guid);
  WriteU32(b + offsetof(CommVariableHeader, Attributes), attributes);
  WriteU64(b + offsetof(CommVariableHeader, NameSize), nameSize);
  WriteU64(b + offsetof(CommVariableHeader, DataSize), dataSize);
  CopyMem(b + sizeof(CommVariableHeader), name, nameSize);
}

// ---- the four services --------------------------------------------------------------------

EFI_STATUS EFIAPI FirmwareGetVariable(CHAR16* name, EFI_GUID* guid, UINT32* attributes, UINTN* dataSize,
                                      void* data) {
  if (name == nullptr || guid == nullptr || dataSize == nullptr) return EFI_INVALID_PARAMETER;
  const UINTN nameSize = NameBytes(name);
  // Without a buffer the request has no room for the value, whatever the size says.
  const UINTN room = data != nullptr ? Room(*gFirmware, sizeof(CommVariableHeader), nameSize, *dataSize) : 0;
  const UINTN size = RequestSize(sizeof(CommVariableHeader), nameSize, room);
  if (size == 0) return EFI_INVALID_PARAMETER;
  Request r(*gFirmware, size);
  UINT8* b = r.Bytes();
  if (b == nullptr) return EFI_OUT_OF_RESOURCES;
  FillVariableRequest(b, COMM_GET_VARIABLE, guid, 0, name, nameSize, room);

  const EFI_STATUS status = r.Send();
  if (status != EFI_SUCCESS && status != EFI_BUFFER_TOO_SMALL) return status;
  const UINT64 valueSize = ReadU64(b + offsetof(CommVariableHeader, DataSize));
  if (status == EFI_SUCCESS && valueSize > room) return EFI_DEVICE_ERROR;  // more than the request could hold
  // A value larger than the request buffer cannot be read through it; the
  // buffer is sized over the whole store area, so no stored value is.
  if (status == EFI_BUFFER_TOO_SMALL && data != nullptr && valueSize <= *dataSize) return EFI_DEVICE_ERROR;
  // A buffer large enough that was not given is the caller's mistake, not a short buffer.
  if (status == EFI_BUFFER_TOO_SMALL && data == nullptr && *dataSize >= valueSize) return EFI_INVALID_PARAMETER;
  if (attributes != nullptr) *attributes = ReadU32(b + offsetof(CommVariableHeader, Attributes));
  *dataSize = valueSize;
  if (status == EFI_SUCCESS) CopyMem(data, b + sizeof(CommVariableHeader) + nameSize, valueSize);
  return status;
}

EFI_STATUS EFIAPI FirmwareGetNextVariableName(UINTN* nameSize, CHAR16* name, EFI_GUID* guid) {
  if (nameSize == nullptr || name == nullptr || guid == nullptr) return EFI_INVALID_PARAMETER;
  // The whole of the caller's buffer goes into the request (as far as the
  // request buffer holds it): the driver looks for the current name's
  // terminator inside it.
  const UINTN room = Room(*gFirmware, sizeof(CommNextNameHeader), 0, *nameSize);
  const UINTN size = RequestSize(sizeof(CommNextNameHeader), room, 0);
  if (size == 0) return EFI_INVALID_PARAMETER;
  Request r(*gFirmware, size);
  UINT8* b = r.Bytes();
  if (b == nullptr) return EFI_OUT_OF_RESOURCES;
  WriteU64(b + offsetof(CommNextNameHeader, Command), COMM_GET_NEXT_VARIABLE_NAME);
  WriteU64(b + offsetof(CommNextNameHeader, NameSize), room);
  CopyMem(b + offsetof(CommNextNameHeader, Guid), guid, sizeof *guid);
  CopyMem(b + sizeof(CommNextNameHeader), name, room);

  const EFI_STATUS status = r.Send();
  if (status != EFI_SUCCESS && status != EFI_BUFFER_TOO_SMALL) return status;
  const UINT64 nextSize = ReadU64(b + offsetof(CommNextNameHeader, NameSize));
  if (status == EFI_SUCCESS && nextSize > room) return EFI_DEVICE_ERROR;
  *nameSize = nextSize;
  if (status == EFI_SUCCESS) {
    CopyMem(name, b + sizeof(CommNextNameHeader), nextSize);
    CopyMem(guid, b + offsetof(CommNextNameHeader, Guid), sizeof *guid);
  }
  return status;
}

EFI_STATUS EFIAPI FirmwareSetVariable(CHAR16* name, EFI_GUID* guid, UINT32 attributes, UINTN dataSize,
                                      void* data) {
  if (name == nullptr || guid == nullptr || (dataSize != 0 && data == nullptr)) return EFI_INVALID_PARAMETER;
  const UINTN nameSize = NameBytes(name);
  const UINTN size = RequestSize(sizeof(CommVariableHeader), nameSize, dataSize);
  if (size == 0) return EFI_INVALID_PARAMETER;
  Request r(*gFirmware, size);
  UINT8* b = r.Bytes();
  if (b == nullptr) return EFI_OUT_OF_RESOURCES;
  FillVariableRequest(b, COMM_SET_VARIABLE, guid, attributes, name, nameSize, dataSize);
  if (dataSize != 0) CopyMem(b + sizeof(CommVariableHeader) + nameSize, data, dataSize);
  return r.Send();
}

EFI_STATUS EFIAPI FirmwareQueryVariableInfo(UINT32 attributes, UINT64* maximumStorageSize,
                                            UINT64* remainingStorageSize, UINT64* maximumVariableSize) {
  if (maximumStorageSize == nullptr || remainingStorageSize == nullptr || maximumVariableSize == nullptr)
    return EFI_INVALID_PARAMETER;
  Request r(*gFirmware, sizeof(CommQueryInfoRequest));
  UINT8* b = r.Bytes();
  if (b == nullptr) return EFI_OUT_OF_RESOURCES;
  WriteU64(b + offsetof(CommQueryInfoRequest, Command), COMM_QUERY_VARIABLE_INFO);
  WriteU32(b + offsetof(CommQueryInfoRequest, Attributes), attributes);
  const EFI_STATUS status = r.Send();
  if (status != EFI_SUCCESS) return status;
  *maximumStorageSize = ReadU64(b + offsetof(CommQueryInfoRequest, MaximumVariableStorageSize));
  *remainingStorageSize = ReadU64(b + offsetof(CommQueryInfoRequest, RemainingVariableStorageSize));
  *maximumVariableSize = ReadU64(b + offsetof(CommQueryInfoRequest, MaximumVariableSize));
  return status;
}

constexpr VariableSlots DRIVER_SLOTS = {
    FirmwareGetVariable,
    FirmwareGetNextVariableName,
    FirmwareSetVariable,
    FirmwareQueryVariableInfo,
};

void WriteSlots(Firmware& fw, const VariableSlots& slots) {
  EFI_RUNTIME_SERVICES& rt = *fw.RuntimeServices;
  rt.GetVariable = slots.GetVariable;
  rt.GetNextVariableName = slots.GetNextVariableName;
  rt.SetVariable = slots.SetVariable;
  rt.QueryVariableInfo = slots.QueryVariableInfo;
  // The CRC covers the whole table (HeaderSize bytes), taken with the CRC field 0.
  rt.Hdr.CRC32 = 0;
  UINT32 crc = 0;
  if (!EFI_ERROR(fw.BootServices->CalculateCrc32(&rt, rt.Hdr.HeaderSize, &crc))) rt.Hdr.CRC32 = crc;
}

}  // namespace

VariableSlots ReadVariableSlots(const EFI_RUNTIME_SERVICES& rt) {
  return {rt.GetVariable, rt.GetNextVariableName, rt.SetVariable, rt.QueryVariableInfo};
}

EFI_STATUS SendExitBootServices(Firmware& fw) {
  // Called from the exit-boot-services notification, at TPL_NOTIFY: the
  // request is delivered as is, nothing else runs before boot services end.
  if (fw.Handler == nullptr || fw.RequestBusy || fw.RequestCapacity < COMM_EXIT_BOOT_SERVICES_SIZE)
    return EFI_NOT_READY;
  UINT8* b = fw.RequestBuffer;
  WriteU64(b, COMM_EXIT_BOOT_SERVICES);
  UINTN size = COMM_EXIT_BOOT_SERVICES_SIZE;
  (void)fw.Handler(&fw.Handler, nullptr, b, &size);
  const UINT64 status = ReadU64(b);
  return status == COMM_EXIT_BOOT_SERVICES ? EFI_DEVICE_ERROR : status;
}

void InstallVariableServices(Firmware& fw) {
  WriteSlots(fw, DRIVER_SLOTS);
  fw.SlotsInstalled = true;
}

void RestoreVariableServices(Firmware& fw) {
  if (!fw.SlotsInstalled) return;
  WriteSlots(fw, fw.FirmwareSlots);
  fw.SlotsInstalled = false;
}
