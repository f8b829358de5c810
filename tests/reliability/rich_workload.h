// Workloads with everything: time-based authenticated variables with signed
// updates and appends ("PK", "KEK", "db" and a vendor variable bound to its
// signer), variables with defaults in "StdDefaults" (written, deleted back to
// the default, appended, and reset at a start-up that asks for it),
// "BootOrder" and boot options with defaults, plain vendor variables large
// enough to drive the store full so that the squeeze runs (with the
// carry-over of "BootOrder"), and the Secure Boot mode that follows the PK.
//
// The updates are signed once per test program, at set-up, with openssl and
// efitools (tests/support/secureboot_kit.h): a series of timestamps per
// variable, each with an update signed by the right key, one signed by a
// stranger and (PK and the vendor variable) a removal; appends at timestamps
// of their own.  A workload picks them in timestamp order, now and then
// replaying an older one or sending the stranger's.
//
// The model (ExpectRich) follows the driver's rules from any state, so that
// it can go on from whatever a power cut left: the timestamp rule, which key
// verifies which variable, the vendor variable's binding to its first
// signer, the merge of appended signature lists, the mode change a PK write
// makes ("DeploymentModeNv", written as a second record), defaults shown
// where the main store has no record, the reset's keep rules, and the room a
// compaction leaves: it sizes the compacted store from the records' layout
// (HeadRecordSize) to tell when a write needs the squeeze, which variables the
// squeeze keeps, and when nothing helps (EFI_OUT_OF_RESOURCES).  Besides each
// value and its attributes it holds the timestamp stored with each
// authenticated variable (Var::StampOf), whether a variable with a default
// has a record of its own (Var::RecordOf) and, unobserved, whom the vendor
// variable is bound to (Var::Hidden).
#pragma once

#include <string>

#include "workload.h"

namespace reliability {

enum Signer : uint8_t { kSignerPk, kSignerKek, kSignerVendor, kSignerStranger, kSignerCount };

// One update signed at set-up, and what the model needs to know of it.
struct SignedUpdate {
  int var;             // the variable it writes, an index of RichVars
  bool append;         // sent with EFI_VARIABLE_APPEND_WRITE
  uint64_t seconds;    // its timestamp, in seconds since 1970
  Signer signer;
  Bytes payload;       // what follows the descriptor (empty: a removal)
  Bytes auth;          // the whole update
  std::string what;    // for messages
};
std::string DescribeUpdate(const SignedUpdate& u);

// What the model of a workload with everything knows beyond its variables.
struct RichFacts {
  uint64_t areaSize = 0;
  uint64_t headerSize = 0;  // of a flash area: records start behind it
  int stdDefaults = -1, deploymentMode = -1, pk = -1, kek = -1, db = -1, vendorAuth = -1, bootOrder = -1;
  // Per variable index (Var::Variable only where it matters):
  std::vector<std::optional<Bytes>> defaults;  // the value "StdDefaults" holds for it
  std::vector<int> stampOf;                    // the index of its Var::StampOf fact, or -1
  std::vector<int> ownRecordOf;                // with a default: the index of its Var::RecordOf fact, or -1
  std::vector<bool> carriedOver;               // in the list of variables every rebuild keeps
  std::vector<bool> keptBySqueeze;             // global, or under the vendor GUID the squeeze keeps
  int vendorSigner = -1;                       // Var::Hidden: the signer the vendor variable is bound to
  Bytes signerCert[kSignerCount];              // DER
};

Workload MakeRichWorkload(const WorkloadShape& shape, uint64_t seed, int ops);
Outcome ExpectRich(const Workload& w, const Op& op, const Model& before);

}  // namespace reliability
