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
#include <string>
#include <vector>

#include "smmvar/client.h"
#include "smmvar/image.h"

namespace smmvar {

class SessionAccess;

// Where the flash changes of a writing boot go.
class FlashSink {
 public:
  virtual ~FlashSink() = default;
  // Bytes [offset, offset + size) of the image (offsets in `flash`) now hold
  // `bytes`: keep them before the driver goes on.  False when they could not
  // be kept; the flash operation then fails and the part stops as at a power
  // cut, so that nothing after it is kept either.
  virtual bool Keep(uint64_t offset, const uint8_t* bytes, uint64_t size) = 0;
  // The same for a change that need not be ordered against the ones before it
  // (it lies in an area no start-up takes, away from the header whose state
  // byte commits it): a sink may keep it without making it durable yet, as
  // long as it is durable before the next Keep and by the next Flush.
  virtual bool KeepUnordered(uint64_t offset, const uint8_t* bytes, uint64_t size) {
    return Keep(offset, bytes, size);
  }
  // Every change kept so far is durable: at the end of each request.
  virtual bool Flush() { return true; }
};

struct BootRequest {
  Bytes* flash = nullptr;  // the whole image file; the store areas lie at region's offsets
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
