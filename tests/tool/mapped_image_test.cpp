// A reading command works on a private mapping of the image file: another
// program that cuts the file short meanwhile (ignoring the lock) must not
// crash the tool, and the command says what happened instead of passing off
// what it read as the image; the file is not written.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "smmvar/machine/machine_host.h"
#include "tool_test_util.h"

using namespace smmvar;

namespace {

// The host machine, but the image file is cut to `keep` bytes just before
// the driver boots: after the tool has mapped and checked it.
class CuttingHost : public DriverHost {
 public:
  CuttingHost(std::string path, off_t keep) : path_(std::move(path)), keep_(keep) {}
  std::unique_ptr<BootedDriver> Boot(const BootRequest& request, EFI_STATUS& status, std::string& reason) override {
    if (keep_ >= 0) {
      EXPECT_EQ(0, ::truncate(path_.c_str(), keep_));
    }
    return host_.Boot(request, status, reason);
  }

 private:
  std::string path_;
  off_t keep_;
  MachineHost host_;
};

TEST(MappedImage, AFileCutShortWhileACommandReadsItIsReportedNotCrashedOn) {
  ScratchDir dir;
  const std::string img = dir.Path("cut.img"), layout = dir.Path("layout.json");
  const std::string text = R"({"areaSize": 262144, "variables": [
      {"name": "Alpha", "guid": "6D1C3A5E-2F4B-4C8A-9E1D-7B3A5C9F0E21", "hex": "a1a2a3"},
      {"name": "Beta", "guid": "6D1C3A5E-2F4B-4C8A-9E1D-7B3A5C9F0E21", "hex": "b1"}]})";
  WriteBytes(layout, Bytes(text.begin(), text.end()));
  MachineHost machine;
  ASSERT_EQ(0, RunSmmvar(&machine, {"create", img, "--from-json", layout}).code);
  // Uncut, the same host serves the command as the machine does.
  {
    CuttingHost whole(img, -1);
    RunResult r = RunSmmvar(&whole, {"--image", img, "get", "Alpha", "--hex"});
    EXPECT_EQ(0, r.code) << r.err;
    EXPECT_NE(std::string::npos, r.out.find("a1a2a3")) << r.out;
  }
  // Cut inside the free space of the area in use, and at its first byte:
  // the records are read as the file held them or not at all.
  for (off_t keep : {off_t(64 << 10), off_t(0)})
    for (const std::vector<std::string>& command : {std::vector<std::string>{"get", "Alpha", "--hex"}, {"list"}}) {
      ASSERT_EQ(0, RunSmmvar(&machine, {"create", img, "--force", "--from-json", layout}).code);
      CuttingHost cutting(img, keep);
      std::vector<std::string> args = {"--image", img};
      args.insert(args.end(), command.begin(), command.end());
      RunResult r = RunSmmvar(&cutting, args);
      EXPECT_EQ(2, r.code) << command[0] << " after a cut to " << keep << ": " << r.err;
      EXPECT_NE(std::string::npos, r.err.find("EFI_MEDIA_CHANGED")) << r.err;
      EXPECT_NE(std::string::npos, r.err.find("was cut short by another program")) << r.err;
      EXPECT_EQ(uint64_t(keep), ReadBytes(img).size()) << "the command wrote the file";
    }
}

}  // namespace
