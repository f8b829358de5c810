// CommClient: the variable services as code outside SMM reaches them, one
// communication-buffer request per call (driver/comm_buffer.h layouts), for
// tests that drive a booted host::Machine the way the operating system does.
//
//   host::Machine m(options);
//   m.Boot();
//   CommClient c(m);
//   c.Set(u"Lang", EFI_GLOBAL_VARIABLE, 0x07, {'e', 'n', 'g'});
//   auto r = c.Get(u"Lang", EFI_GLOBAL_VARIABLE);   // r.status, r.attributes, r.data
//
// Each request is built in a fresh 8-byte aligned heap buffer of exactly the
// request's size, outside the simulated SMRAM.  A request the driver did not
// answer (its command code still in the status field) comes back as
// EFI_NO_RESPONSE.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/machine.h"

using Bytes = std::vector<uint8_t>;

struct CommGet {
  EFI_STATUS status;
  UINT32 attributes;
  UINT64 size;  // the size the driver reported (needed size on EFI_BUFFER_TOO_SMALL)
  Bytes data;
};

struct CommQuery {
  EFI_STATUS status;
  UINT64 maximumStorageSize;
  UINT64 remainingStorageSize;
  UINT64 maximumVariableSize;
};

struct CommName {
  std::u16string name;
  EFI_GUID guid;
};

class CommClient {
 public:
  explicit CommClient(host::Machine& machine) : m_(machine) {}

  // room: bytes for the value; by default a first request learns the size.
  CommGet Get(const std::u16string& name, const EFI_GUID& guid, int64_t room = -1);
  EFI_STATUS Set(const std::u16string& name, const EFI_GUID& guid, UINT32 attributes, const Bytes& data);
  EFI_STATUS Delete(const std::u16string& name, const EFI_GUID& guid) { return Set(name, guid, 0, {}); }
  // One GetNextVariableName request with a name buffer of `room` bytes.
  EFI_STATUS Next(std::u16string& name, EFI_GUID& guid, UINT64 room = 1024);
  // Every variable in enumeration order.
  std::vector<CommName> List();
  CommQuery Query(UINT32 attributes);
  EFI_STATUS Lock(const std::u16string& name, const EFI_GUID& guid);
  // Any request bytes as they are, answered in place; the status field after the SMI.
  EFI_STATUS Raw(std::vector<uint64_t>& words, size_t size);

 private:
  host::Machine& m_;
};
