// Fuzz target: the communication-buffer handler, fed a short sequence of
// requests as code outside SMM would write them, raised as software SMIs.
//
// Input: up to eight requests, each [control][length: u16][body: length bytes]:
//   control bits 0-2: the command (0-5: COMM_GET_VARIABLE .. COMM_EXIT_BOOT_SERVICES,
//                     written into the request's first 8 bytes; 6, 7: the body
//                     carries its own first 8 bytes, any command at all);
//   control bits 3-5: how far the buffer starts past an 8-byte boundary (the
//                     handler aligns the request up; the bytes skipped are zero).
// Each buffer is a heap block of exactly its size, so AddressSanitizer reports
// any access outside it; private copies come from the simulated SMRAM, fenced
// the same way.
//
// One driver (the WritePath fixture: stores in SMM memory, lock list, handler,
// validator, peer) serves the whole run; it starts from a store holding a few
// variables and is put back to that state before every input.  Besides memory
// errors the target aborts when an input leaves SMM memory allocated, a scratch
// buffer in use, or the handler answering anything but EFI_SUCCESS.
//   build-fuzz/fuzz/comm_buffer_fuzz -max_len=4096 fuzz/corpus/comm_buffer
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "driver/comm_buffer.h"
#include "driver/startup.h"
#include "services/core_write.h"
#include "store/lock_list.h"
#include "support/write_path.h"
#include "write_path_snapshot.h"

namespace {

constexpr UINT64 kCommands[6] = {COMM_GET_VARIABLE,        COMM_GET_NEXT_VARIABLE_NAME, COMM_SET_VARIABLE,
                                 COMM_QUERY_VARIABLE_INFO, COMM_REQUEST_LOCK,           COMM_EXIT_BOOT_SERVICES};
constexpr EFI_GUID kVendor = {0x5A5A0001, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr EFI_GUID kGlobal = {0x8BE4DF61, 0x93CA, 0x11D2, {0xAA, 0x0D, 0x00, 0xE0, 0x98, 0x03, 0x2B, 0x8C}};

[[noreturn]] void Broken(const char* what, const std::string& detail = "") {
  std::fprintf(stderr, "comm_buffer_fuzz: %s%s\n", what, detail.c_str());
  std::abort();
}

struct Rig {
  WritePath w{Options()};
  WritePathSnapshot saved;

  static WritePathOptions Options() {
    WritePathOptions o;
    o.NvSize = 0x4000;
    o.VolatileSize = 0x2000;
    return o;
  }

  Rig() {
    const UINT32 nvbsrt = 0x07;
    auto set = [&](const CHAR16* name, const EFI_GUID& guid, UINT32 attributes, const Bytes& data) {
      if (CoreSetVariable(w.d, name, &guid, attributes, data.size(), data.data()) != EFI_SUCCESS)
        Broken("cannot set up the store");
    };
    set(u"Counter", kVendor, nvbsrt, {1, 2, 3});
    set(u"Counter", kVendor, nvbsrt, {4, 5, 6, 7});
    set(u"Timeout", kGlobal, nvbsrt, {5, 0});
    set(u"BootOrder", kGlobal, nvbsrt, {1, 0, 0, 0});
    set(u"Scratch", kVendor, 0x03, Bytes(40, 0xA5));
    set(u"Runtime", kVendor, 0x06, {9});  // volatile
    saved.Take(w);
  }

  // Back to the state after set-up: images, lock list, peer, every driver field.
  void Reset() { saved.Restore(w); }
};

Rig& TheRig() {
  static Rig* rig = new Rig();
  return *rig;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Rig& rig = TheRig();
  rig.Reset();
  auto before = rig.w.fw.Snapshot();

  for (int n = 0; n < 8 && size >= 3; ++n) {
    uint8_t control = data[0];
    size_t length = size_t(data[1]) | size_t(data[2]) << 8;
    data += 3;
    size -= 3;
    if (length > size) length = size;
    unsigned command = control & 7;
    size_t misalign = (control >> 3) & 7;
    size_t pad = (8 - misalign) % 8;
    size_t head = command < 6 ? 8 : 0;
    size_t total = misalign + pad + head + length;
    std::unique_ptr<uint8_t[]> block(new uint8_t[total == 0 ? 1 : total]);
    // The block itself is 16-byte aligned; the buffer starts `misalign` bytes into it.
    uint8_t* buffer = block.get() + misalign;
    std::memset(buffer, 0, pad);
    if (head != 0) std::memcpy(buffer + pad, &kCommands[command], 8);
    if (length != 0) std::memcpy(buffer + pad + head, data, length);
    data += length;
    size -= length;

    UINTN bufferSize = total - misalign;
    EFI_STATUS raised = rig.w.fw.RaiseSmi(DRIVER_GUID, buffer, &bufferSize);
    if (raised != EFI_SUCCESS) Broken("the handler answered an error");
    if (rig.w.d.Writer.ScratchInUse != 0) Broken("a scratch buffer left in use");
  }
  std::string leaks = rig.w.fw.LeakReport(before);
  if (!leaks.empty()) Broken("SMM memory left allocated or misused: ", leaks);
  return 0;
}
