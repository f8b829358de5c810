// The Super I/O sequences around a write, compared access by access with what
// the board expects, against the host Super I/O chip model.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "state/driver.h"
#include "host/platform.h"
#include "host/superio.h"
#include "services/superio.h"

namespace {

using host::PortAccess;
using host::SuperIo;

// A board: the host firmware's port bus, with or without a Super I/O chip on
// 0x2E/0x2F.  The bus records every access on every port in order.
struct Board {
  host::Firmware fw;
  std::shared_ptr<SuperIo> chip;
  Driver d;

  explicit Board(std::shared_ptr<SuperIo> c) : chip(std::move(c)) {
    if (chip) fw.Ports().Attach({0x2E, 0x2F}, chip);
    d.Platform = fw.Ops();
  }
  std::vector<PortAccess> Log() { return fw.Ports().Log(); }
};

// Builds an expected access list in the board's own terms.
struct Expect {
  std::vector<PortAccess> v;
  Expect& W(UINT16 port, UINT8 value) {
    v.push_back({true, port, value});
    return *this;
  }
  Expect& Select(UINT8 device, UINT8 reg) { return W(0x2E, 0x07).W(0x2F, device).W(0x2E, reg); }
  Expect& Read(UINT8 device, UINT8 reg, UINT8 value) {
    Select(device, reg);
    v.push_back({false, 0x2F, value});
    return *this;
  }
  Expect& Write(UINT8 device, UINT8 reg, UINT8 value) { return Select(device, reg).W(0x2F, value); }
  Expect& Probe(bool open) { return Read(0x0B, 0x07, open ? 0x0B : 0xFF); }
  Expect& Enter() { return W(0x2E, 0x87).W(0x2E, 0x87); }
  Expect& Delay() {
    for (int i = 0; i < 5; ++i) W(0xED, 0x55).W(0xED, 0xAA).W(0xED, 0x55).W(0xED, 0xAA);
    return *this;
  }
};

void Preset(SuperIo& chip) {
  chip.SetRegister(0x0B, 0xE6, 0x12);
  chip.SetRegister(0x0D, 0xF0, 0x01);
  chip.SetRegister(0x08, 0x30, 0x00);
  chip.SetRegister(0x08, 0xF5, 0xFF);
  chip.SetRegister(0x08, 0xF6, 0x33);
  chip.SetRegister(0x08, 0xF7, 0xFF);
}

std::vector<PortAccess> ExpectedBefore(bool open) {
  Expect e;
  e.Probe(open).Enter();
  e.Read(0x0B, 0xE6, 0x12).Write(0x0B, 0xE6, 0x52);
  e.Read(0x0D, 0xF0, 0x01).Write(0x0D, 0xF0, 0x81);
  e.Read(0x08, 0x30, 0x00).Write(0x08, 0x30, 0x01);
  e.Read(0x08, 0xF5, 0xFF).Write(0x08, 0xF5, 0xFD);
  e.Read(0x08, 0xF6, 0x33).Write(0x08, 0xF6, 0x00);
  e.Read(0x08, 0xF7, 0xFF).Write(0x08, 0xF7, 0xEF);
  e.Read(0x08, 0xF5, 0xFD).Write(0x08, 0xF5, 0xF5);
  e.Read(0x08, 0xF6, 0x00).Write(0x08, 0xF6, 0x0F);
  if (!open) e.W(0x2E, 0xAA);
  return e.v;
}

class SuperIoSequences : public testing::TestWithParam<bool> {};

TEST_P(SuperIoSequences, BeforeWrite) {
  const bool open = GetParam();
  auto chip = std::make_shared<SuperIo>(open);
  Preset(*chip);
  Board board(chip);
  SuperIoBeforeWrite(board.d);
  EXPECT_EQ(board.Log(), ExpectedBefore(open));
  EXPECT_EQ(chip->Log(), board.Log());  // the chip saw every access: no other port used
  EXPECT_EQ(chip->ConfigurationOpen(), open);  // left as found
  EXPECT_EQ(chip->Register(0x0B, 0xE6), 0x52);
  EXPECT_EQ(chip->Register(0x0D, 0xF0), 0x81);
  EXPECT_EQ(chip->Register(0x08, 0x30), 0x01);
  EXPECT_EQ(chip->Register(0x08, 0xF5), 0xF5);
  EXPECT_EQ(chip->Register(0x08, 0xF6), 0x0F);
  EXPECT_EQ(chip->Register(0x08, 0xF7), 0xEF);
}

TEST_P(SuperIoSequences, AfterWrite) {
  const bool open = GetParam();
  auto chip = std::make_shared<SuperIo>(open);
  chip->SetRegister(0x0B, 0xE6, 0x52);
  chip->SetRegister(0x08, 0x30, 0x00);
  chip->SetRegister(0x08, 0xF6, 0x0F);
  chip->SetRegister(0x08, 0xF7, 0xFF);
  Board board(chip);
  SuperIoAfterWrite(board.d);

  Expect e;
  e.Delay().Probe(open).Enter();
  e.Read(0x0B, 0xE6, 0x52).Write(0x0B, 0xE6, 0x12);
  e.Read(0x08, 0x30, 0x00).Write(0x08, 0x30, 0x01);
  e.Write(0x08, 0xF6, 0x00);
  e.Read(0x08, 0xF7, 0xFF).Write(0x08, 0xF7, 0xEF);
  e.Read(0x08, 0x30, 0x01).Write(0x08, 0x30, 0x00);
  if (!open) e.W(0x2E, 0xAA);
  EXPECT_EQ(board.Log(), e.v);
  EXPECT_EQ(chip->ConfigurationOpen(), open);
  EXPECT_EQ(chip->Register(0x0B, 0xE6), 0x12);
  EXPECT_EQ(chip->Register(0x08, 0x30), 0x00);
  EXPECT_EQ(chip->Register(0x08, 0xF6), 0x00);
  EXPECT_EQ(chip->Register(0x08, 0xF7), 0xEF);
}

INSTANTIATE_TEST_SUITE_P(ConfigurationMode, SuperIoSequences, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& i) {
                           return i.param ? "AlreadyOpen" : "Closed";
                         });

// No chip answers: every read gives 0xFF, the writes still go out and the
// closing 0xAA is written.
TEST(SuperIoSequences, NoChipAnswering) {
  Board board(nullptr);
  SuperIoBeforeWrite(board.d);
  ASSERT_FALSE(board.Log().empty());
  for (const PortAccess& a : board.Log()) {
    if (!a.IsWrite) {
      EXPECT_EQ(a.Value, 0xFF);
    }
  }
  EXPECT_EQ(board.Log().back(), (PortAccess{true, 0x2E, 0xAA}));
  EXPECT_EQ(board.Log().size(), ExpectedBefore(false).size());
  board.fw.Ports().ClearLog();
  SuperIoAfterWrite(board.d);
  EXPECT_EQ(board.Log().back(), (PortAccess{true, 0x2E, 0xAA}));
}

// The chip model itself: the key sequence, the index and the device select.
TEST(SuperIoModel, ConfigurationModeAndDeviceRegisters) {
  SuperIo chip;
  chip.Write(0x2E, 0x07);
  chip.Write(0x2F, 0x05);
  EXPECT_EQ(chip.Read(0x2F), 0xFF);  // closed: no answer, no effect
  EXPECT_EQ(chip.SelectedDevice(), 0x00);
  chip.Write(0x2E, 0x87);
  chip.Write(0x2E, 0x55);  // broken key sequence
  chip.Write(0x2E, 0x87);
  EXPECT_FALSE(chip.ConfigurationOpen());
  chip.Write(0x2E, 0x87);
  EXPECT_TRUE(chip.ConfigurationOpen());
  chip.Write(0x2E, 0x07);
  chip.Write(0x2F, 0x05);
  chip.Write(0x2E, 0xF0);
  chip.Write(0x2F, 0x5A);
  chip.Write(0x2E, 0x07);
  chip.Write(0x2F, 0x06);
  chip.Write(0x2E, 0xF0);
  EXPECT_EQ(chip.Read(0x2F), 0x00);  // device 6 has its own register F0
  chip.Write(0x2E, 0x20);
  chip.Write(0x2F, 0x77);  // a global register, shared by every device
  EXPECT_EQ(chip.Register(0x05, 0xF0), 0x5A);
  EXPECT_EQ(chip.Register(0x05, 0x20), 0x77);
  EXPECT_EQ(chip.Register(0x06, 0x20), 0x77);
  chip.Write(0x2E, 0xAA);
  EXPECT_FALSE(chip.ConfigurationOpen());
  EXPECT_EQ(chip.Read(0x2F), 0xFF);
  EXPECT_EQ(chip.Log().size(), 19u);
}

}  // namespace
