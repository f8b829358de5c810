// Text forms the tool reads and prints: EFI status names, GUIDs with their
// friendly names, attribute sets, numbers, hex and UTF-16 data.
//
// Every parser answers false (with a one-line reason) instead of throwing, so
// that a bad argument becomes exit code 2 with a clear message.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/uefi.h"

namespace smmvar {

using Bytes = std::vector<uint8_t>;
// Bytes looked at in place: a Bytes, or an image file's mapped bytes.
using ByteSpan = std::span<const uint8_t>;

// ---- EFI status ---------------------------------------------------------------
// "EFI_NOT_FOUND", "EFI_WARN_STALE_DATA", or "EFI_STATUS 0x..." for unknown codes.
std::string StatusName(EFI_STATUS status);

// ---- GUIDs --------------------------------------------------------------------
inline constexpr EFI_GUID kGlobalVariableGuid = {
    0x8BE4DF61, 0x93CA, 0x11D2, {0xAA, 0x0D, 0x00, 0xE0, 0x98, 0x03, 0x2B, 0x8C}};
inline constexpr EFI_GUID kImageSecurityDatabaseGuid = {
    0xD719B2CB, 0x3D3A, 0x4596, {0xA3, 0xBC, 0xDA, 0xD0, 0x0E, 0x67, 0x65, 0x6F}};
inline constexpr EFI_GUID kDefaultsVendorGuid = {
    0x4599D26F, 0x1A11, 0x49B8, {0xB9, 0x1F, 0x85, 0x87, 0x45, 0xCF, 0xF8, 0x24}};
inline constexpr EFI_GUID kDriverGuid = {
    0x45AC8863, 0xE3FA, 0x4A38, {0xA2, 0x3C, 0x00, 0xBC, 0xD1, 0x0C, 0xBD, 0x50}};
inline constexpr EFI_GUID kDeploymentModeGuid = {
    0x97E8965F, 0xC761, 0x4F48, {0xB6, 0xE4, 0x9F, 0xFA, 0x9C, 0xB2, 0xA2, 0xD6}};
inline constexpr EFI_GUID kVendorKeysNvGuid = {
    0x550E42E1, 0xB6FA, 0x4E99, {0xBB, 0xD9, 0x1A, 0x90, 0x1F, 0x00, 0x1D, 0x7A}};
inline constexpr EFI_GUID kSecureBootSetupGuid = {
    0x7B59104A, 0xC00D, 0x4158, {0x87, 0xFF, 0xF0, 0x4D, 0x63, 0x96, 0xA9, 0x15}};
inline constexpr EFI_GUID kSecureBootEnableGuid = {
    0xF0A30BC7, 0xAF08, 0x4556, {0x99, 0xC4, 0x00, 0x10, 0x09, 0xC9, 0x3A, 0x44}};
inline constexpr EFI_GUID kHardwareErrorGuid = {
    0x414E6BDD, 0xE47B, 0x47CC, {0xB2, 0x44, 0xBB, 0x61, 0x02, 0x0C, 0xF5, 0x16}};
// The raw firmware file that spans a store area's record part.
inline constexpr EFI_GUID kNvramFileGuid = {
    0xCEF5B9A3, 0x476D, 0x497F, {0x9F, 0xDC, 0xE9, 0x81, 0x43, 0xE0, 0x42, 0x2C}};
// The factory defaults file read by a defaults reset.
inline constexpr EFI_GUID kDefaultsFileGuid = {
    0x9221315B, 0x30BB, 0x46B5, {0x81, 0x3E, 0x1B, 0x1B, 0xF4, 0x71, 0x2B, 0xD3}};
// Signature types of EFI_SIGNATURE_LIST.
inline constexpr EFI_GUID kCertX509Guid = {
    0xA5C059A1, 0x94E4, 0x4AA7, {0x87, 0xB5, 0xAB, 0x15, 0x5C, 0x2B, 0xF0, 0x72}};
inline constexpr EFI_GUID kCertSha256Guid = {
    0xC1C41626, 0x504C, 0x4092, {0xAC, 0xA9, 0x41, 0xF9, 0x36, 0x93, 0x43, 0x28}};
inline constexpr EFI_GUID kCertRsa2048Guid = {
    0x3C5766E8, 0x269C, 0x4E34, {0xAA, 0x14, 0xED, 0x77, 0x6E, 0x85, 0xB3, 0xB6}};
inline constexpr EFI_GUID kCertPkcs7Guid = {
    0x4AAFD29D, 0x68DF, 0x49EE, {0x8A, 0xA9, 0x34, 0x7D, 0x37, 0x56, 0x65, 0xA7}};

bool SameGuid(const EFI_GUID& a, const EFI_GUID& b);
// A variable as a key of a map or set: its name and its GUID's 16 bytes.
using VariableKey = std::pair<std::u16string, std::string>;
VariableKey KeyOf(std::u16string_view name, const EFI_GUID& guid);
// Registry form, upper case: 8BE4DF61-93CA-11D2-AA0D-00E098032B8C.
std::string GuidText(const EFI_GUID& guid);
// Lower-case registry form, as efivarfs names files.
std::string GuidTextLower(const EFI_GUID& guid);
// The friendly name ("global", "db", "defaults" ...) or the registry form.
std::string GuidDisplay(const EFI_GUID& guid);
// The friendly name alone, empty when the GUID has none.
std::string GuidFriendlyName(const EFI_GUID& guid);
// Accepts the registry form in either case, with or without its dashes,
// optionally in braces, a friendly name, or one of efivar's GUID names.
bool ParseGuid(std::string_view text, EFI_GUID& out, std::string& reason);
// Name of a signature type (x509, sha256 ...) or the registry form.
std::string SignatureTypeName(const EFI_GUID& guid);

struct FriendlyGuid {
  const char* name;
  EFI_GUID guid;
  const char* meaning;
};
const std::vector<FriendlyGuid>& FriendlyGuids();
// efivar's names of GUIDs (efivar -L), accepted on input beside the tool's own.
struct EfivarGuidName {
  const char* name;
  const char* guid;  // registry form
};
const std::vector<EfivarGuidName>& EfivarGuidNames();

// ---- attributes ---------------------------------------------------------------
// "NV,BS,RT" for 0x07; unknown bits appear as hex ("NV,BS,0x100").  0 is "-".
std::string AttributesText(uint32_t attributes);
// Accepts a comma (or '|' or '+') separated list of NV,BS,RT,HR,AW,AT,AP, in
// any case, or a number (decimal or 0x hex).
bool ParseAttributes(std::string_view text, uint32_t& out, std::string& reason);

// ---- numbers ------------------------------------------------------------------
// Decimal, 0x hex, with an optional K/M suffix (KiB, MiB).
bool ParseSize(std::string_view text, uint64_t& out, std::string& reason);
std::string Hex(uint64_t value, int digits = 0);  // "0x1F", zero-padded to digits when given

// ---- data ---------------------------------------------------------------------
// Hex digits, optionally separated by spaces, colons or commas, with an optional
// leading 0x; an odd digit count is refused.
bool ParseHexBytes(std::string_view text, Bytes& out, std::string& reason);
std::string HexString(const uint8_t* data, size_t size);  // "0a1b2c"
std::string HexString(const Bytes& data);
// dmpstore-style dump: offset, 16 bytes in hex, the printable characters.
std::string HexDump(const Bytes& data, const std::string& indent = "  ");

// A value as ASCII text: printable characters, tabs and line ends, with one
// terminating NUL left out; false (with the offset of the first other byte)
// for anything else.
bool AsciiText(const Bytes& data, std::string& out, std::string& reason);

// UTF-8 <-> UCS-2.  Characters above U+FFFF are refused (UEFI names are UCS-2).
// Overlong forms and surrogates are not UTF-8 and are refused too.
bool Utf8ToUcs2(std::string_view text, std::u16string& out, std::string& reason);
// A variable name: as Utf8ToUcs2, and without U+0000, which would end the
// name where the driver compares it.
bool Utf8ToName(std::string_view text, std::u16string& out, std::string& reason);
std::string Ucs2ToUtf8(std::u16string_view text);
// A name as printed: UTF-8.
inline std::string NameText(std::u16string_view name) { return Ucs2ToUtf8(name); }
// Little-endian UCS-2 bytes, with a terminating 0x0000 unit when terminate is set.
Bytes Ucs2Bytes(std::u16string_view text, bool terminate);
// Reads little-endian UCS-2 from bytes up to the first 0 unit (or the end).
std::u16string Ucs2FromBytes(const uint8_t* data, size_t size, size_t* consumed = nullptr);

std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);
std::vector<std::string> Split(std::string_view s, char sep);

}  // namespace smmvar
