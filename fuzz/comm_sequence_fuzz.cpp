// Fuzz target: sequences of communication-buffer requests on a booted driver
// (host::Machine over a flash region in memory), across the phases of a boot
// and restarts, checked against a model of what the store must hold.
//
// Input: up to 48 steps, each an opcode byte and its operands:
//   0 set    [var][attributes][length][data]  SetVariable; attributes bits 0-3
//                                             and 0x40 (append) from the byte
//   1 get    [var]                            GetVariable, checked against the model
//   2 list                                    the whole enumeration, checked
//   3 query  [attributes]                     QueryVariableInfo
//   4 lock   [var]                            RequestToLock
//   5 exit boot services (COMM_EXIT_BOOT_SERVICES, then the firmware ends them)
//   6 ready to lock
//   7 restart: power off, boot again over the same flash; every variable checked
//   8 raw    [command][length: u16][bytes]    any request bytes (command 0-5,
//                                             else taken from the bytes); a raw
//                                             set may change any variable, so
//                                             the model is read back afterwards
// (opcodes taken modulo 9).  [var] picks one of 8 names under one of 3 GUIDs
// (a vendor GUID twice, EFI_GLOBAL_VARIABLE).  Values stay small enough that
// the store never needs the squeeze.
//
// The model holds each variable's attributes and value; it follows every set
// that answered EFI_SUCCESS (create, update, append, delete) and nothing
// else; a restart drops the volatile ones.  The target aborts on memory
// errors, on a request that leaves SMM memory or a scratch buffer behind, on
// a handler that answers an error to the SMI, and whenever the driver and the
// model disagree: after every set (the variable written), on every get, on
// every enumeration, and for every variable after a restart.  After the end
// of boot services a variable without runtime access must read as absent.
//   build-fuzz/fuzz/comm_sequence_fuzz -max_len=4096 fuzz/corpus/comm_sequence
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "driver/comm_buffer.h"
#include "host/machine.h"
#include "support/comm_client.h"

namespace {

constexpr EFI_GUID kVendor1 = {0x5A5A0001, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr EFI_GUID kVendor2 = {0x5A5A0002, 0x3333, 0x4444, {8, 7, 6, 5, 4, 3, 2, 1}};
const char16_t* const kNames[8] = {u"Counter", u"Setup", u"Lang", u"BootOrder",
                                   u"Boot0001", u"Timeout", u"Vol", u"A"};
const EFI_GUID* const kGuids[3] = {&kVendor1, &kVendor2, &EFI_GLOBAL_VARIABLE};
constexpr UINT32 kStoredAttributes = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS |
                                     EFI_VARIABLE_RUNTIME_ACCESS | EFI_VARIABLE_HARDWARE_ERROR_RECORD;
constexpr size_t kMaxValue = 400;  // 24 variables of at most this fit the store without the squeeze
constexpr UINT32 kAreaSize = 0x4000;

[[noreturn]] void Broken(const std::string& what) {
  std::fprintf(stderr, "comm_sequence_fuzz: %s\n", what.c_str());
  std::abort();
}

struct Var {
  std::u16string name;
  EFI_GUID guid;
};
Var VarOf(uint8_t b) { return {kNames[b & 7], *kGuids[(b >> 3) % 3]}; }
// The 24 variables an input can name.
std::vector<Var> AllVars() {
  std::vector<Var> all;
  for (uint8_t g = 0; g < 3; ++g)
    for (uint8_t n = 0; n < 8; ++n) all.push_back(VarOf(uint8_t(g << 3 | n)));
  return all;
}
using Key = std::pair<std::u16string, std::string>;
Key KeyOf(const Var& v) { return {v.name, std::string(reinterpret_cast<const char*>(&v.guid), sizeof v.guid)}; }
std::string Text(const Var& v) {
  std::string s;
  for (char16_t c : v.name) s += char(c);
  return "\"" + s + "\" under GUID " + std::to_string(v.guid.Data1);
}

struct Stored {
  UINT32 attributes;
  Bytes data;
};

// The input, read from the front; past its end every read gives 0.
struct Reader {
  const uint8_t* p;
  size_t n;
  bool Empty() const { return n == 0; }
  uint8_t Byte() {
    if (n == 0) return 0;
    --n;
    return *p++;
  }
  Bytes Take(size_t k) {
    if (k > n) k = n;
    Bytes b(p, p + k);
    p += k;
    n -= k;
    return b;
  }
};

class Run {
 public:
  explicit Run(const std::vector<uint8_t>& pristine) : region_(pristine) {
    host::MachineOptions o;
    o.FlashMemory = region_.data();
    o.AreaSize = kAreaSize;
    o.SmramSize = size_t(2) << 20;
    m_ = std::make_unique<host::Machine>(o);
    Boot();
  }

  void Step(Reader& in) {
    switch (in.Byte() % 9) {
      case 0: Set(VarOf(in.Byte()), in.Byte(), in); break;
      case 1: Check(VarOf(in.Byte()), "a read"); break;
      case 2: List(); break;
      case 3: (void)Client().Query(UINT32(in.Byte()) & 0x0F); break;
      case 4: {
        Var v = VarOf(in.Byte());
        (void)Client().Lock(v.name, v.guid);
        break;
      }
      case 5: (void)m_->ExitBootServices(); break;
      case 6: m_->ReadyToLock(); break;
      case 7: Restart(); break;
      default: Raw(in); break;
    }
    AfterRequest();
  }

 private:
  CommClient Client() { return CommClient(*m_); }

  void Boot() {
    if (m_->Boot() != EFI_SUCCESS) Broken("the driver does not start");
    memory_ = m_->Fw().Snapshot();
  }

  void AfterRequest() {
    if (m_->D().Writer.ScratchInUse != 0) Broken("a scratch buffer left in use");
    std::string leaks = m_->Fw().LeakReport(memory_);
    if (!leaks.empty()) Broken("SMM memory left allocated or misused: " + leaks);
  }

  // Whether a variable of these attributes reads now (runtime-only mode hides the others).
  bool Visible(UINT32 attributes) {
    const Driver& d = m_->D();
    return !(d.BootServicesEnded && d.RuntimeAccessRequired) || (attributes & EFI_VARIABLE_RUNTIME_ACCESS) != 0;
  }

  void Check(const Var& v, const char* when) {
    CommGet got = Client().Get(v.name, v.guid);
    auto it = model_.find(KeyOf(v));
    if (it == model_.end() || !Visible(it->second.attributes)) {
      if (got.status != EFI_NOT_FOUND)
        Broken(std::string(when) + ": " + Text(v) + " should be absent, GetVariable answered " +
               std::to_string(got.status));
      return;
    }
    if (got.status != EFI_SUCCESS)
      Broken(std::string(when) + ": " + Text(v) + " should read, GetVariable answered " + std::to_string(got.status));
    if (got.attributes != it->second.attributes || got.data != it->second.data)
      Broken(std::string(when) + ": " + Text(v) + " holds " + std::to_string(got.data.size()) + " bytes with attributes " +
             std::to_string(got.attributes) + ", the model " + std::to_string(it->second.data.size()) +
             " bytes with attributes " + std::to_string(it->second.attributes));
  }

  void CheckAll(const char* when) {
    for (const Var& v : AllVars()) Check(v, when);
  }

  void Set(const Var& v, uint8_t attributeByte, Reader& in) {
    const UINT32 attributes = UINT32(attributeByte) & (0x0F | EFI_VARIABLE_APPEND_WRITE);
    const bool append = (attributes & EFI_VARIABLE_APPEND_WRITE) != 0;
    const Bytes data = in.Take(in.Byte());
    auto it = model_.find(KeyOf(v));
    if (append && it != model_.end() && it->second.data.size() + data.size() > kMaxValue) return;
    const EFI_STATUS s = Client().Set(v.name, v.guid, attributes, data);
    if (s == EFI_SUCCESS) {
      const bool deletes = (!append && data.empty()) || !(attributes & EFI_VARIABLE_BOOTSERVICE_ACCESS);
      if (deletes) {
        model_.erase(KeyOf(v));
      } else if (append && it != model_.end()) {
        it->second.data.insert(it->second.data.end(), data.begin(), data.end());
      } else if (!(append && data.empty())) {
        model_[KeyOf(v)] = {attributes & kStoredAttributes, data};
      }
    }
    Check(v, ("a set that answered " + std::to_string(s)).c_str());
  }

  void List() {
    std::map<Key, int> seen;
    for (const CommName& n : Client().List()) ++seen[KeyOf({n.name, n.guid})];
    for (const auto& [k, count] : seen)
      if (count > 1) Broken("the enumeration yields a name twice");
    for (const auto& [k, stored] : model_)
      if (Visible(stored.attributes) != (seen.count(k) != 0))
        Broken("the enumeration and the model disagree about a variable");
    for (const Var& v : AllVars())
      if (seen.count(KeyOf(v)) != 0 && model_.count(KeyOf(v)) == 0)
        Broken("the enumeration yields " + Text(v) + ", which the model does not hold");
  }

  void Restart() {
    m_->PowerOff();
    Boot();
    for (auto it = model_.begin(); it != model_.end();)
      it = (it->second.attributes & EFI_VARIABLE_NON_VOLATILE) ? std::next(it) : model_.erase(it);
    CheckAll("after a restart");
  }

  void Raw(Reader& in) {
    static const UINT64 kCommands[6] = {COMM_GET_VARIABLE,        COMM_GET_NEXT_VARIABLE_NAME, COMM_SET_VARIABLE,
                                        COMM_QUERY_VARIABLE_INFO, COMM_REQUEST_LOCK,           COMM_EXIT_BOOT_SERVICES};
    const uint8_t command = in.Byte();
    size_t length = in.Byte();
    length |= size_t(in.Byte()) << 8;
    const size_t head = command % 8 < 6 ? 8 : 0;
    Bytes body = in.Take(length);
    const size_t total = head + body.size();
    // A heap block of exactly the request's size (heap blocks are 16-byte aligned).
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[total == 0 ? 1 : total]);
    if (head != 0) std::memcpy(buffer.get(), &kCommands[command % 8], 8);
    if (!body.empty()) std::memcpy(buffer.get() + head, body.data(), body.size());
    UINTN size = total;
    if (m_->Communicate(buffer.get(), &size) != EFI_SUCCESS) Broken("the handler answered an error");
    // What a raw set did is read back into the model; a variable hidden now
    // could not be written either, and keeps its entry.
    for (const Var& v : AllVars()) {
      auto it = model_.find(KeyOf(v));
      if (it != model_.end() && !Visible(it->second.attributes)) continue;
      CommGet got = Client().Get(v.name, v.guid);
      if (got.status == EFI_SUCCESS)
        model_[KeyOf(v)] = {got.attributes, got.data};
      else
        model_.erase(KeyOf(v));
    }
  }

  std::vector<uint8_t> region_;
  std::unique_ptr<host::Machine> m_;
  host::MemorySnapshot memory_;
  std::map<Key, Stored> model_;
};

// The flash every input starts from: the driver's formatting of an erased region.
const std::vector<uint8_t>& Pristine() {
  static const std::vector<uint8_t>* region = [] {
    auto* r = new std::vector<uint8_t>(2 * size_t(kAreaSize), 0xFF);
    host::MachineOptions o;
    o.FlashMemory = r->data();
    o.AreaSize = kAreaSize;
    host::Machine m(o);
    if (m.Boot() != EFI_SUCCESS) Broken("the driver does not start over an erased region");
    return r;
  }();
  return *region;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Run run(Pristine());
  Reader in{data, size};
  for (int step = 0; step < 48 && !in.Empty(); ++step) run.Step(in);
  return 0;
}
