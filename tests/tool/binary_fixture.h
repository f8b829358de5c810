// The smmvar binary over the real driver, run as a user runs it, in a scratch
// directory: the fixture of the tests of the tool's commands end to end.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "smmvar/base/json.h"
#include "tool_test_util.h"

namespace bintest {

using smmvar::Bytes;
using smmvar::JsonValue;

inline constexpr const char* kVendor = "6D1C3A5E-2F4B-4C8A-9E1D-7B3A5C9F0E21";
inline constexpr EFI_GUID kOwner = {0x0BADC0DE, 0x1234, 0x4321, {0x80, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77}};

class SmmvarBinary : public ::testing::Test {
 protected:
  std::string P(const std::string& name) const { return dir.Path(name); }
  RunResult Run(const std::string& args) { return RunBinaryIn(dir.Dir(), args); }
  RunResult On(const std::string& image, const std::string& args) { return Run("--image " + image + " " + args); }
  // Runs and parses the JSON the command printed (no --image when image is empty).
  JsonValue Json(const std::string& image, const std::string& args) {
    RunResult r = image.empty() ? Run(args + " --json") : On(image, args + " --json");
    EXPECT_EQ(0, r.code) << args << ": " << r.err;
    JsonValue v;
    std::string reason;
    EXPECT_TRUE(smmvar::ParseJson(r.out, v, reason)) << reason << "\n" << r.out;
    return v;
  }
  // An image from a layout given as JSON text.
  void CreateFrom(const std::string& image, const std::string& layout, const std::string& extra = "") {
    WriteBytes(P("layout.json"), Bytes(layout.begin(), layout.end()));
    RunResult r = Run("create " + image + " --from-json " + P("layout.json") + " " + extra);
    ASSERT_EQ(0, r.code) << r.err;
  }
  // The built-in sample, made as ./nvram.img is made on first use.
  std::string Sample(const std::string& name = "sample.img") {
    RunResult r = Run("list");
    EXPECT_EQ(0, r.code) << r.err;
    std::filesystem::copy_file(P("nvram.img"), P(name), std::filesystem::copy_options::overwrite_existing);
    return P(name);
  }
  static bool Has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }
  // Every non-volatile variable of an image, as export writes it: name-GUID -> attributes and value.
  std::map<std::string, Bytes> Exported(const std::string& image) {
    const std::string out = P("export-" + std::to_string(exports_++));
    RunResult r = On(image, "export " + out);
    EXPECT_EQ(0, r.code) << r.err;
    std::map<std::string, Bytes> vars;
    if (r.code == 0)
      for (auto& e : std::filesystem::directory_iterator(out)) vars[e.path().filename()] = ReadBytes(e.path());
    return vars;
  }

  ScratchDir dir;
  int exports_ = 0;
};

inline uint64_t Num(const JsonValue& v, std::initializer_list<const char*> path) {
  const JsonValue* p = &v;
  for (const char* k : path) {
    p = p ? p->Find(k) : nullptr;
  }
  return p && p->IsNumber() ? uint64_t(p->number) : ~0ull;
}

inline const JsonValue* Find(const JsonValue& array, const char* key, const std::string& value) {
  for (const JsonValue& e : array.items)
    if (const JsonValue* f = e.Find(key); f && f->text == value) return &e;
  return nullptr;
}

// Offsets of the "NVAR" signatures in [from, to) of an image.
inline std::vector<size_t> RecordOffsets(const Bytes& img, size_t from, size_t to) {
  std::vector<size_t> out;
  for (size_t i = from; i + 4 <= to; ++i)
    if (std::memcmp(&img[i], "NVAR", 4) == 0) out.push_back(i);
  return out;
}

}  // namespace bintest
