// The seam between the commands and the booted driver.
//
// A command reads the image file into memory, asks the DriverHost to boot the
// driver over it and talks to that driver through its Transport only (the
// Client), as the operating system would.  The host machine backs the
// driver's flash with the bytes of the store areas inside `flash`, and under
// a writing boot hands every range a program or erase changed there to the
// `sink` (the image file) as it happens, in the driver's order.
//
//   * storeFlags go into the store hand-over block: STORE_FLAG_MEMORY_ONLY for
//     every command that must not change the image (the driver then reads the
//     flash and never writes it, and reports an image that would need repair
//     instead of repairing it), STORE_FLAG_RESET_DEFAULTS for reset-defaults.
//   * defaultsFile, when given, is the raw section of the factory defaults
//     file (9221315B-30BB-46B5-813E-1B1BF4712BD3) that the machine's firmware
//     volume offers; the driver's own reset installs it when the main store
//     has no "StdDefaults".
#pragma once

#include <memory>
#include <span>
#include <string>
#include <vector>

#include "smmvar/machine/client.h"
#include "smmvar/image/flash_sink.h"
#include "smmvar/image/image.h"

namespace smmvar {

class SessionAccess;

struct BootRequest {
  std::span<uint8_t> flash;  // the whole image file; the store areas lie at region's offsets
  // The open file `flash` is a private mapping of, unchanged since it was
  // mapped (ImageBytes::PristineFile): the driver's copies of an area may
  // then be mappings of the same pages.  -1: none.
  int flashFile = -1;
  FlashSink* sink = nullptr;  // null: the changes stay in `flash`
  StoreRegion region;
  uint32_t storeFlags = 0;
  const Bytes* defaultsFile = nullptr;
};

class BootedDriver {
 public:
  virtual ~BootedDriver() = default;
  // Requests and the ready-to-lock signal reach the driver through this.
  virtual Transport& Comm() = 0;
  // Compacts the main store, as the driver does when a store fills (recovery
  // of a store whose flash changed first).  Used by compact and check --repair.
  virtual EFI_STATUS CompactMainStore() = 0;
  // The SMM-side doors `session` uses (session_access.h); null when this host offers none.
  virtual SessionAccess* Session() { return nullptr; }
  // The status codes (type, value) the driver reported to the platform since
  // the last call: how the tool learns which check refused a request
  // (writer/status_codes.h).  Empty when this host keeps none.
  struct StatusCode {
    uint32_t type, value;
  };
  virtual std::vector<StatusCode> TakeStatusCodes() { return {}; }
  // Whether a program or erase of the driver has changed the request's flash
  // bytes since the boot began; true when this host cannot tell.
  virtual bool FlashChanged() const { return true; }
};

class DriverHost {
 public:
  virtual ~DriverHost() = default;
  // Boots the driver over the request's image.  On failure: null, with the
  // start-up status and a one-line reason.
  virtual std::unique_ptr<BootedDriver> Boot(const BootRequest& request, EFI_STATUS& status,
                                             std::string& reason) = 0;
};

}  // namespace smmvar
