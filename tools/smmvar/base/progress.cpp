#include "smmvar/base/progress.h"

namespace smmvar {

Progress::Progress(std::ostream& err, bool terminal, std::string what, uint64_t total)
    : err_(err), terminal_(terminal), what_(std::move(what)), total_(total), start_(Clock::now()) {}

Progress::~Progress() {
  if (shown_) err_ << "\r\033[K" << std::flush;
}

void Progress::Update(uint64_t done) {
  if (!terminal_ || Clock::now() - start_ < std::chrono::seconds(1)) return;
  shown_ = true;
  err_ << "\r" << what_ << ": " << done << "/" << total_;
  if (total_) err_ << " (" << (done * 100 / total_) << "%)";
  err_ << std::flush;
}

}  // namespace smmvar
