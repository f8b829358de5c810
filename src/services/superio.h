// The board's Super I/O sequences that bracket every SetVariable write.
//
// The Super I/O chip is reached through its index port 0x2E and data port
// 0x2F.  Register 0x07 selects the logical device; every register access
// selects the device again, addresses the register, then transfers:
//   0x07 -> 0x2E, device -> 0x2F, register -> 0x2E, then read or write 0x2F.
// Configuration mode is entered with 0x87 0x87 and left with 0xAA on 0x2E.
// Each sequence first probes whether configuration mode is already open (the
// device-select register then reads back the device just selected instead of
// 0xFF) and leaves it as it found it.  Neither sequence keeps state or can
// fail: with no chip answering, reads give 0xFF and the closing 0xAA is written.
#pragma once

#include "platform/uefi.h"

struct Driver;

inline constexpr UINT16 SUPERIO_INDEX_PORT = 0x2E;
inline constexpr UINT16 SUPERIO_DATA_PORT = 0x2F;
inline constexpr UINT16 SUPERIO_DELAY_PORT = 0xED;
inline constexpr UINT8 SUPERIO_LDN_REGISTER = 0x07;
inline constexpr UINT8 SUPERIO_ENTER_KEY = 0x87;
inline constexpr UINT8 SUPERIO_EXIT_KEY = 0xAA;

// Runs before the pre-set hooks of a SetVariable request.
void SuperIoBeforeWrite(Driver& d);
// Runs after the post-set hooks, whatever the write produced.
void SuperIoAfterWrite(Driver& d);
