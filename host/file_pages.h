// Private mappings of a file's pages, safe against the file shrinking.
//
// A page of a private mapping that the file no longer reaches (another
// program truncated it meanwhile) raises SIGBUS when it is first touched.
// Every mapping made here is guarded: such a page is replaced at that moment
// by a page of 0xFF, as erased flash reads, and counted, and the program goes
// on; a SIGBUS anywhere else is handled as it would have been.  The counter
// tells a caller afterwards that what it read was not the file whole.
//
// A page once touched is the mapping's own copy at its first write only; till
// then it shows the file as it is (a program that changes the file under it
// is seen there).  Callers hold the file's lock, which every program of this
// system honours.
#pragma once

#include <cstddef>
#include <cstdint>

namespace host {

inline constexpr size_t kFilePageSize = 4096;

// Maps `length` bytes of the open file `fd` from `offset` (a multiple of
// kFilePageSize) privately and writable: at `at` (page-aligned, replacing
// what was mapped there) or, with at null, where the system chooses.  The
// range is guarded from then on.  Null when the system refused (nothing at
// `at` changed then).
void* MapFilePages(void* at, size_t length, int fd, uint64_t offset);
// The guard ends for every mapping that lies inside [p, p + length): call it
// before that memory is unmapped or reused.
void ForgetFilePages(const void* p, size_t length);
// Pages replaced by 0xFF since the program began (a file that shrank).
uint64_t FilePagesLost();

}  // namespace host
