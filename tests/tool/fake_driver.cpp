/*
 * Keeps a driver's variables in memory and answers each request inside the caller's own buffer.
 * Boot builds a FakeDriver, whose constructor loads the lists from the image; from then on
 * Communicate picks a handler by command code. Get and Next read the lists alone, while Set
 * changes both the list and, through Unstore and Store, the image bytes. Query goes back to the
 * image for its numbers. Request counts, failure settings and the compaction count belong to the
 * host, so they outlast a single driver.
 */
#include "fake_driver.h"

#include <cstring>

#include "smmvar/image/store_builder.h"
#include "smmvar/image/store_view.h"
#include "state/varstore.h"

using namespace smmvar;

namespace {

// Copying with memcpy avoids the aliasing and alignment rules that a cast of the byte pointer
// would have to meet.
uint64_t Get64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
void Put64(uint8_t* p, uint64_t v) { std::memcpy(p, &v, 8); }
uint32_t Get32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
void Put32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }
EFI_GUID GetGuid(const uint8_t* p) {
  EFI_GUID g;
  std::memcpy(&g, p, 16);
  return g;
}

class FakeDriver : public BootedDriver, public Transport {
 public:
  // A region without an active store is no error here: the lists then start with the host's
  // volatile variables alone.
  FakeDriver(FakeDriverHost& host, const BootRequest& req) : host_(host), req_(req) {
    memoryOnly_ = req.storeFlags & STORE_FLAG_MEMORY_ONLY;
    StoreSummary sum;
    uint64_t off;
    std::string reason;
    if (OpenActiveStore(req.flash, req.region, sum, off, reason)) {
      for (const VariableView& v : sum.variables) vars_.push_back({v.name, v.guid, v.attributes, v.Value(sum.store)});
      // Defaults stay out of vars_, so Set neither updates nor deletes them. One that a live
      // variable overrides at boot is not loaded at all, so deleting that variable does not bring
      // it back before the next boot.
      for (const DefaultsStore& d : OpenDefaultsStores(sum))
        if (d.name == "StdDefaults")
          for (const VariableView& v : d.summary.variables)
            if (!Find(v.name, v.guid)) defaults_.push_back({v.name, v.guid, v.attributes, v.Value(d.summary.store)});
    }
    for (const FakeVariable& v : host.volatileAtBoot) vars_.push_back(v);
  }

  Transport& Comm() override { return *this; }
  EFI_STATUS CompactMainStore() override {
    ++host_.compactions;
    return EFI_SUCCESS;
  }
  EFI_STATUS SignalReadyToLock() override {
    locked_ = true;
    return EFI_SUCCESS;
  }

  // The status replaces the command code in the first 8 bytes, so a buffer can't be sent again
  // without writing the code anew. The return value is true even for a refused or ignored request;
  // an ignored one is known by its unchanged code.
  bool Communicate(void* buffer, size_t size) override {
    uint8_t* p = static_cast<uint8_t*>(buffer);
    if (reinterpret_cast<uintptr_t>(p) % 8 || size < 8) return true;  // ignored: nothing written
    uint64_t cmd = Get64(p);
    host_.requests[cmd]++;
    EFI_STATUS st = EFI_INVALID_PARAMETER;
    switch (cmd) {
      case 0xC000000000000000ull: st = Get(p, size); break;
      case 0xC000000000000001ull: st = Next(p, size); break;
      case 0xC000000000000002ull: st = Set(p, size); break;
      case 0xC000000000000003ull:
        if (size == 40) st = Query(p);
        break;
      case 0xC000000000000004ull: st = size > 32 ? EFI_SUCCESS : EFI_INVALID_PARAMETER; break;
      case 0xC000000000000005ull:
        if (size == 8) runtime_ = true, st = EFI_SUCCESS;
        break;
    }
    Put64(p, st);
    return true;
  }

 private:
  // Live variables are searched first and so hide a default of the same name and GUID. The pointer
  // goes stale once the list it points into grows or shrinks.
  FakeVariable* Find(const std::u16string& n, const EFI_GUID& g, bool withDefaults = false) {
    for (FakeVariable& v : vars_)
      if (v.name == n && SameGuid(v.guid, g)) return &v;
    if (withDefaults)
      for (FakeVariable& v : defaults_)
        if (v.name == n && SameGuid(v.guid, g)) return &v;
    return nullptr;
  }
  bool Visible(const FakeVariable& v) const { return !runtime_ || (v.attributes & EFI_VARIABLE_RUNTIME_ACCESS); }
  // The order is what Next walks by: live variables, then defaults. A live variable hidden at
  // runtime still suppresses its default, because Find does not look at visibility.
  std::vector<FakeVariable*> All() {
    std::vector<FakeVariable*> out;
    for (FakeVariable& v : vars_)
      if (Visible(v)) out.push_back(&v);
    for (FakeVariable& v : defaults_)
      if (Visible(v) && !Find(v.name, v.guid)) out.push_back(&v);
    return out;
  }
  // The last test rejects a name whose terminator comes before the end: "AB" must take exactly 2 *
  // 2 + 2 = 6 bytes. An empty name of 2 zero bytes passes.
  static bool ReadName(const uint8_t* p, uint64_t size, std::u16string& out) {
    if (size < 2 || size % 2) return false;
    out = Ucs2FromBytes(p, size);
    return p[size - 2] == 0 && p[size - 1] == 0 && out.size() * 2 + 2 == size;
  }

  // Name and data must fill the buffer exactly: "Lang" (10 bytes) with room for 3 bytes of data
  // makes 48 + 10 + 3 = 61. The checks run in this order so that no subtraction of unsigned sizes
  // wraps.
  EFI_STATUS Get(uint8_t* p, size_t size) {
    if (size <= 48) return EFI_INVALID_PARAMETER;
    uint64_t nameSize = Get64(p + 32), dataSize = Get64(p + 40);
    std::u16string name;
    if (nameSize > size - 48 || !ReadName(p + 48, nameSize, name) || size - 48 - nameSize != dataSize) return EFI_INVALID_PARAMETER;
    FakeVariable* v = Find(name, GetGuid(p + 8), true);
    if (!v || !Visible(*v)) return EFI_NOT_FOUND;
    // Attributes and true size are written before the room is checked, so a caller told that its
    // buffer is too small learns how much to bring.
    Put32(p + 24, v->attributes);
    Put64(p + 40, v->data.size());
    if (v->data.size() > dataSize) return EFI_BUFFER_TOO_SMALL;
    if (!v->data.empty()) std::memcpy(p + 48 + nameSize, v->data.data(), v->data.size());
    return EFI_SUCCESS;
  }

  // An empty name starts the walk; otherwise the name and GUID of the previous answer are looked
  // up and the entry behind them is returned. A previous variable that is gone or hidden by now
  // ends in EFI_INVALID_PARAMETER.
  EFI_STATUS Next(uint8_t* p, size_t size) {
    if (size <= 32) return EFI_INVALID_PARAMETER;
    uint64_t room = Get64(p + 8);
    if (size - 32 != room || room < 2) return EFI_INVALID_PARAMETER;
    std::u16string name = Ucs2FromBytes(p + 32, room);
    EFI_GUID guid = GetGuid(p + 16);
    std::vector<FakeVariable*> all = All();
    size_t i = 0;
    if (!name.empty()) {
      while (i < all.size() && !(all[i]->name == name && SameGuid(all[i]->guid, guid))) ++i;
      if (i == all.size()) return EFI_INVALID_PARAMETER;
      ++i;
    }
    if (i >= all.size()) {
      p[32] = p[33] = 0;
      return EFI_NOT_FOUND;
    }
    uint64_t need = 2 * (all[i]->name.size() + 1);
    Put64(p + 8, need);
    // Only the size field has changed by now; the previous name and GUID are still in the buffer
    // for a retry with more room.
    if (need > room) return EFI_BUFFER_TOO_SMALL;
    Bytes n = Ucs2Bytes(all[i]->name, true);
    std::memcpy(p + 32, n.data(), n.size());
    std::memcpy(p + 16, &all[i]->guid, 16);
    return EFI_SUCCESS;
  }

  EFI_STATUS Set(uint8_t* p, size_t size) {
    if (size <= 48) return EFI_INVALID_PARAMETER;
    uint64_t nameSize = Get64(p + 32), dataSize = Get64(p + 40);
    std::u16string name;
    if (nameSize > size - 48 || !ReadName(p + 48, nameSize, name) || size - 48 - nameSize != dataSize) return EFI_INVALID_PARAMETER;
    EFI_GUID guid = GetGuid(p + 8);
    uint32_t attrs = Get32(p + 24);
    Bytes data(p + 48 + nameSize, p + 48 + nameSize + dataSize);
    // An injected refusal comes before the lock, runtime and attribute rules, so the test's status
    // wins over theirs.
    if (auto it = host_.refuse.find(name); it != host_.refuse.end()) return it->second;
    if (locked_)
      for (const std::u16string& l : host_.lockable)
        if (l == name) return EFI_WRITE_PROTECTED;
    if (runtime_ && attrs && !(attrs & EFI_VARIABLE_RUNTIME_ACCESS)) return EFI_INVALID_PARAMETER;
    if (nameSize > 0xFF00) return EFI_OUT_OF_RESOURCES;
    FakeVariable* v = Find(name, guid);
    bool append = attrs & EFI_VARIABLE_APPEND_WRITE;
    // The append bit belongs to the request, not the variable: left in, it would fail the
    // comparison with the stored attributes below.
    attrs &= ~EFI_VARIABLE_APPEND_WRITE;
    if (!append && (attrs == 0 || data.empty())) {
      if (!v) return EFI_NOT_FOUND;
      // Unstore has to run before the erase, which destroys the entry it reads the name and GUID
      // from.
      Unstore(*v);
      vars_.erase(vars_.begin() + (v - vars_.data()));
      return EFI_SUCCESS;
    }
    if (v && v->attributes != attrs) return EFI_INVALID_PARAMETER;
    // The old value goes in front, so {1, 2} with {3} appended is stored whole as {1, 2, 3}.
    if (v && append) data.insert(data.begin(), v->data.begin(), v->data.end());
    if (v) {
      Unstore(*v);
      v->data = data;
    } else {
      vars_.push_back({name, guid, attrs, data});
      v = &vars_.back();
    }
    return Store(*v);
  }

  EFI_STATUS Query(uint8_t* p) {
    uint32_t attrs = Get32(p + 8);
    StoreSummary sum;
    uint64_t off;
    std::string reason;
    if (!OpenActiveStore(req_.flash, req_.region, sum, off, reason)) return EFI_DEVICE_ERROR;
    uint64_t max = (attrs & 1) ? req_.region.areaSize : 0x10000;
    uint64_t free = (attrs & 1) ? sum.freeBytes : 0x10000;
    Put64(p + 16, max);
    Put64(p + 24, free);
    // The comparison keeps the unsigned subtraction from wrapping when little is free. With
    // 0x10000 free, the cap gives 0xFFFF - 26 = 65509.
    Put64(p + 32, free > 26 ? std::min<uint64_t>(free, 0xFFFF) - 26 : 0);
    return EFI_SUCCESS;
  }

  // The image side of a write: clear the valid bit of the variable's head,
  // append a new head behind the last record.
  void Unstore(const FakeVariable& v) {
    if (memoryOnly_ || !(v.attributes & EFI_VARIABLE_NON_VOLATILE)) return;
    StoreSummary sum;
    uint64_t off;
    std::string reason;
    if (!OpenActiveStore(req_.flash, req_.region, sum, off, reason)) return;
    for (const VariableView& x : sum.variables)
      if (x.name == v.name && SameGuid(x.guid, v.guid)) {
        // This only turns a set bit to 0, which flash allows without an erase; the record's bytes
        // stay where they are.
        req_.flash[off + x.headOffset + 9] &= uint8_t(~NVAR_FLAG_VALID);
        (void)Keep(off + x.headOffset + 9, 1);  // a lost change shows in the next Store
      }
  }
  // A write of the image reaches the file as a driver's flash write does.
  bool Keep(uint64_t at, uint64_t n) { return !req_.sink || req_.sink->Keep(at, req_.flash.data() + at, n); }
  EFI_STATUS Store(const FakeVariable& v) {
    if (memoryOnly_ || !(v.attributes & EFI_VARIABLE_NON_VOLATILE)) return EFI_SUCCESS;
    StoreSummary sum;
    uint64_t off;
    std::string reason;
    if (!OpenActiveStore(req_.flash, req_.region, sum, off, reason)) return EFI_DEVICE_ERROR;
    Bytes rec = BuildHeadRecord({v.name, v.guid, v.attributes, v.data}, -1);
    uint64_t at = uint64_t(sum.store.FreePtr - sum.store.Begin);
    // GUID slots grow down from the end of the store, 16 bytes each, and the record must stop
    // short of them. One slot beyond those used is kept free: with 2 in use, 48 bytes are
    // reserved.
    if (at + rec.size() + 16ull * (sum.guidSlotsUsed + 1) > sum.store.Size) return EFI_OUT_OF_RESOURCES;
    std::memcpy(req_.flash.data() + off + at, rec.data(), rec.size());
    return Keep(off + at, rec.size()) ? EFI_SUCCESS : EFI_DEVICE_ERROR;
  }

  FakeDriverHost& host_;
  // Although the request is a copy, its flash must refer to the caller's bytes: Boot makes a
  // second driver from the same request and expects it to see what the first wrote.
  BootRequest req_;
  bool memoryOnly_ = false, runtime_ = false, locked_ = false;
  std::vector<FakeVariable> vars_, defaults_;
};

}  // namespace

// The boot is logged before the injected failure is tested, so failed boots have entries too. On
// success neither status nor reason is written.
std::unique_ptr<BootedDriver> FakeDriverHost::Boot(const BootRequest& request, EFI_STATUS& status, std::string& reason) {
  bootFlags.push_back(request.storeFlags);
  bootHadDefaultsFile.push_back(request.defaultsFile != nullptr);
  bootHadSink.push_back(request.sink != nullptr);
  if (EFI_ERROR(bootStatus)) {
    status = bootStatus;
    reason = "injected start-up failure";
    return nullptr;
  }
  auto d = std::make_unique<FakeDriver>(*this, request);
  // The first boot of a fresh image installs the factory defaults file as the
  // driver's reset does: "StdDefaults" and "MfgDefaults" become variables.
  if (request.defaultsFile && !(request.storeFlags & STORE_FLAG_MEMORY_ONLY)) {
    StoreSummary def = SummariseStore(request.defaultsFile->data(), request.defaultsFile->size(), 0,
                                      VARSTORE_NON_VOLATILE | VARSTORE_DEFAULTS);
    for (const VariableView& v : def.variables) {
      Bytes value = v.Value(def.store);
      // The request is laid out by hand at the offsets Set decodes. Its answer is not looked at,
      // so a name listed in refuse is left out of the image without failing the boot.
      Bytes req(48, 0);
      Bytes name = Ucs2Bytes(v.name, true);
      uint64_t cmd = 0xC000000000000002ull, ns = name.size(), ds = value.size();
      std::memcpy(req.data(), &cmd, 8);
      std::memcpy(req.data() + 8, &v.guid, 16);
      std::memcpy(req.data() + 24, &v.attributes, 4);
      std::memcpy(req.data() + 32, &ns, 8);
      std::memcpy(req.data() + 40, &ds, 8);
      req.insert(req.end(), name.begin(), name.end());
      req.insert(req.end(), value.begin(), value.end());
      // Communicate ignores a buffer off an 8-byte boundary, hence the 64-bit words: 61 bytes
      // round up to 8 words. The unrounded size is still what gets passed, as Set demands an exact
      // fit.
      std::vector<uint64_t> aligned((req.size() + 7) / 8);
      std::memcpy(aligned.data(), req.data(), req.size());
      d->Communicate(aligned.data(), req.size());
      requests[cmd]--;  // the driver's own reset is no request of the tool's
    }
    d = std::make_unique<FakeDriver>(*this, request);  // reopen: StdDefaults now in the image
  }
  return d;
}
