// SessionAccess: what `smmvar session` reaches in a booted driver besides the
// communication buffer the Client uses.
//
// A session plays every caller the driver has, so it needs the doors that
// other SMM code uses too:
//   * the VariableServices installed under the SMM variable protocol
//     (ED32D533-99E6-4209-9CC0-2D72CDD998A7), whose SetVariable is
//     SmmSetVariable: SMM drivers are exempt from the lock list;
//   * the RuntimeAccessControl SMM configuration table
//     (F7CA7568-5A09-4D2C-8A9B-758468592AE2) with SetRuntimeAccessRequired;
//   * a communication buffer placed byte for byte, also at an address that is
//     not a multiple of 8, for requests the Client would never build.
// The tables are the driver's own published ones: the session calls their
// entries directly, with every pointer as it chose (null included).
#pragma once

#include <cstddef>

#include "driver/startup.h"
#include "writer/replacement.h"

namespace smmvar {

class SessionAccess {
 public:
  virtual ~SessionAccess() = default;
  // The interface installed under the SMM variable protocol; null when the
  // SMM protocol database holds none.
  virtual const VariableServicesProtocol* SmmVariableServices() = 0;
  // The RuntimeAccessControl table; null when the SMM configuration table is absent.
  virtual const RuntimeAccessControlTable* RuntimeAccessControl() = 0;
  // Copies the size bytes of `bytes` into memory outside SMRAM at an address
  // `misalign` (0 to 7) bytes past a multiple of 8, raises the software SMI
  // under the driver's GUID with that address and size, and copies the bytes
  // back as the handler left them.  False when the SMI could not be raised.
  virtual bool CommunicateAt(uint8_t* bytes, size_t size, unsigned misalign) = 0;
};

}  // namespace smmvar
