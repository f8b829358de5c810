// The host buffer-validation service: buffers outside SMRAM pass, any buffer
// that touches SMRAM is refused.
#include <gtest/gtest.h>

#include <vector>

#include "host/comm_validator.h"
#include "host/platform.h"

namespace {

// Asks the validation protocol installed in a firmware about buffers in and around SMRAM and
// compares the status with the expected one. Building a CommValidator on a Firmware makes the
// protocol locatable through that firmware's SMM services, and destroying it takes the protocol
// away, so it has to be alive while a test looks it up. The answers come from the SMRAM bounds of
// the firmware it was built on, and the validator counts calls and refusals as it goes.
TEST(CommValidator, AcceptsOutsideRefusesAnyOverlapWithSmram) {
  host::Firmware fw;
  host::CommValidator validator(fw);
  void* found = nullptr;
  ASSERT_EQ(fw.Smm().Locate(COMM_BUFFER_VALIDATOR_PROTOCOL_GUID, &found), EFI_SUCCESS);
  auto* protocol = static_cast<const CommBufferValidatorProtocol*>(found);
  ASSERT_EQ(protocol, validator.Protocol());

  std::vector<uint8_t> outside(64);
  uint8_t* smram = fw.Mem().SmramBase();
  const size_t smramSize = fw.Mem().SmramSize();
  struct Case {
    const char* what;
    const void* buffer;
    UINT64 size;
    bool accepted;
  } cases[] = {
      {"heap buffer", outside.data(), outside.size(), true},
      {"heap buffer, size 0", outside.data(), 0, true},
      {"inside SMRAM", smram + 4096, 64, false},
      {"first SMRAM byte", smram, 1, false},
      {"last SMRAM byte", smram + smramSize - 1, 1, false},
      {"ends in the first SMRAM byte", smram - 16, 17, false},
      {"ends just below SMRAM", smram - 16, 16, true},
      {"starts just above SMRAM", smram + smramSize, 16, true},
      {"covers SMRAM", smram - 1, smramSize + 2, false},
      {"null buffer", nullptr, 8, false},
      {"wraps the address space", reinterpret_cast<const void*>(~uintptr_t(0) - 7), 16, false},
  };
  // Ranges are half-open: smram - 16 with size 16 stops one byte short of SMRAM and passes, with
  // size 17 it takes in SMRAM's first byte and is refused.
  for (const Case& c : cases) {
    EXPECT_EQ(protocol->ValidateBuffer(c.buffer, c.size), c.accepted ? EFI_SUCCESS : EFI_ACCESS_DENIED)
        << c.what;
  }
  // One call per row; this has to be read before the pool check below adds another.
  EXPECT_EQ(validator.Calls(), std::size(cases));

  // A pool block of the firmware's SMM pool is SMRAM.
  void* pool = nullptr;
  ASSERT_EQ(fw.Ops()->SmmAllocatePool(fw.Ops()->Context, EfiRuntimeServicesData, 32, &pool), EFI_SUCCESS);
  EXPECT_EQ(protocol->ValidateBuffer(pool, 32), EFI_ACCESS_DENIED);
  ASSERT_EQ(fw.Ops()->SmmFreePool(fw.Ops()->Context, pool), EFI_SUCCESS);
}

// Two firmwares side by side: each validator judges by its own SMRAM.
TEST(CommValidator, EachFirmwareHasItsOwn) {
  host::Firmware a;
  host::Firmware b;
  host::CommValidator va(a);
  host::CommValidator vb(b);
  // ValidateBuffer receives no context argument, so one shared function could not tell whose SMRAM
  // to judge by.
  EXPECT_NE(va.Protocol()->ValidateBuffer, vb.Protocol()->ValidateBuffer);
  EXPECT_EQ(va.Protocol()->ValidateBuffer(a.Mem().SmramBase(), 8), EFI_ACCESS_DENIED);
  EXPECT_EQ(va.Protocol()->ValidateBuffer(b.Mem().SmramBase(), 8), EFI_SUCCESS);
  EXPECT_EQ(vb.Protocol()->ValidateBuffer(b.Mem().SmramBase(), 8), EFI_ACCESS_DENIED);
  vb.SetRefuseAll(true);
  std::vector<uint8_t> outside(8);
  EXPECT_EQ(vb.Protocol()->ValidateBuffer(outside.data(), 8), EFI_ACCESS_DENIED);
  EXPECT_EQ(va.Protocol()->ValidateBuffer(outside.data(), 8), EFI_SUCCESS);
  // The two refusals are b's own SMRAM and the outside buffer after SetRefuseAll; calls made
  // through va do not count here.
  EXPECT_EQ(vb.Refused(), 2u);
}

TEST(CommValidator, UninstalledWithTheValidator) {
  host::Firmware fw;
  {
    host::CommValidator v(fw);
  }
  void* found = nullptr;
  EXPECT_NE(fw.Smm().Locate(COMM_BUFFER_VALIDATOR_PROTOCOL_GUID, &found), EFI_SUCCESS);
}

}  // namespace
