#include "host/file_pages.h"

#include <signal.h>
#include <sys/mman.h>

#include <atomic>
#include <cstring>
#include <mutex>

namespace host {

namespace {

constexpr int kGuards = 256;

// The guarded ranges, read by the signal handler without a lock: a slot is
// taken by setting its end last and given back by clearing its end first.
struct Guard {
  std::atomic<uintptr_t> begin{0};
  std::atomic<uintptr_t> end{0};
};
Guard gGuards[kGuards];
std::atomic<uint64_t> gLost{0};
struct sigaction gPrevious;
std::once_flag gInstalled;

bool Guarded(uintptr_t a) {
  for (Guard& g : gGuards) {
    const uintptr_t end = g.end.load(std::memory_order_acquire);
    if (end != 0 && a >= g.begin.load(std::memory_order_relaxed) && a < end) return true;
  }
  return false;
}

void OnBusError(int sig, siginfo_t* info, void* context) {
  const uintptr_t a = reinterpret_cast<uintptr_t>(info->si_addr);
  if (Guarded(a)) {
    void* page = reinterpret_cast<void*>(a & ~uintptr_t(kFilePageSize - 1));
    // mmap and memset are plain system calls and stores here: the page is new.
    if (::mmap(page, kFilePageSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) != MAP_FAILED) {
      std::memset(page, 0xFF, kFilePageSize);
      gLost.fetch_add(1, std::memory_order_relaxed);
      return;  // the access is made again, now on the erased page
    }
  }
  // Not ours: as before this handler was installed.
  if (gPrevious.sa_flags & SA_SIGINFO) {
    if (gPrevious.sa_sigaction) return gPrevious.sa_sigaction(sig, info, context);
  } else if (gPrevious.sa_handler != SIG_DFL && gPrevious.sa_handler != SIG_IGN) {
    return gPrevious.sa_handler(sig);
  }
  ::signal(sig, SIG_DFL);  // the access faults again and ends the program
}

void Install() {
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_sigaction = OnBusError;
  sa.sa_flags = SA_SIGINFO | SA_NODEFER;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGBUS, &sa, &gPrevious);
}

bool Watch(uintptr_t begin, uintptr_t end) {
  for (Guard& g : gGuards) {
    uintptr_t free = 0;
    // A slot whose begin is 0 and end 0 is free; begin is claimed first.
    if (g.end.load(std::memory_order_acquire) != 0) continue;
    if (!g.begin.compare_exchange_strong(free, begin)) continue;
    g.end.store(end, std::memory_order_release);
    return true;
  }
  return false;
}

}  // namespace

void* MapFilePages(void* at, size_t length, int fd, uint64_t offset) {
  if (length == 0 || offset % kFilePageSize != 0 || reinterpret_cast<uintptr_t>(at) % kFilePageSize != 0) return nullptr;
  std::call_once(gInstalled, Install);
  // The guard is set before the mapping exists, so that no touch of it is
  // ever unguarded; without a free slot nothing is mapped.
  const size_t span = (length + kFilePageSize - 1) / kFilePageSize * kFilePageSize;
  void* p = at;
  if (p == nullptr) {
    // Room first, then the file over it.
    p = ::mmap(nullptr, span, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
  }
  const uintptr_t begin = reinterpret_cast<uintptr_t>(p);
  if (!Watch(begin, begin + span)) {
    if (at == nullptr) ::munmap(p, span);
    return nullptr;
  }
  void* m = ::mmap(p, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_FIXED, fd, off_t(offset));
  if (m == MAP_FAILED) {
    ForgetFilePages(p, span);
    if (at == nullptr) ::munmap(p, span);
    return nullptr;
  }
  return m;
}

void ForgetFilePages(const void* p, size_t length) {
  const uintptr_t begin = reinterpret_cast<uintptr_t>(p), end = begin + length;
  for (Guard& g : gGuards) {
    const uintptr_t e = g.end.load(std::memory_order_acquire);
    if (e == 0 || g.begin.load(std::memory_order_relaxed) < begin || e > end) continue;
    g.end.store(0, std::memory_order_release);
    g.begin.store(0, std::memory_order_release);
  }
}

uint64_t FilePagesLost() { return gLost.load(std::memory_order_relaxed); }

}  // namespace host
