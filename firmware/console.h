// Lines for the firmware console: what the driver tells the person at the shell.
//
// A line is built in a fixed buffer (text, hexadecimal numbers, status names)
// and printed with its end-of-line; what does not fit is cut off.
#pragma once

#include "uefi_boot.h"

class ConsoleLine {
 public:
  ConsoleLine& Text(const CHAR16* text);
  ConsoleLine& Hex(UINT64 value);  // 0x-prefixed, upper-case digits
  ConsoleLine& Status(EFI_STATUS status);  // EFI_NOT_FOUND ..., else its value in hexadecimal
  void Print(const EFI_SYSTEM_TABLE& st);

 private:
  void Put(CHAR16 c);

  static constexpr UINTN CAPACITY = 200;
  CHAR16 text_[CAPACITY + 3] = {};  // room for "\r\n" and the terminator
  UINTN length_ = 0;
};
