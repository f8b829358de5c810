// The port bus: logging of every access and pluggable device models.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <vector>

#include "host/platform.h"

namespace {

using host::PortAccess;

// An index/data pair like a CMOS: writes to the index port select a register.
class IndexData : public host::PortDevice {
 public:
  explicit IndexData(UINT16 index) : index_(index) {}
  UINT8 Read(UINT16 port) override { return port == index_ ? selected_ : regs_[selected_]; }
  void Write(UINT16 port, UINT8 value) override {
    if (port == index_) selected_ = value;
    else regs_[selected_] = value;
  }
  std::map<UINT8, UINT8> regs_;

 private:
  UINT16 index_;
  UINT8 selected_ = 0;
};

TEST(PortBus, LogsEveryAccessAndRoutesClaimedPorts) {
  host::Firmware fw;
  const PlatformOps* ops = fw.Ops();
  auto cmos = std::make_shared<IndexData>(0x70);
  cmos->regs_[0x78] = 0x5A;
  fw.Ports().Attach({0x70, 0x71}, cmos);

  ops->IoWrite8(ops->Context, 0x70, 0x78);
  EXPECT_EQ(ops->IoRead8(ops->Context, 0x71), 0x5A);
  ops->IoWrite8(ops->Context, 0xED, 0x00);            // nobody: ignored, logged
  EXPECT_EQ(ops->IoRead8(ops->Context, 0x2F), 0xFF);  // nobody: floating bus
  ops->IoWrite8(ops->Context, 0x71, 0x33);
  EXPECT_EQ(cmos->regs_[0x78], 0x33);

  const std::vector<PortAccess> all = {
      {true, 0x70, 0x78}, {false, 0x71, 0x5A}, {true, 0xED, 0x00}, {false, 0x2F, 0xFF}, {true, 0x71, 0x33}};
  EXPECT_EQ(fw.Ports().Log(), all);
  const std::vector<PortAccess> cmosOnly = {{true, 0x70, 0x78}, {false, 0x71, 0x5A}, {true, 0x71, 0x33}};
  EXPECT_EQ(fw.Ports().LogFor({0x70, 0x71}), cmosOnly);

  // Another model on a port replaces the first there only.
  auto other = std::make_shared<IndexData>(0x2E);
  fw.Ports().Attach({0x2E, 0x2F, 0x71}, other);
  other->regs_[0] = 0x11;
  EXPECT_EQ(ops->IoRead8(ops->Context, 0x71), 0x11);
  fw.Ports().Detach(0x71);
  EXPECT_EQ(ops->IoRead8(ops->Context, 0x71), 0xFF);
  fw.Ports().ClearLog();
  EXPECT_TRUE(fw.Ports().Log().empty());
}

// A machine left running does not grow with its port accesses: the log keeps
// the most recent kKept in order, also after it wrapped around and after a
// clear, and the counter counts them all.
TEST(PortBus, LogKeepsTheMostRecentAccessesWithinItsBound) {
  host::Firmware fw;
  const PlatformOps* ops = fw.Ops();
  const uint64_t total = 5 * host::PortLog::kKept + 7;
  for (uint64_t i = 0; i < total; ++i) ops->IoWrite8(ops->Context, 0x80, UINT8(i));
  const std::vector<PortAccess> log = fw.Ports().Log();
  ASSERT_EQ(log.size(), host::PortLog::kKept);
  EXPECT_EQ(fw.Ports().Accesses(), total);
  for (size_t i = 0; i < log.size(); ++i)
    ASSERT_EQ(log[i], (PortAccess{true, 0x80, UINT8(total - log.size() + i)})) << i;

  // Cleared with the ring wrapped: only what came after, then again at most kKept.
  fw.Ports().ClearLog();
  EXPECT_TRUE(fw.Ports().Log().empty());
  ops->IoWrite8(ops->Context, 0x81, 1);
  EXPECT_EQ(ops->IoRead8(ops->Context, 0x82), 0xFF);
  EXPECT_EQ(fw.Ports().Log(), (std::vector<PortAccess>{{true, 0x81, 1}, {false, 0x82, 0xFF}}));
  for (uint64_t i = 0; i < host::PortLog::kKept; ++i) ops->IoWrite8(ops->Context, 0x83, UINT8(i));
  const std::vector<PortAccess> again = fw.Ports().Log();
  ASSERT_EQ(again.size(), host::PortLog::kKept);
  EXPECT_EQ(again.front(), (PortAccess{true, 0x83, 0}));
  EXPECT_EQ(again.back(), (PortAccess{true, 0x83, UINT8(host::PortLog::kKept - 1)}));
  EXPECT_EQ(fw.Ports().Accesses(), total + 2 + host::PortLog::kKept);
}

}  // namespace
