// Fuzz target: the driver's start-up over arbitrary flash contents, then a
// write, a compaction and a restart.
//
// Input: byte 0 is the layout (bit 0: one area instead of two) and bits 1-3
// the StoreFlags of the store hand-over block (STORE_FLAG_MFG_DEFAULTS,
// STORE_FLAG_RESET_DEFAULTS, STORE_FLAG_DEFAULTS_FIRST); the rest is the flash
// region, two 4 KiB areas (shorter inputs leave the rest erased).  The machine
// (host::Machine) boots over it as a firmware would: area selection and
// repair, the defaults check, the stores, the hand-over from the peer.  When
// the driver starts, every variable is enumerated and read, a probe variable
// written, the store compacted and the machine restarted.
//
// Besides memory errors the target aborts when a SetVariable that answered
// EFI_SUCCESS is not read back with its value, before or after the
// compaction, or after the restart (not checked with STORE_FLAG_RESET_DEFAULTS,
// whose reset at every start-up may drop variables, and only when the
// restarted driver starts at all).
//   build-fuzz/fuzz/boot_fuzz -max_len=8193 fuzz/corpus/boot
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "host/machine.h"
#include "state/varstore.h"

namespace {

constexpr UINT32 kAreaSize = 0x1000;
constexpr EFI_GUID kProbeGuid = {0x0F0F0F0F, 0x1234, 0x5678, {9, 8, 7, 6, 5, 4, 3, 2}};
constexpr UINT32 kNvBsRt = 0x07;

[[noreturn]] void Broken(const char* what) {
  std::fprintf(stderr, "boot_fuzz: %s\n", what);
  std::abort();
}

// Every variable the driver enumerates, read once (bounded: a hostile store
// may hold many).
void EnumerateAndRead(host::Machine& m) {
  const VariableServicesProtocol* v = m.DriverVariable();
  if (v == nullptr) return;
  std::vector<CHAR16> name(512, 0);
  std::vector<uint8_t> value(kAreaSize);
  EFI_GUID guid{};
  for (int n = 0; n < 512; ++n) {
    UINTN size = name.size() * sizeof(CHAR16);
    if (v->GetNextVariableName(&size, name.data(), &guid) != EFI_SUCCESS) break;
    UINTN dataSize = value.size();
    UINT32 attributes = 0;
    (void)v->GetVariable(name.data(), &guid, &attributes, &dataSize, value.data());
  }
}

bool ReadsBack(host::Machine& m, const std::vector<uint8_t>& expected) {
  const VariableServicesProtocol* v = m.DriverVariable();
  if (v == nullptr) return false;
  std::vector<uint8_t> value(64);
  UINTN size = value.size();
  UINT32 attributes = 0;
  if (v->GetVariable(const_cast<CHAR16*>(u"FuzzProbe"), const_cast<EFI_GUID*>(&kProbeGuid), &attributes, &size,
                     value.data()) != EFI_SUCCESS)
    return false;
  value.resize(size);
  return value == expected;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  uint8_t layout = data[0];
  data += 1;
  size -= 1;
  std::vector<uint8_t> region(2 * kAreaSize, 0xFF);
  std::memcpy(region.data(), data, size < region.size() ? size : region.size());

  host::MachineOptions o;
  o.FlashMemory = region.data();
  o.AreaSize = kAreaSize;
  o.TwoAreas = (layout & 0x01) == 0;
  o.StoreFlags = UINT32(layout >> 1) & (STORE_FLAG_MFG_DEFAULTS | STORE_FLAG_RESET_DEFAULTS | STORE_FLAG_DEFAULTS_FIRST);
  o.SmramSize = size_t(4) << 20;
  host::Machine m(o);
  if (m.Boot() != EFI_SUCCESS) return 0;
  EnumerateAndRead(m);

  const std::vector<uint8_t> probe = {0x50, 0x52, 0x4F, 0x42, 0x45, 0x00, 0x01, 0x02};
  const VariableServicesProtocol* v = m.DriverVariable();
  if (v == nullptr) return 0;
  EFI_STATUS st = v->SetVariable(const_cast<CHAR16*>(u"FuzzProbe"), const_cast<EFI_GUID*>(&kProbeGuid), kNvBsRt,
                                 probe.size(), const_cast<uint8_t*>(probe.data()));
  bool written = st == EFI_SUCCESS;
  if (written && !ReadsBack(m, probe)) Broken("a variable written with EFI_SUCCESS does not read back");
  (void)m.CompactMainStore();
  if (written && !ReadsBack(m, probe)) Broken("a written variable is lost by a compaction");
  EnumerateAndRead(m);

  m.PowerOff();
  if (m.Boot() != EFI_SUCCESS) return 0;
  if (written && !(o.StoreFlags & STORE_FLAG_RESET_DEFAULTS) && !ReadsBack(m, probe))
    Broken("a written variable is lost by a restart");
  EnumerateAndRead(m);
  return 0;
}
