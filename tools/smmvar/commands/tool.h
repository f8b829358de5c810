// The smmvar command layer: `smmvar [--image FILE] COMMAND [ARGS]`.
//
// RunTool parses the arguments, runs one command and answers its exit code:
//   0  success
//   1  the request was refused by the driver (its EFI status is printed)
//   2  bad usage or unreadable input (a bad argument, a missing or damaged
//      file, an image that is not a store, a read-only image to be changed,
//      an image another command holds or a mount serves)
// Errors go to the error stream as "smmvar: EFI_STATUS_NAME: reason" ("smmvar:
// usage: reason" for a command line the tool does not take), or with --json
// as one JSON object on one line (status, statusValue, reason).
#pragma once

#include <functional>
#include <istream>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "smmvar/base/json.h"
#include "smmvar/machine/session.h"
#include "smmvar/image/store_builder.h"

namespace smmvar {

struct ToolEnv {
  std::ostream* out = nullptr;
  std::ostream* err = nullptr;
  // Requests of `session` without a script; null: none.
  std::istream* in = nullptr;
  bool stdinTerminal = false;
  // Boots the driver; null when this build has no host machine.
  DriverHost* host = nullptr;
  // The process environment ($SMMVAR_IMAGE).
  std::function<std::optional<std::string>(const std::string&)> getEnv;
  bool stderrTerminal = false;
  // The image used when neither --image nor $SMMVAR_IMAGE is given; made
  // from the built-in sample on first use.
  std::string defaultImage = "nvram.img";
};

int RunTool(const std::vector<std::string>& args, ToolEnv& env);

// ---- image specifications (create --from-json, the built-in sample) ----------------
struct ImageLayout {
  uint64_t areaSize = 0x20000;  // bytes per area
  bool singleArea = false;
  std::vector<BuildVariable> variables;  // written through SetVariable, in order
  bool hasStdDefaults = false, hasMfgDefaults = false;
  std::vector<BuildVariable> stdDefaults, mfgDefaults;  // the factory defaults file
  // A defaults store's image as it stands (from list --json), instead of one
  // built from the variables above.
  std::optional<Bytes> stdDefaultsImage, mfgDefaultsImage;
};
// A layout (docs/smmvar.md), or what list --json --verbose prints.
bool ParseImageLayout(const JsonValue& doc, ImageLayout& layout, std::string& reason);
ImageLayout SampleImageLayout();
// The raw section of the factory defaults file for the layout's defaults stores;
// empty when the layout has none.
bool BuildDefaultsFile(const ImageLayout& layout, Bytes& out, std::string& reason);

}  // namespace smmvar
