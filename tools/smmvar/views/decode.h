// Decoders for the values of well-known variables (EFI_LOAD_OPTION and its
// device path list, BootOrder, language codes, the one-byte Secure Boot
// flags, EFI_SIGNATURE_LIST), their encoders where the tool writes them, and
// the efivarfs file layout.  All decoders take untrusted bytes: a short or
// malformed value is reported, never read past.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/uefi.h"
#include "smmvar/views/device_path.h"
#include "smmvar/base/json.h"
#include "smmvar/base/text.h"

namespace smmvar {

// ---- EFI_LOAD_OPTION --------------------------------------------------------------
inline constexpr uint32_t LOAD_OPTION_ACTIVE = 0x00000001;
inline constexpr uint32_t LOAD_OPTION_FORCE_RECONNECT = 0x00000002;
inline constexpr uint32_t LOAD_OPTION_HIDDEN = 0x00000008;
inline constexpr uint32_t LOAD_OPTION_CATEGORY_APP = 0x00000100;

struct LoadOption {
  uint32_t attributes = LOAD_OPTION_ACTIVE;
  std::u16string description;
  Bytes filePathList;  // device paths, each ended by an end node
  Bytes optionalData;
};
bool ParseLoadOption(const Bytes& data, LoadOption& out, std::string& reason);
Bytes EncodeLoadOption(const LoadOption& option);
// "ACTIVE,HIDDEN,CATEGORY_APP" style.
std::string LoadOptionAttributesText(uint32_t attributes);

// ---- BootOrder and Boot#### --------------------------------------------------------
bool ParseU16List(const Bytes& data, std::vector<uint16_t>& out);
Bytes EncodeU16List(const std::vector<uint16_t>& values);
std::string U16ListText(const std::vector<uint16_t>& values);  // "0001,0002"
// "0001" or "1" or "Boot0001" -> 1; false when it is not 1 to 4 hex digits.
bool ParseBootNumber(std::string_view text, uint16_t& out, std::string& reason);
std::u16string BootVariableName(uint16_t number);  // u"Boot0001"
// Boot#### names: true for "Boot" and four upper-case hex digits.
bool IsBootOptionName(std::u16string_view name, uint16_t* number = nullptr);

// ---- EFI_SIGNATURE_LIST -------------------------------------------------------------
struct SignatureEntry {
  EFI_GUID type{};
  EFI_GUID owner{};
  Bytes data;
};
bool ParseSignatureLists(const Bytes& data, std::vector<SignatureEntry>& out, std::string& reason);
// One list of one entry.
Bytes EncodeSignatureList(const EFI_GUID& type, const EFI_GUID& owner, const Bytes& data);

// ---- well-known variables -------------------------------------------------------------
// The decoded view of a well-known variable: the lines list --verbose prints
// (one per item), and the same as the fields of a JSON object ("decoded" of
// get --json); no lines and an empty object when the tool does not know the
// variable.  A value the variable cannot hold gives an "error" field.
struct DecodedView {
  std::vector<std::string> lines;
  JsonValue fields;
};
DecodedView DecodeKnownVariable(std::u16string_view name, const EFI_GUID& guid, const Bytes& data);

// ---- efivarfs -------------------------------------------------------------------------
// "Name-8be4df61-93ca-11d2-aa0d-00e098032b8c"
std::string EfivarfsFileName(std::u16string_view name, const EFI_GUID& guid);
bool ParseEfivarfsFileName(std::string_view file, std::u16string& name, EFI_GUID& guid, std::string& reason);
// The file name export gives a variable in its directory, which import reads
// back: Name-GUID as above, with every character of the name that could
// take the file elsewhere or hide it ('/', a leading '.', NUL and other
// control characters, and '%' itself), and every one that has no UTF-8 form
// (surrogates, U+FFFE, U+FFFF), written %XX (up to U+00FF) or %uXXXX.
std::string ExportFileName(std::u16string_view name, const EFI_GUID& guid);
bool ParseExportFileName(std::string_view file, std::u16string& name, EFI_GUID& guid, std::string& reason);
// 4-byte little-endian attributes, then the data.
Bytes EfivarfsEncode(uint32_t attributes, const Bytes& data);
bool EfivarfsDecode(const Bytes& file, uint32_t& attributes, Bytes& data, std::string& reason);

}  // namespace smmvar
