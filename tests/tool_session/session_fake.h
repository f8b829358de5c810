// A stand-in for the booted driver, for tests of the session command's own
// work: how each request is built, what of the answer is printed, how the
// session goes on, reboots and keeps the flash.
//
// It does not model variables.  Every communication-buffer request is
// recorded (its bytes as sent and its address modulo 8) and handed to the
// test's `comm` responder, which answers in place; without one the request is
// left unanswered.  The SMM VariableServices and the RuntimeAccessControl
// table it offers are static tables whose entries forward to the test's
// responders (EFI_UNSUPPORTED without one).  Each boot records the flash bytes
// it starts from; with writeOnBoot it then programs the byte at
// (first area end - boot number) to the boot number, as a driver write would
// (and hands it to the boot's sink).
// One FakeSessionHost may exist at a time (the static tables find it).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "smmvar/machine/session.h"
#include "smmvar/machine/session_access.h"

class FakeSessionHost : public smmvar::DriverHost {
 public:
  FakeSessionHost();
  ~FakeSessionHost() override;

  std::unique_ptr<smmvar::BootedDriver> Boot(const smmvar::BootRequest& request, EFI_STATUS& status,
                                             std::string& reason) override;

  // ---- responders ----
  std::function<void(uint8_t* request, size_t size)> comm;
  std::function<EFI_STATUS(CHAR16*, EFI_GUID*, UINT32*, UINTN*, void*)> smmGet;
  std::function<EFI_STATUS(UINTN*, CHAR16*, EFI_GUID*)> smmNext;
  std::function<EFI_STATUS(CHAR16*, EFI_GUID*, UINT32, UINTN, void*)> smmSet;
  std::function<EFI_STATUS(UINT32, UINT64*, UINT64*, UINT64*)> smmQuery;
  EFI_STATUS readyToLockStatus = EFI_SUCCESS;

  // ---- configuration ----
  bool offerAccess = true;         // BootedDriver::Session() is not null
  bool offerSmmServices = true;    // the SMM variable protocol is installed
  bool writeOnBoot = false;
  int failBootNumber = 0;          // this boot (1 = the first) fails with EFI_VOLUME_CORRUPTED

  // ---- records ----
  struct Sent {
    smmvar::Bytes bytes;
    unsigned misalign;
    bool placed;  // through SessionAccess::CommunicateAt
  };
  std::vector<Sent> sent;
  std::vector<bool> allowAll;
  int readyToLock = 0;
  int boots = 0;
  int liveDrivers = 0;
  std::vector<smmvar::Bytes> flashAtBoot;

  // For the static tables.
  static FakeSessionHost* current;
  void Deliver(uint8_t* buffer, size_t size, bool placed);
};
