// Client: the variable services as the operating system reaches them, through
// communication-buffer requests and a software SMI.
//
// Each operation builds one request (the layouts of driver/comm_buffer.h), hands it to the Transport
// and decodes what the driver wrote back.  The tool never calls the driver in
// any other way.  A request the driver did not answer at all (its command code
// still in the status field) comes back as EFI_NO_RESPONSE.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/uefi.h"
#include "smmvar/base/text.h"

namespace smmvar {

// How a request reaches the driver.  The real transport raises the SMI on the
// booted host machine; tests answer from a map.
class Transport {
 public:
  virtual ~Transport() = default;
  // Delivers the request at buffer (8-byte aligned, size bytes) to the driver's
  // communication handler and returns once the handler is done.  False when
  // the SMI could not be raised at all.
  virtual bool Communicate(void* buffer, size_t size) = 0;
  // Installs the SMM ready-to-lock protocol, so that the driver's notification runs.
  virtual EFI_STATUS SignalReadyToLock() = 0;
};

struct VariableInfo {
  uint64_t maximumStorageSize = 0;
  uint64_t remainingStorageSize = 0;
  uint64_t maximumVariableSize = 0;
};

struct VariableName {
  std::u16string name;
  EFI_GUID guid{};
};

class Client {
 public:
  explicit Client(Transport& transport) : transport_(transport) {}

  // The value, however large: a first request with a guessed room, a second
  // with the size the driver asked for.  attributes may be null.
  [[nodiscard]] EFI_STATUS GetVariable(std::u16string_view name, const EFI_GUID& guid,
                                       uint32_t* attributes, Bytes& data);
  // One GetVariable request with exactly `room` bytes for the value: what the
  // driver answers is passed on unchanged (EFI_BUFFER_TOO_SMALL with the size
  // needed in dataSize).
  [[nodiscard]] EFI_STATUS GetVariableOnce(std::u16string_view name, const EFI_GUID& guid,
                                           uint64_t room, uint32_t* attributes, uint64_t& dataSize,
                                           Bytes& data);
  // name/guid: the current variable in (empty name to start), the next out.
  // EFI_NOT_FOUND once every variable has been returned.
  [[nodiscard]] EFI_STATUS GetNextVariableName(std::u16string& name, EFI_GUID& guid);
  [[nodiscard]] EFI_STATUS SetVariable(std::u16string_view name, const EFI_GUID& guid,
                                       uint32_t attributes, const Bytes& data);
  [[nodiscard]] EFI_STATUS DeleteVariable(std::u16string_view name, const EFI_GUID& guid) {
    return SetVariable(name, guid, 0, {});
  }
  [[nodiscard]] EFI_STATUS QueryVariableInfo(uint32_t attributes, VariableInfo& out);
  [[nodiscard]] EFI_STATUS RequestLock(std::u16string_view name, const EFI_GUID& guid);
  [[nodiscard]] EFI_STATUS ExitBootServices();
  [[nodiscard]] EFI_STATUS ReadyToLock() { return transport_.SignalReadyToLock(); }

  // Every visible variable in the driver's enumeration order.  A walk that
  // does not end (a name returned twice) gives EFI_ABORTED.
  [[nodiscard]] EFI_STATUS ListVariables(std::vector<VariableName>& out);

 private:
  // Sends the request in buf (whose first u64 is the command) and answers the
  // status the driver wrote, or EFI_NO_RESPONSE.
  EFI_STATUS Send(std::vector<uint64_t>& buf, size_t size);
  Transport& transport_;
};

}  // namespace smmvar
