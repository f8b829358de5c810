// A stand-in for the booted driver, for tests of the tool's command layer.
//
// It answers the communication-buffer requests from a plain list of
// variables, decoding every request with raw byte offsets (not with the
// tool's structs, so that the Client's encoding is checked).  At boot it reads
// the live variables of the image's active store (and of its "StdDefaults"
// store); a successful write of a non-volatile variable appends a head record
// to the image bytes (GUID inline) and clears the valid bit of the old head,
// so that the image stays a well-formed store; each change goes to the boot's
// sink as it is made, so that it persists across runs.  With
// STORE_FLAG_MEMORY_ONLY it never writes the image.
//
// Fault model: `refuse` makes SetVariable of a name answer a status; names
// of `lockable` are refused with EFI_WRITE_PROTECTED after ready-to-lock;
// after COMM_EXIT_BOOT_SERVICES variables without RT are hidden and refused.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "smmvar/machine/session.h"

struct FakeVariable {
  std::u16string name;
  EFI_GUID guid{};
  uint32_t attributes = 0;
  smmvar::Bytes data;
};

class FakeDriverHost : public smmvar::DriverHost {
 public:
  std::unique_ptr<smmvar::BootedDriver> Boot(const smmvar::BootRequest& request, EFI_STATUS& status,
                                             std::string& reason) override;

  // What the tool asked for, one entry per boot.
  std::vector<uint32_t> bootFlags;
  std::vector<bool> bootHadDefaultsFile;
  std::vector<bool> bootHadSink;  // whether the boot's flash writes reach the file
  // Failure injection.
  EFI_STATUS bootStatus = EFI_SUCCESS;  // an error makes every boot fail
  std::map<std::u16string, EFI_STATUS> refuse;
  std::vector<std::u16string> lockable;
  // Volatile variables every boot starts with (SetupMode, SecureBoot ...).
  std::vector<FakeVariable> volatileAtBoot;
  // Requests seen, by command code, over all boots.
  std::map<uint64_t, int> requests;
  int compactions = 0;
};
