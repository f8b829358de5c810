// The platform's communication-buffer validation service (SMM protocol
// DA473D7F-4B31-4D63-92B7-3D905EF84B84), over one host firmware.
//
// A buffer is accepted when it lies wholly outside the firmware's simulated
// SMRAM; any buffer that shares a byte with SMRAM, a null buffer, or one whose
// end wraps around the address space is refused with EFI_ACCESS_DENIED (a
// driver that used such a buffer could be made to overwrite its own memory).
//
// The protocol's operation takes only (buffer, size), so each validator gets
// one of a few fixed entry points that knows its instance; at most
// kMaxValidators may exist at once.  Construction installs the protocol in
// the firmware's SMM database, destruction uninstalls it: the firmware must
// outlive its validator.
#pragma once

#include <cstdint>

#include "driver/comm_buffer.h"

namespace host {

class Firmware;

class CommValidator {
 public:
  static constexpr int kMaxValidators = 8;

  explicit CommValidator(Firmware& fw);
  ~CommValidator();
  CommValidator(const CommValidator&) = delete;
  CommValidator& operator=(const CommValidator&) = delete;

  const CommBufferValidatorProtocol* Protocol() const { return &protocol_; }

  // Calls made so far, and how many were refused.
  uint64_t Calls() const { return calls_; }
  uint64_t Refused() const { return refused_; }
  // For tests of the handler's refusal path: refuse every buffer from now on.
  void SetRefuseAll(bool refuse) { refuseAll_ = refuse; }

  EFI_STATUS Check(const void* buffer, UINT64 size);

 private:
  Firmware& fw_;
  int slot_;
  EFI_HANDLE handle_ = nullptr;
  CommBufferValidatorProtocol protocol_;
  uint64_t calls_ = 0;
  uint64_t refused_ = 0;
  bool refuseAll_ = false;
};

}  // namespace host
