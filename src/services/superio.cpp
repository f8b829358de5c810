#include "services/superio.h"

#include "state/driver.h"

namespace {

// A platform without port I/O behaves like a board without a chip.
UINT8 PortRead(Driver& d, UINT16 port) {
  if (d.Platform == nullptr || d.Platform->IoRead8 == nullptr) return 0xFF;
  return d.Platform->IoRead8(d.Platform->Context, port);
}

void PortWrite(Driver& d, UINT16 port, UINT8 value) {
  if (d.Platform == nullptr || d.Platform->IoWrite8 == nullptr) return;
  d.Platform->IoWrite8(d.Platform->Context, port, value);
}

void SelectRegister(Driver& d, UINT8 device, UINT8 reg) {
  PortWrite(d, SUPERIO_INDEX_PORT, SUPERIO_LDN_REGISTER);
  PortWrite(d, SUPERIO_DATA_PORT, device);
  PortWrite(d, SUPERIO_INDEX_PORT, reg);
}

UINT8 ReadRegister(Driver& d, UINT8 device, UINT8 reg) {
  SelectRegister(d, device, reg);
  return PortRead(d, SUPERIO_DATA_PORT);
}

void WriteRegister(Driver& d, UINT8 device, UINT8 reg, UINT8 value) {
  SelectRegister(d, device, reg);
  PortWrite(d, SUPERIO_DATA_PORT, value);
}

// One select-and-read, then one select-and-write of the same register.
void SetBits(Driver& d, UINT8 device, UINT8 reg, UINT8 bits) {
  WriteRegister(d, device, reg, UINT8(ReadRegister(d, device, reg) | bits));
}
void ClearBits(Driver& d, UINT8 device, UINT8 reg, UINT8 bits) {
  WriteRegister(d, device, reg, UINT8(ReadRegister(d, device, reg) & ~bits));
}

// Is configuration mode already open?  With it open the device-select
// register reads back the device just written; with it closed the chip does
// not answer and the read gives 0xFF.
bool ProbeConfigurationOpen(Driver& d) {
  return ReadRegister(d, 0x0B, SUPERIO_LDN_REGISTER) != 0xFF;
}

void EnterConfiguration(Driver& d) {
  PortWrite(d, SUPERIO_INDEX_PORT, SUPERIO_ENTER_KEY);
  PortWrite(d, SUPERIO_INDEX_PORT, SUPERIO_ENTER_KEY);
}

}  // namespace

void SuperIoBeforeWrite(Driver& d) {
  bool wasOpen = ProbeConfigurationOpen(d);
  EnterConfiguration(d);
  SetBits(d, 0x0B, 0xE6, 0x40);
  SetBits(d, 0x0D, 0xF0, 0x80);
  SetBits(d, 0x08, 0x30, 0x01);
  ClearBits(d, 0x08, 0xF5, 0x02);
  (void)ReadRegister(d, 0x08, 0xF6);  // read and discard
  WriteRegister(d, 0x08, 0xF6, 0x00);
  ClearBits(d, 0x08, 0xF7, 0x10);
  ClearBits(d, 0x08, 0xF5, 0x08);
  (void)ReadRegister(d, 0x08, 0xF6);  // read and discard
  WriteRegister(d, 0x08, 0xF6, 0x0F);
  if (!wasOpen) PortWrite(d, SUPERIO_INDEX_PORT, SUPERIO_EXIT_KEY);
}

void SuperIoAfterWrite(Driver& d) {
  for (int i = 0; i < 5; ++i) {
    PortWrite(d, SUPERIO_DELAY_PORT, 0x55);
    PortWrite(d, SUPERIO_DELAY_PORT, 0xAA);
    PortWrite(d, SUPERIO_DELAY_PORT, 0x55);
    PortWrite(d, SUPERIO_DELAY_PORT, 0xAA);
  }
  bool wasOpen = ProbeConfigurationOpen(d);
  EnterConfiguration(d);
  ClearBits(d, 0x0B, 0xE6, 0x40);
  SetBits(d, 0x08, 0x30, 0x01);
  WriteRegister(d, 0x08, 0xF6, 0x00);  // no read
  ClearBits(d, 0x08, 0xF7, 0x10);
  ClearBits(d, 0x08, 0x30, 0x01);
  if (!wasOpen) PortWrite(d, SUPERIO_INDEX_PORT, SUPERIO_EXIT_KEY);
}
