// Fuzz target: the checks on a key-database payload (EFI_SIGNATURE_LIST
// sequences, with the first certificate of each X.509 list parsed) and the
// walk over stored lists, over arbitrary bytes.
//
// The input is the payload, copied to a heap block of exactly its size so that
// AddressSanitizer reports any read outside it.  ValidateSignatureLists runs
// with the driver's certificate pool; then ReadSignatureList walks the same
// bytes as a stored database, and the target aborts when a view it answers
// reaches outside the bytes it was given (a list, or an entry it counts).
//   build-fuzz/fuzz/signature_list_fuzz -max_len=8192 fuzz/corpus/signature_list
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "secureboot/signature_list.h"
#include "secureboot/x509.h"
#include "support/test_driver.h"

namespace {

[[noreturn]] void Broken(const char* what) {
  std::fprintf(stderr, "signature_list_fuzz: %s\n", what);
  std::abort();
}

// One driver for the whole run: its pool is reset by every parse.
TestDriver& Rig() {
  static TestDriver* td = [] {
    auto* t = new TestDriver();
    if (CertPoolCreate(t->d) != EFI_SUCCESS) Broken("no certificate pool");
    return t;
  }();
  return *td;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TestDriver& td = Rig();
  std::unique_ptr<uint8_t[]> payload(new uint8_t[size == 0 ? 1 : size]);
  if (size != 0) std::memcpy(payload.get(), data, size);
  (void)ValidateSignatureLists(td.d, payload.get(), size);

  const uint8_t* p = payload.get();
  uint64_t remaining = size;
  for (int lists = 0; remaining > 0; ++lists) {
    if (lists > 100000) Broken("the walk over stored lists does not end");
    SignatureListView view{};
    if (!ReadSignatureList(p, remaining, &view)) break;
    if (view.List != p || view.ListSize < SIGNATURE_LIST_HEADER_SIZE || view.ListSize > remaining)
      Broken("a list view outside the remainder");
    if (view.EntryCount != 0) {
      const uint8_t* last = view.Entry(view.EntryCount - 1);
      uint64_t end = uint64_t(last - p) + view.SignatureSize;
      if (end > view.ListSize) Broken("an entry counted past the end of its list");
      if (view.SignatureSize < SIGNATURE_OWNER_SIZE) Broken("an entry too small for its owner");
    }
    p += view.ListSize;
    remaining -= view.ListSize;
  }
  return 0;
}
