// FaultLog: misuse of the simulated firmware by the code under test.
//
// A real firmware would corrupt memory or hang where the host records a
// fault instead: a pool block freed twice, a block returned to the wrong
// pool, a boot service called after ExitBootServices.  The calls still
// return an error status, so code that checks statuses sees the failure;
// tests check the log to catch code that does not.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace host {

class FaultLog {
 public:
  void Record(std::string what) { entries_.push_back(std::move(what)); }
  const std::vector<std::string>& Entries() const { return entries_; }
  size_t Count() const { return entries_.size(); }
  void Clear() { entries_.clear(); }

 private:
  std::vector<std::string> entries_;
};

}  // namespace host
