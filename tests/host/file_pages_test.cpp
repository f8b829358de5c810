// Private mappings of an image file: what a reader sees when the file is cut
// short under it, and the flash's reads that map the file's pages instead of
// copying them.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "host/file_pages.h"
#include "host/flash.h"

namespace {

constexpr size_t kPage = host::kFilePageSize;

// A scratch file of `pages` pages, page i holding the byte i + 1.
class ScratchFile {
 public:
  explicit ScratchFile(size_t pages) {
    char name[] = "/tmp/smmvar-pages-XXXXXX";
    fd_ = ::mkstemp(name);
    path_ = name;
    for (size_t i = 0; i < pages; ++i) {
      std::vector<uint8_t> page(kPage, uint8_t(i + 1));
      EXPECT_EQ(ssize_t(kPage), ::pwrite(fd_, page.data(), kPage, off_t(i * kPage)));
    }
  }
  ~ScratchFile() {
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  int Fd() const { return fd_; }

 private:
  int fd_ = -1;
  std::string path_;
};

TEST(FilePages, PagesTheFileNoLongerReachesReadErasedAndAreCounted) {
  ScratchFile file(8);
  auto* p = static_cast<uint8_t*>(host::MapFilePages(nullptr, 8 * kPage, file.Fd(), 0));
  ASSERT_NE(nullptr, p);
  EXPECT_EQ(1, p[0]);
  EXPECT_EQ(3, p[2 * kPage + 7]);
  const uint64_t lost = host::FilePagesLost();
  // Another program cuts the file to three pages and a half: the pages past
  // its end read as erased flash, the page it cuts through reads zeros past
  // the end (as the kernel shows a file's last page), and nothing crashes.
  ASSERT_EQ(0, ::ftruncate(file.Fd(), off_t(3 * kPage + kPage / 2)));
  EXPECT_EQ(3, p[2 * kPage + 7]);
  EXPECT_EQ(4, p[3 * kPage]);
  for (size_t i = 4; i < 8; ++i) EXPECT_EQ(0xFF, p[i * kPage + 5]) << "page " << i;
  EXPECT_EQ(lost + 4, host::FilePagesLost());
  // The replaced pages are ordinary memory: they take writes.
  p[6 * kPage] = 0x12;
  EXPECT_EQ(0x12, p[6 * kPage]);
  host::ForgetFilePages(p, 8 * kPage);
  ::munmap(p, 8 * kPage);
}

TEST(FilePages, AFlashReadMapsTheFilesPagesButCopiesThoseItChanged) {
  constexpr size_t kPages = 64;
  ScratchFile file(kPages);
  auto* memory = static_cast<uint8_t*>(host::MapFilePages(nullptr, kPages * kPage, file.Fd(), 0));
  ASSERT_NE(nullptr, memory);
  void* into = ::mmap(nullptr, kPages * kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(MAP_FAILED, into);
  auto* to = static_cast<uint8_t*>(into);
  {
    host::Flash flash(memory, 0xFF000000, kPages * kPage);
    flash.MapReadsFrom(file.Fd(), 0, [&](const void* p, uint64_t n) {
      return p >= into && static_cast<const uint8_t*>(p) + n <= to + kPages * kPage;
    });
    FlashAccess* access = flash.Access();
    ASSERT_EQ(EFI_SUCCESS, access->EnableWrites());
    const uint8_t zero[3] = {0, 0, 0};
    ASSERT_EQ(EFI_SUCCESS, access->Write(0xFF000000 + 5 * kPage + 100, sizeof zero, zero));
    ASSERT_EQ(EFI_SUCCESS, access->Erase(0xFF000000 + 9 * kPage, kPage));
    EXPECT_TRUE(flash.ChangedMappedPages());
    // The whole region read into mappable memory: what the part holds.
    ASSERT_EQ(EFI_SUCCESS, access->Read(0xFF000000, kPages * kPage, to));
    EXPECT_EQ(0, std::memcmp(to, memory, kPages * kPage));
    EXPECT_EQ(0, to[5 * kPage + 101]);
    EXPECT_EQ(0xFF, to[9 * kPage]);
    // The pages no change reached are the file's own: a change of the file
    // shows in them (a copy would not show it), the changed ones keep the part's bytes.
    const uint8_t mark = 0xA5;
    ASSERT_EQ(1, ::pwrite(file.Fd(), &mark, 1, off_t(20 * kPage)));
    ASSERT_EQ(1, ::pwrite(file.Fd(), &mark, 1, off_t(9 * kPage)));
    EXPECT_EQ(0xA5, to[20 * kPage]);
    EXPECT_EQ(0xFF, to[9 * kPage]);
  }
  host::ForgetFilePages(to, kPages * kPage);
  host::ForgetFilePages(memory, kPages * kPage);
  ::munmap(into, kPages * kPage);
  ::munmap(memory, kPages * kPage);
}

}  // namespace
