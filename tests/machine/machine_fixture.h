// Fixtures for the tests that boot the driver on a host::Machine: a temporary
// image file, store areas laid out as a producer places them, and the
// defaults variables as nested store images.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "host/machine.h"
#include "platform/mem.h"
#include "support/area_bytes.h"
#include "support/comm_client.h"
#include "support/image_builder.h"
#include "writer/area.h"
#include "writer/replacement.h"

namespace machinetest {

constexpr UINT32 kAreaSize = 0x10000;
constexpr UINT32 kPrefix = 72 + 24;  // volume header + file header
constexpr UINT32 NV_BS_RT = 0x07;
constexpr UINT32 BS_RT = 0x06;
constexpr UINT32 NV_BS = 0x03;

// A flash image file in the test's temporary directory, removed at the end.
class TempImage {
 public:
  TempImage() {
    std::string dir = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp";
    std::string tmpl = dir + "/smmvar-machine-XXXXXX";
    int fd = ::mkstemp(tmpl.data());
    if (fd >= 0) ::close(fd);
    path_ = tmpl;
    ::unlink(path_.c_str());  // the flash creates it erased on first use
  }
  ~TempImage() { ::unlink(path_.c_str()); }
  TempImage(const TempImage&) = delete;
  TempImage& operator=(const TempImage&) = delete;
  const std::string& Path() const { return path_; }

  void Write(const Bytes& bytes) const {
    std::ofstream out(path_, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  }
  Bytes Read() const {
    std::ifstream in(path_, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

 private:
  std::string path_;
};

// The bytes of a store area: the records of `records` (an ImageBuilder whose
// header size is kPrefix) behind a volume header and a file header named
// NVRAM_FILE_GUID whose state byte is `stored`.
inline Bytes AreaBytes(ImageBuilder& records, uint8_t stored = 0xF0) {
  Bytes a = records.Copy();
  PutAreaHeader(a.data(), a.size(), stored);
  return a;
}

// A region of two areas: `main` first, then `backup` (erased when empty).
inline Bytes Region(const Bytes& main, Bytes backup = {}) {
  if (backup.empty()) backup.assign(main.size(), 0xFF);
  Bytes r = main;
  r.insert(r.end(), backup.begin(), backup.end());
  return r;
}

// A defaults store image (no header) holding the given one-byte-named variables.
struct DefaultVar {
  std::u16string name;
  EFI_GUID guid;
  uint8_t flags;
  Bytes data;
};
inline Bytes DefaultsImage(const std::vector<DefaultVar>& vars, size_t size = 0x800) {
  ImageBuilder b(size);
  for (const DefaultVar& v : vars) b.Head(v.name, v.guid, v.flags, v.data);
  return b.Copy();
}

// Options for a two-area region of kAreaSize bytes per area over `image`.
inline host::MachineOptions Options(const TempImage& image, UINT32 storeFlags = 0) {
  host::MachineOptions o;
  o.ImagePath = image.Path();
  o.AreaSize = kAreaSize;
  o.StoreFlags = storeFlags;
  return o;
}

inline Bytes Str(const char* s) { return Bytes(s, s + std::strlen(s)); }

}  // namespace machinetest
