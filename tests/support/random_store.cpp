/*
 * Fills an ImageBuilder with a random mix of updates, deletions and new heads drawn from the
 * caller's generator. The list of live heads links the rounds: new heads join it, updates pick
 * from it and deletions remove from it, and while it is empty each round writes a new head.
 */
#include "support/random_store.h"

#include <map>
#include <string>
#include <vector>

#include "store/format.h"

namespace {

const char16_t* const kNames[] = {u"Boot0001", u"Boot0002", u"BootOrder", u"Setup", u"Lang", u"Caf\u00e9",
                                  u"\u0141odz",  u"Timeout",  u"A",         u"Zz",    u"db",   u"KEK"};

Bytes RandomBytes(std::mt19937& rng, size_t max) {
  Bytes b(rng() % (max + 1));
  // Forces about one byte in seven to 0xFF, the value of erased space, so data often resembles it.
  for (auto& x : b) x = uint8_t(rng() % 7 == 0 ? 0xFF : rng());
  return b;
}

}  // namespace

void FillRandomStore(ImageBuilder& b, std::mt19937& rng, int records) {
  const EFI_GUID guids[] = {kGuid0, kGuid1, kGuid2, NumberedGuid(7)};
  std::vector<Rec> heads;  // live heads written, by value (the builder's references stay valid)
  for (int n = 0; n < records; ++n) {
    // The largest record here stays below 200 bytes: header 10, GUID 16, name 20, data 40 and
    // trailer 43 make 129. The two extra GuidTable entries leave room for a GUID this round may
    // add.
    if (b.Cursor() + 200 + 16 * (b.GuidCount() + 2) > b.Size()) break;
    const uint32_t pick = rng() % 100;
    if (pick < 20 && !heads.empty()) {  // a new value for a live head
      const Rec& head = heads[rng() % heads.size()];
      b.Update(head, RandomBytes(rng, 40));
      continue;
    }
    if (pick < 30 && !heads.empty()) {  // a deletion
      size_t i = rng() % heads.size();
      b.Delete(heads[i]);
      heads.erase(heads.begin() + long(i));
      continue;
    }
    RecordOptions o;
    std::u16string name = kNames[rng() % (sizeof kNames / sizeof kNames[0])];
    const uint32_t shape = rng() % 100;
    // One draw is split into separate ranges, so a record gets at most one of these variations.
    if (shape < 10) o.nameForm = NameForm::Ucs2;  // a foreign writer's form of a one-byte name
    if (shape >= 10 && shape < 20) o.guidForm = GuidForm::Inline;
    if (shape >= 20 && shape < 22) name.clear();
    if (shape >= 22 && shape < 24) o.terminate = false;
    if (shape >= 24 && shape < 27) o.signature = false;
    uint8_t flags = rng() % 2 ? NVAR_FLAG_RUNTIME : 0;
    if (shape >= 30 && shape < 40) {
      std::array<uint8_t, 32> digest{};
      digest.fill(uint8_t(rng()));
      o.trailer = Trailer::AuthHead(rng() % 2 ? 0x10 : 0x20, rng() % 1000, digest);
      flags |= NVAR_FLAG_AUTH_WRITE;
    }
    if (shape >= 40 && shape < 44) {
      Trailer t;
      t.checksum = true;
      o.trailer = t;
    }
    const Rec& r = b.Head(name, guids[rng() % 4], flags, RandomBytes(rng, 40), o);
    // Heads without signature, terminator or name are left out, so later rounds neither update nor
    // delete them.
    if (o.signature && o.terminate && !name.empty()) heads.push_back(r);
  }
}
