// Seeded workloads of variable writes over a flash store, a plain map model of
// what the store must hold, and the machine that runs them: a driver over the
// NOR flash model with two areas, started from the flash as start-up starts it
// and written through its SetVariable.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "state/driver.h"
#include "host/flash.h"
#include "host/platform.h"
#include "writer/flash_access.h"

namespace reliability {

using Bytes = std::vector<uint8_t>;

// The variables a workload writes: fixed name, GUID and attributes each.
struct Var {
  std::u16string name;
  EFI_GUID guid;
  UINT32 attributes;
};

struct Op {
  enum Kind { Set, Append, Delete } kind;
  int var;
  Bytes data;  // Set, Append
};

// What the store must hold: variable index -> value.
using Model = std::map<int, Bytes>;

struct WorkloadShape {
  const char* name;
  uint64_t areaSize;  // each of the two flash areas
  int vars;
  size_t maxValue;   // largest value; appends stop growing a value beyond it
  size_t maxAppend;  // largest appended piece
};

struct Workload {
  std::vector<Var> vars;
  std::vector<Op> ops;
};

Workload MakeWorkload(const WorkloadShape& shape, uint64_t seed, int ops);

// The model after op, and the status the write path must answer.
void ApplyToModel(const Op& op, Model& model);
EFI_STATUS ExpectedStatus(const Op& op, const Model& before);
std::string Describe(const Workload& w, const Op& op);

// One Write call the driver made: where, and how many bytes.
struct WriteCall {
  uint64_t address;
  uint64_t length;
};

// A flash region of two areas and the driver started over it.  Its
// flash-access table passes every call on to the flash model and logs the
// Write calls, so that a cut point can be told apart by the write it falls in.
class Machine {
 public:
  // twoAreas false: the hand-over block names a single area (no backup).
  explicit Machine(uint64_t areaSize, bool twoAreas = true);
  ~Machine();
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  // Power on (pending faults dropped), then a start-up on a fresh firmware:
  // nothing of the previous run survives but the flash.  The store hand-over
  // block names the two areas; InitStores loads and opens the stores, then the
  // lock list is allocated.  Answers InitStores' status.
  EFI_STATUS Boot();
  // The operation through SetVariable.
  EFI_STATUS Apply(const Workload& w, const Op& op);

  host::Flash& Flash() { return *flash_; }
  Driver& D();
  // The Write calls since the last ClearLog, whether or not they went through.
  const std::vector<WriteCall>& Writes() const { return writes_; }
  void ClearLog() { writes_.clear(); }
  void LogWrite(uint64_t address, uint64_t length) { writes_.push_back({address, length}); }

  // What the running driver shows, through GetVariable for every variable of
  // the workload and a whole GetNextVariableName enumeration.  `problems`
  // receives what cannot be put into a model (an unknown or repeated name,
  // wrong attributes, enumeration and reads disagreeing, a scratch buffer left
  // in use).
  Model Observe(const Workload& w, std::string* problems);

 private:
  struct Run;
  uint64_t areaSize_;
  bool twoAreas_;
  std::vector<uint8_t> region_;  // the flash part's bytes: they survive every power cut
  std::unique_ptr<host::Flash> flash_;
  std::unique_ptr<Run> run_;
  std::vector<WriteCall> writes_;
  Bytes readBuffer_;  // no value is larger than the store
};

// The bytes of one flash area as a producer lays it out: a volume header of
// `size` bytes, a file header whose state byte is `stored` (0xF0: in use), then
// `records` from offset 96 and `guid0` as GuidTable entry 0 at the area's end
// (when given); the rest erased.
std::vector<uint8_t> AreaImage(uint64_t size, uint8_t stored, const std::vector<uint8_t>& records = {},
                               const EFI_GUID* guid0 = nullptr);

// Whether the Write falls on the Next field of a complete record whose Next is
// still all ones in `flashBefore` (the flash contents before the operation,
// from the region's base): the link that makes a continuation the chain end.
bool IsLinkWrite(const WriteCall& call, const std::vector<uint8_t>& flashBefore);

// The Write call in which the (k+1)-th programmed byte of an operation lies,
// or null when the operation programs fewer bytes.
const WriteCall* WriteAtByte(const std::vector<WriteCall>& writes, uint64_t k);

// "" when `seen` equals `expected`; else a description of the differences.
std::string CompareModels(const Workload& w, const Model& expected, const Model& seen);

}  // namespace reliability
