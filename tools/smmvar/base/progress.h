// Progress on stderr for work that runs longer than a second, and only when
// stderr is a terminal: a single line rewritten in place, cleared at the end.
#pragma once

#include <chrono>
#include <ostream>
#include <string>

namespace smmvar {

class Progress {
 public:
  Progress(std::ostream& err, bool terminal, std::string what, uint64_t total);
  ~Progress();
  void Update(uint64_t done);

  // The clock is injectable so that the one-second rule can be tested.
  using Clock = std::chrono::steady_clock;
  void SetStartForTest(Clock::time_point start) { start_ = start; }
  bool shown() const { return shown_; }

 private:
  std::ostream& err_;
  bool terminal_;
  std::string what_;
  uint64_t total_;
  Clock::time_point start_;
  bool shown_ = false;
};

}  // namespace smmvar
