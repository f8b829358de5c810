/*
 * Builds variable stores for the benchmarks, wears them down and puts them back. The constructor
 * lays an erased image over memory or the flash model, registers both stores with the driver and
 * opens the main one through Reopen. Fill and Fragment then write records through the driver's own
 * writer, regenerating each variable from its number alone, so no list of names is kept. Save and
 * Restore carry image, flash bytes, store descriptor and device together, because these must agree
 * with one another. The remaining functions turn the flash model's running totals into benchmark
 * counters and stop a benchmark on an unexpected status.
 */
#include "rigs.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <stdexcept>

#include "store/name_index.h"
#include "store/scan.h"
#include "writer/compaction.h"
#include "writer/flash_device.h"
#include "writer/memory_device.h"
#include "writer/record_writer.h"

namespace bench {

namespace {

// NthVariable picks from this table with a literal 5, so a change in its length must be made there
// too.
constexpr EFI_GUID kGuids[5] = {
    {0x8BE4DF61, 0x93CA, 0x11D2, {0xAA, 0x0D, 0x00, 0xE0, 0x98, 0x03, 0x2B, 0x8C}},  // EFI global
    {0xEC87D643, 0xEBA4, 0x4BB5, {0xA1, 0xE5, 0x3F, 0x3E, 0x36, 0xB2, 0x0D, 0xA9}},
    {0x4DFBBAAB, 0x1392, 0x4FDE, {0xAB, 0xB8, 0xC4, 0x1C, 0xC5, 0xAD, 0x7D, 0x5D}},
    {0x6D1C3A5E, 0x2F4B, 0x4C8A, {0x9E, 0x1D, 0x7B, 0x3A, 0x5C, 0x9F, 0x0E, 0x21}},
    {0xA1A1A1A1, 0xB2B2, 0xC3C3, {0xD4, 0xD4, 0xE5, 0xE5, 0xF6, 0xF6, 0x07, 0x07}},
};

const char* const kPrefixes[] = {
    "Boot", "Driver", "Key", "SysPrep", "PlatformRecovery", "Setup", "Lang", "ConOut", "ErrOut",
    "Timeout", "MfgCfg", "OemData", "TcgState", "UsbCfg", "PciRoute", "HddPwd", "NetCfg", "_Bios",
    "1Cfg", "AudioCfg", "ws", "MemCfg", "Quiet", "Zone", "Vid", "Fan", "Ipmi", "Gpio",
};

}  // namespace

// The remainder picks the prefix and the quotient becomes the hex suffix, so two numbers never
// share both. With 28 prefixes, n = 30 gives prefix 2 and suffix 1, "Key0001", under GUID 0. As 5
// and 28 have no common factor, a prefix meets every GUID over 140 consecutive numbers.
VarName NthVariable(uint32_t n) {
  constexpr uint32_t kCount = sizeof(kPrefixes) / sizeof(kPrefixes[0]);
  char text[48];
  std::snprintf(text, sizeof text, "%s%04X", kPrefixes[n % kCount], n / kCount);
  VarName v;
  for (const char* c = text; *c; ++c) v.name.push_back(char16_t(*c));
  v.guid = kGuids[n % 5];
  return v;
}

Bytes Value(size_t size, uint32_t seed) {
  Bytes b(size);
  uint32_t x = seed * 2654435761u + 1;
  for (auto& byte : b) {
    x = x * 1103515245u + 12345u;
    // The low bits of a power-of-two congruential generator repeat after short periods, so the
    // byte is taken from bits 16 to 23.
    byte = uint8_t(x >> 16);
  }
  return b;
}

StoreRig::StoreRig(Medium medium, uint64_t size)
    : medium_(medium),
      size_(size),
      image_(new uint8_t[size]),
      volatileImage_(new uint8_t[kVolatileSize]),
      pool_(3 * std::max<uint64_t>(size, kVolatileSize)) {
  Driver& d = td_.d;
  d.Store.List.ScratchBase = pool_.data();
  d.Store.List.ScratchSize = uint32_t(pool_.size());

  std::memset(image_.get(), 0xFF, size);
  VarStore main{};
  main.Begin = image_.get();
  main.Size = size;
  main.Kind = VARSTORE_NON_VOLATILE;
  if (medium == Medium::Flash) {
    // Both areas erased: the first LoadArea formats them.
    region_.assign(2 * size, 0xFF);
    flash_ = std::make_unique<host::Flash>(region_.data(), kFlashBase, 2 * size);
    InitFlashStoreDevice(d.Writer.FlashDevice, kFlashBase, kFlashBase + size, flash_->Access());
    main.Device = &d.Writer.FlashDevice.Ops;
  } else {
    main.Device = &MemoryStoreDevice;
  }
  // S() dereferences NvStore, so the main store must be registered before Reopen runs at the end.
  td_.SetNvStore(td_.AddStore(main));

  std::memset(volatileImage_.get(), 0xFF, kVolatileSize);
  VarStore vol{};
  vol.Begin = volatileImage_.get();
  vol.Size = kVolatileSize;
  vol.Device = &MemoryStoreDevice;
  ScanStore(vol);
  td_.SetVolatileStore(td_.AddStore(vol));
  Reopen();
}

void StoreRig::Reopen() {
  Driver& d = td_.d;
  VarStore& s = S();
  if (medium_ == Medium::Flash) {
    UINT32 headerSize = 0;
    EFI_STATUS st = d.Writer.FlashDevice.Ops.LoadArea(d, s.Device, s.Begin, size_, false, &headerSize);
    if (EFI_ERROR(st)) throw std::runtime_error("LoadArea failed");
    // The header size comes from the loaded area and must be in the descriptor before the scan
    // below; a memory store keeps 0.
    s.HeaderSize = headerSize;
  }
  ScanStore(s);
  LocateFreeSpace(s);
  if (d.Store.Index != nullptr) RebuildNameIndex(d);
}

uint32_t StoreRig::Fill(uint32_t count, size_t dataSize, uint32_t first) {
  uint32_t written = 0;
  for (uint32_t i = first; written < count; ++i) {
    VarName v = NthVariable(i);
    Bytes data = Value(dataSize, i);
    // The new record will start at the present free pointer, which the write moves on; the index
    // needs the old position.
    UINT8* record = S().FreePtr;
    EFI_STATUS st = WriteNewRecord(td_.d, reinterpret_cast<const CHAR16*>(v.name.c_str()), &v.guid, kNvBsRt,
                                   data.size(), data.data(), S(), nullptr, nullptr, nullptr, 0);
    if (st == EFI_OUT_OF_RESOURCES) break;
    if (st != EFI_SUCCESS) throw std::runtime_error("Fill: WriteNewRecord failed");
    NameIndexInsert(td_.d, record, S());
    ++written;
  }
  return written;
}

// Needs `live` above zero, since it is a divisor, and variables 0 to live-1 present, as Fill
// leaves them with `first` at 0. The same seed gives the same order and values on every run.
uint32_t StoreRig::Fragment(uint32_t live, size_t dataSize, uint32_t seed) {
  Driver& d = td_.d;
  bool hadIndex = d.Store.Index != nullptr;
  EnableIndex();  // the cached chain ends keep the set-up linear
  std::mt19937 rng(seed);
  uint32_t updates = 0;
  for (;;) {
    uint32_t n = rng() % live;
    VarName v = NthVariable(n);
    const CHAR16* name = reinterpret_cast<const CHAR16*>(v.name.c_str());
    UINTN nameSize = 0;
    UINT8 *head = nullptr, *end = nullptr;
    if (!FindVariable(d, name, &v.guid, &nameSize, &head, &end, nullptr, nullptr, nullptr, nullptr))
      throw std::runtime_error("Fragment: variable missing");
    Bytes data = Value(dataSize, seed + updates + 1);
    EFI_STATUS st = UpdateVariableData(d, head, nameSize, kNvBsRt, data.size(), data.data(), end, nullptr, S(),
                                       S().Device);
    if (st == EFI_OUT_OF_RESOURCES) break;
    if (st != EFI_SUCCESS) throw std::runtime_error("Fragment: UpdateVariableData failed");
    ++updates;
  }
  // Starts at 0, so (live + 6) / 7 variables go: for 128 that is 19, the numbers 0, 7 ... 126.
  for (uint32_t n = 0; n < live; n += 7) {
    VarName v = NthVariable(n);
    UINT8* head = FindVariableInStore(reinterpret_cast<const CHAR16*>(v.name.c_str()), &v.guid, nullptr, S());
    if (head == nullptr) continue;
    // Deleting only clears a bit in the flags byte at offset 9, which NOR flash can program
    // without an erase.
    UINT8 flags = UINT8(head[9] & ~NVAR_FLAG_VALID);
    const StoreDevice* dev = S().Device;
    if (!dev->BeginWrite(d, dev, head + 9, 1) || !dev->WriteBytes(d, dev, head + 9, 1, &flags))
      throw std::runtime_error("Fragment: delete failed");
    (void)dev->EndWrite(d, dev, head + 9, 1);
  }
  // The deletions above went straight to the device, past the index, so an index that stays on is
  // rebuilt.
  if (hadIndex) {
    RebuildNameIndex(d);
  } else {
    DisableIndex();
  }
  return updates;
}

// The index is created once and survives DisableIndex, which only drops the pointer. It is rebuilt
// on every call because the stores may have changed while it was off.
void StoreRig::EnableIndex() {
  Driver& d = td_.d;
  if (!indexCreated_) {
    if (!NameIndexCreate(d)) throw std::runtime_error("NameIndexCreate failed");
    indexCreated_ = true;
  }
  d.Store.Index = &d.Store.IndexStorage;
  RebuildNameIndex(d);
}

// The saved descriptor holds pointers into this rig's image, so it can be restored only to the
// same rig.
StoreRig::Saved StoreRig::Save() {
  Saved s;
  s.image.assign(image_.get(), image_.get() + size_);
  if (flash_) s.flash = flash_->Snapshot();
  s.store = S();
  s.device = td_.d.Writer.FlashDevice;
  return s;
}

void StoreRig::Restore(const Saved& saved) {
  std::memcpy(image_.get(), saved.image.data(), size_);
  if (flash_) flash_->Restore(saved.flash);
  S() = saved.store;
  td_.d.Writer.FlashDevice = saved.device;
  td_.d.Store.List.NextNameStoreIndex = 0;
  // Comes last: the rebuild has to see the restored bytes and descriptor.
  if (td_.d.Store.Index != nullptr) RebuildNameIndex(td_.d);
}

// Totals run from the flash model's start, so callers subtract two readings. A memory store has no
// flash and yields zeros, which lets callers do this without a test.
FlashTotals TotalsOf(const host::Flash* flash) {
  FlashTotals t;
  if (flash == nullptr) return t;
  const auto& c = flash->Stats();
  t.programmed = c.BytesProgrammed;
  t.erased = c.BlocksErased;
  t.writes = c.CallsOf(host::Flash::Op::Write);
  t.erases = c.CallsOf(host::Flash::Op::Erase);
  return t;
}

// The fields are unsigned: `a` must be the later reading, or the differences wrap.
FlashTotals operator-(const FlashTotals& a, const FlashTotals& b) {
  return {a.programmed - b.programmed, a.erased - b.erased, a.writes - b.writes, a.erases - b.erases};
}

FlashTotals operator+(const FlashTotals& a, const FlashTotals& b) {
  return {a.programmed + b.programmed, a.erased + b.erased, a.writes + b.writes, a.erases + b.erases};
}

// kAvgIterations divides by the iteration count, so `during` must be the sum over the whole loop:
// 4200 bytes in 100 iterations show as 42.
void SetFlashCounters(benchmark::State& state, const FlashTotals& during) {
  using benchmark::Counter;
  state.counters["prog_B"] = Counter(double(during.programmed), Counter::kAvgIterations);
  state.counters["erase_blk"] = Counter(double(during.erased), Counter::kAvgIterations);
  state.counters["writes"] = Counter(double(during.writes), Counter::kAvgIterations);
  state.counters["erases"] = Counter(double(during.erases), Counter::kAvgIterations);
}

// SkipWithError does not leave the caller's loop, so on false the caller must break or return
// itself.
bool Check(benchmark::State& state, EFI_STATUS status, EFI_STATUS expected, const char* what) {
  if (status == expected) return true;
  char message[128];
  std::snprintf(message, sizeof message, "%s answered 0x%llx, expected 0x%llx", what,
                static_cast<unsigned long long>(status), static_cast<unsigned long long>(expected));
  state.SkipWithError(message);
  return false;
}

}  // namespace bench
