// Seeded workloads of variable writes over a flash store, a plain map model of
// what the store must hold, the machine that runs them (a driver over the NOR
// flash model, started from the flash as start-up starts it and written
// through its SetVariable), the power cuts armed on its flash, and the sweep
// of the start-ups that follow a cut.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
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
  // What the model keeps under this index.  A variable is read and
  // enumerated.  The other roles are facts beside the variables (workloads
  // with everything, rich_workload.h): the timestamp stored with variable
  // `of`, read from its record's trailer; whether the main store holds a
  // record of variable `of` (not only its default), {1} when it does; a fact
  // only the model knows, never observed nor compared; a variable the driver
  // writes on its own ("SetupMode"), enumerated but not compared.
  enum Role { Variable, StampOf, RecordOf, Hidden, Unchecked } role = Variable;
  int of = -1;
};

struct SignedUpdate;  // rich_workload.h

struct Op {
  // Signed: `data` is an authenticated update (descriptor and payload) sent
  // with the time-based attribute, `update` tells the model what it holds.
  // ResetDefaults: a start-up whose hand-over block asks for the reset to defaults.
  enum Kind { Set, Append, Delete, Signed, ResetDefaults } kind;
  int var;
  Bytes data;  // Set, Append, Signed
  const SignedUpdate* update = nullptr;  // Signed
};

// What the store must hold: variable index -> value (for the other roles of
// Var: the fact, as bytes).
using Model = std::map<int, Bytes>;

struct WorkloadShape {
  const char* name;
  uint64_t areaSize;  // each of the two flash areas
  int vars;
  size_t maxValue;   // largest value; appends stop growing a value beyond it
  size_t maxAppend;  // largest appended piece
  // A workload with everything (rich_workload.h) instead of plain variables.
  bool everything = false;
  // What the sweeps do unless the environment says otherwise: seeds 1 to n
  // (SMMVAR_RELIABILITY_SEEDS), a cut every n-th programmed byte, every n-th
  // inside an operation that rewrites the store (power_loss_test.cpp), and
  // every n-th Write call torn at random or failed (flash_error_test.cpp).
  int seeds = 2;
  uint64_t step = 127, rewriteStep = 29, tearStep = 7;
};

// For test names and messages: the shape's name.
inline void PrintTo(const WorkloadShape& shape, std::ostream* os) { *os << shape.name; }

struct RichFacts;  // rich_workload.h

struct Workload {
  std::vector<Var> vars;
  std::vector<Op> ops;
  // The first area as the workload finds it (empty: erased, like the rest
  // of the region), and what the model holds then.
  Bytes firstArea;
  Model initial;
  // A workload with everything: its rules beyond plain variables (null: none).
  std::shared_ptr<const RichFacts> rich;
};

// A plain workload, or one with everything when the shape asks for it.
Workload MakeWorkload(const WorkloadShape& shape, uint64_t seed, int ops);

// The number in the environment variable `name` (decimal or 0x hex), or `fallback`.
uint64_t EnvOr(const char* name, uint64_t fallback);

// What an operation does to the model: the status the write path must
// answer, the model after it, and for an operation that writes two records
// (a PK change, then the mode in "DeploymentModeNv") the model between them,
// which a power cut may leave.
struct Outcome {
  EFI_STATUS status;
  Model after;
  std::optional<Model> between;
  bool squeezed = false;  // the write needed the squeeze: unprotected variables were dropped
};
Outcome Expect(const Workload& w, const Op& op, const Model& before);

// The same for the plain operations (Set, Append, Delete) of a plain workload.
void ApplyToModel(const Op& op, Model& model);
EFI_STATUS ExpectedStatus(const Op& op, const Model& before);
std::string Describe(const Workload& w, const Op& op);

// One power cut, armed on the flash just before the code it falls in runs;
// counts start with the next call, byte or block.
struct Cut {
  enum Kind {
    Bytes,      // after `count` programmed bytes (a cut between two Writes tears nothing)
    TornBytes,  // the same, and the next byte keeps some of the bits it was to lose
    Blocks,     // after `count` erased blocks
    AtWrite,    // at Write call `count` (1 for the next), which does nothing
    TornWrite,  // inside Write call `count`: a random subset of its bits, drawn from `seed`
    TornBlock,  // inside the erase of the block after `count` erased ones, drawn from `seed`
  } kind;
  uint64_t count;
  uint64_t seed = 0;
  void Arm(host::Flash& flash) const;
  std::string Text() const;
};

// A seed for a tear, mixed from the numbers that place it (a workload's seed,
// an operation, a call ...), so that every tear of a run differs and replays.
uint64_t TearSeed(uint64_t a, uint64_t b, uint64_t c = 0, uint64_t d = 0);

// The cuts that led to a state, in order: the first one, then those inside
// the start-ups that followed it.
using CutChain = std::vector<Cut>;
std::string ChainText(const CutChain& chain);
bool IsTear(const Cut& cut);

// One Write call the driver made: where, and how many bytes.
struct WriteCall {
  uint64_t address;
  uint64_t length;
};

// A flash region of store areas and the driver started over it.  Its
// flash-access table passes every call on to the flash model and logs the
// Write calls, so that a cut point can be told apart by the write it falls in.
class Machine {
 public:
  // twoAreas false: the hand-over block names a single area (no backup).
  // The flash region holds `regionAreas` areas (at least two), all inside the
  // flash window; the hand-over block names the first one or two.
  explicit Machine(uint64_t areaSize, bool twoAreas = true, int regionAreas = 2);
  ~Machine();
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  // The driver of the next start-ups runs without its NameIndex (switched
  // off once the stores are open), or with the Secure Boot services (the
  // certificate pool, the host's signature service and InitSecureBoot).
  void UseNameIndex(bool on) { nameIndex_ = on; }
  void UseSecureBoot(bool on) { secureBoot_ = on; }

  // Power on (pending faults dropped), then a start-up on a fresh firmware:
  // nothing of the previous run survives but the flash.  The store hand-over
  // block names the areas of HandOver; InitStores loads and opens the stores,
  // then the lock list is allocated.  Answers InitStores' status.  A cut given is armed
  // once the power is on, so that it falls inside the start-up.
  EFI_STATUS Boot(const Cut* cutDuringStartUp = nullptr);
  // The same, with `afterPowerOn` run once the power is on, before the
  // start-up, and `storeFlags` in the hand-over block.
  EFI_STATUS Boot(const std::function<void()>& afterPowerOn, UINT32 storeFlags = 0);
  // The operation through SetVariable (a reset of the defaults: a start-up
  // that asks for it, answering its status).  `arm` runs right before the
  // operation, once the power is on: a fault armed there falls inside it.
  EFI_STATUS Apply(const Workload& w, const Op& op, const std::function<void()>& arm = {});

  host::Flash& Flash() { return *flash_; }
  // The region as a workload finds it: its first area placed, the rest erased.
  void PlaceInitialFlash(const Workload& w);
  Driver& D();
  // The flash address of area n of the region.
  uint64_t Area(int n) const;
  // Whether the hand-over block names a backup area.
  bool HasBackup() const { return backupArea_ != 0; }
  // The areas the hand-over block names from the next start-up on (backup 0: none).
  void HandOver(uint64_t mainArea, uint64_t backupArea);
  // The Write calls since the last ClearLog, whether or not they went through.
  const std::vector<WriteCall>& Writes() const { return writes_; }
  void ClearLog() { writes_.clear(); }
  void LogWrite(uint64_t address, uint64_t length) { writes_.push_back({address, length}); }

  // What the running driver shows, through GetVariable for every variable of
  // the workload and a whole GetNextVariableName enumeration, and the
  // timestamps its records store.  `problems` receives what cannot be put
  // into a model (an unknown or repeated name, wrong attributes, enumeration
  // and reads disagreeing, a scratch buffer left in use).
  Model Observe(const Workload& w, std::string* problems);

 private:
  struct Run;
  bool nameIndex_ = true;
  bool secureBoot_ = false;
  uint64_t areaSize_;
  uint64_t mainArea_, backupArea_;
  std::vector<uint8_t> region_;  // the flash part's bytes: they survive every power cut
  std::unique_ptr<host::Flash> flash_;
  std::unique_ptr<Run> run_;
  std::vector<WriteCall> writes_;
  Bytes readBuffer_;  // no value is larger than the store
};

// ---- cuts inside the start-ups that follow a cut -------------------------------------

// The flash calls one start-up made.
struct StartUpCalls {
  uint64_t writes = 0;  // Write calls
  uint64_t blocks = 0;  // erased blocks
};

struct StartUpCutTotals {
  uint64_t cuts = 0;           // cuts inside a start-up
  uint64_t repeatedTears = 0;  // tears repeated over start-up after start-up
};

// Boots over `flash` (the state `chain` left), checks the store and reports
// a failure itself; answers the flash calls of that start-up, or nothing
// when the sweep is to stop (after a failure).
using StateCheck =
    std::function<std::optional<StartUpCalls>(const std::vector<uint8_t>& flash, const CutChain& chain)>;

struct StartUpCutSettings {
  int depth = 2;   // cuts inside start-ups, one after the other
  int repeat = 8;  // start-ups a tear is repeated over
};

// Checks the state `flash` that `chain` left.  When its start-up wrote to the
// flash, each of that start-up's Write calls and erased blocks is cut in turn
// (before it, and torn at random with a seed mixed from `seed`) and the state
// that leaves is checked the same way, until `chain` holds settings.depth
// cuts after the first; each tear is also repeated over settings.repeat
// start-ups in a row, a fresh draw each time, and the state after them
// checked.  Answers false when a check asked to stop.
bool CheckAndCutStartUps(Machine& m, const std::vector<uint8_t>& flash, const CutChain& chain,
                         const StartUpCutSettings& settings, uint64_t seed, const StateCheck& check,
                         StartUpCutTotals& totals);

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

// For messages: a name in ASCII, a value's first bytes in hex and its size.
std::string Narrow(const std::u16string& s);
std::string Hex(const Bytes& b, size_t max = 8);
std::string ValueText(const std::optional<Bytes>& v);  // "absent" for none

// "" when `seen` equals `expected`; else a description of the differences.
std::string CompareModels(const Workload& w, const Model& expected, const Model& seen);

}  // namespace reliability
