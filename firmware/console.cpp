/*
 * Text, Hex and Status append through Put and return the line itself, so calls chain; Print then
 * ends the line and sends it to the console. Nothing resets the length, so a second message needs
 * a new object.
 */
#include "console.h"

namespace {

struct StatusName {
  EFI_STATUS Status;
  const CHAR16* Name;
};

// The statuses start-up and the file system can answer.
constexpr StatusName STATUS_NAMES[] = {
    {EFI_SUCCESS, u"EFI_SUCCESS"},
    {EFI_LOAD_ERROR, u"EFI_LOAD_ERROR"},
    {EFI_INVALID_PARAMETER, u"EFI_INVALID_PARAMETER"},
    {EFI_UNSUPPORTED, u"EFI_UNSUPPORTED"},
    {EFI_BAD_BUFFER_SIZE, u"EFI_BAD_BUFFER_SIZE"},
    {EFI_BUFFER_TOO_SMALL, u"EFI_BUFFER_TOO_SMALL"},
    {EFI_NOT_READY, u"EFI_NOT_READY"},
    {EFI_DEVICE_ERROR, u"EFI_DEVICE_ERROR"},
    {EFI_WRITE_PROTECTED, u"EFI_WRITE_PROTECTED"},
    {EFI_OUT_OF_RESOURCES, u"EFI_OUT_OF_RESOURCES"},
    {EFI_VOLUME_CORRUPTED, u"EFI_VOLUME_CORRUPTED"},
    {EFI_VOLUME_FULL, u"EFI_VOLUME_FULL"},
    {EFI_NO_MEDIA, u"EFI_NO_MEDIA"},
    {EFI_MEDIA_CHANGED, u"EFI_MEDIA_CHANGED"},
    {EFI_NOT_FOUND, u"EFI_NOT_FOUND"},
    {EFI_ACCESS_DENIED, u"EFI_ACCESS_DENIED"},
    {EFI_ALREADY_STARTED, u"EFI_ALREADY_STARTED"},
    {EFI_SECURITY_VIOLATION, u"EFI_SECURITY_VIOLATION"},
};

}  // namespace

void ConsoleLine::Put(CHAR16 c) {
  if (length_ < CAPACITY) text_[length_++] = c;
}

// A null pointer adds nothing, as an empty string does.
ConsoleLine& ConsoleLine::Text(const CHAR16* text) {
  for (; text != nullptr && *text != 0; ++text) Put(*text);
  return *this;
}

ConsoleLine& ConsoleLine::Hex(UINT64 value) {
  Text(u"0x");
  // For 0x1F00 the skip stops at shift 12, leaving four digits; for zero it stops at shift 0, so
  // one digit is still printed.
  int shift = 60;
  while (shift > 0 && ((value >> shift) & 0xF) == 0) shift -= 4;  // no leading zeros
  for (; shift >= 0; shift -= 4) Put(u"0123456789ABCDEF"[(value >> shift) & 0xF]);
  return *this;
}

ConsoleLine& ConsoleLine::Status(EFI_STATUS status) {
  for (const StatusName& s : STATUS_NAMES) {
    if (s.Status == status) return Text(s.Name);
  }
  return Hex(status);
}

void ConsoleLine::Print(const EFI_SYSTEM_TABLE& st) {
  // Put stops at CAPACITY, so even a full line leaves room for these three; length_ stays
  // unchanged, so text added later would overwrite the line end.
  text_[length_] = u'\r';
  text_[length_ + 1] = u'\n';
  text_[length_ + 2] = 0;
  if (st.ConOut != nullptr) (void)st.ConOut->OutputString(st.ConOut, text_);  // nothing to do if it fails
}
