// EfivarFs: the variables of a booted driver as the files of a Linux efivarfs.
//
// This is the file-system logic of `smmvar mount`, without FUSE: every
// operation on a file becomes requests to the driver through the Client (the
// communication buffer), exactly as the operating system's calls would.  The
// FUSE binding (mount_fuse.cpp) only translates kernel requests into these
// calls and their answers back.
//
// The behaviour is that of Linux efivarfs:
//   * one file per variable, named Name-GUID with the GUID in lower case (a
//     GUID in upper case finds the same file); the directory lists what
//     GetNextVariableName enumerates, once per name and GUID;
//   * a file's content is the 4-byte little-endian attributes, then the data;
//     its size is 4 + the data size;
//   * one write is one SetVariable: 4 bytes of attributes, then the data; the
//     file offset plays no part; EFI_VARIABLE_APPEND_WRITE appends;
//   * creating a file makes an empty entry (size 0) that becomes a variable
//     with its first successful write; unlink is SetVariable with size 0;
//   * files are immutable (FS_IMMUTABLE_FL) unless efivarfs lists their name
//     as removable (Boot*, BootOrder ..., see IsRemovableVariable); an
//     immutable file can be neither opened for writing, truncated nor removed
//     until the flag is cleared, which is what libefivar does before every
//     write (a file just created is writable through the open that made it);
//   * a refused request answers the errno of ErrnoOfStatus and changes
//     nothing: the driver keeps the variable as it was, and the image file is
//     written only after a request the driver accepted.
//
// One thing Linux does that this does not: its check of the contents of the
// boot manager's variables (an even-sized BootOrder, well-formed load
// options) before SetVariable.  Here every well-framed write reaches the
// driver, so that the driver's own rules are what a caller meets.
//
// Every operation answers 0 or a positive errno.  Inode 1 is the directory;
// each file name gets an inode number on first sight, kept while mounted.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "smmvar/machine/client.h"

namespace smmvar {

// FS_IMMUTABLE_FL of the Linux flag ioctls, the only flag efivarfs knows.
inline constexpr uint32_t kFsImmutableFlag = 0x00000010;
// The attribute bits a write may carry (the kernel's EFI_VARIABLE_MASK).
inline constexpr uint32_t kEfivarfsAttributeMask = 0x0000007F;
inline constexpr uint64_t kRootInode = 1;

// The errno with which Linux efivarfs reports a firmware status:
// EFI_INVALID_PARAMETER EINVAL, EFI_WRITE_PROTECTED EPERM, EFI_SECURITY_VIOLATION
// EACCES, EFI_OUT_OF_RESOURCES ENOSPC, EFI_NOT_FOUND ENOENT, EFI_DEVICE_ERROR EIO.
// 0 for a success or a warning.  See the .cpp for the others.
int ErrnoOfStatus(EFI_STATUS status);

// Whether efivarfs creates the file of this variable without the immutable
// flag: the boot manager's variables under EFI_GLOBAL_VARIABLE (Boot*, Driver*,
// ConIn, ConOut, ErrOut and their Dev forms, Lang, PlatformLang, Timeout,
// OsIndications) and every variable under the Linux crash-record GUID.
bool IsRemovableVariable(std::u16string_view name, const EFI_GUID& guid);

struct EfivarStat {
  uint64_t inode = 0;
  uint64_t size = 0;  // 4 + data size; 0 for an entry not yet written
  bool immutable = false;
};

struct EfivarFsInfo {
  uint64_t maximumStorageSize = 0;
  uint64_t remainingStorageSize = 0;
};

class EfivarFs {
 public:
  struct Options {
    // Refuse every change (EROFS) and never commit.
    bool readOnly = false;
    // The largest write taken as one SetVariable; a larger one is refused
    // with EFBIG rather than sent in pieces (the FUSE binding sets it from
    // the kernel's largest single request).
    size_t writeLimit = size_t(1) << 20;
  };
  // Called after every request that the driver accepted and that may have
  // changed the store: writes the image back.  0 or an errno.
  using CommitFn = std::function<int()>;

  EfivarFs(Client& client, Options options, CommitFn commit);
  // Asked before every request that could change the store (0 or an errno
  // that refuses it, so that nothing reaches the driver).
  using GuardFn = std::function<int()>;
  void SetChangeGuard(GuardFn guard) { guard_ = std::move(guard); }

  // A file of the directory by name: ENOENT when no variable and no created
  // entry has it (a name that is not Name-GUID included).
  int Lookup(std::string_view fileName, EfivarStat& out);
  int GetAttr(uint64_t inode, EfivarStat& out);
  // Every file: the driver's variables, then the entries created and not yet
  // written.  Names that cannot be file names (empty, or holding '/') are left
  // out.
  int List(std::vector<std::pair<std::string, uint64_t>>& out);
  // The file's content: attributes and data.  Empty for an entry not yet written.
  int Read(uint64_t inode, Bytes& content);
  // One SetVariable from one write of 4 bytes of attributes and the data,
  // on a file opened for writing (Open or Create checked the flags).
  int Write(uint64_t inode, const uint8_t* data, size_t size);
  // Checks made when a file is opened: for writing, not on a read-only mount
  // and not while immutable.
  int Open(uint64_t inode, bool forWrite);
  // A new, empty entry: EINVAL for a name that is not Name-GUID, EEXIST when
  // the variable exists.
  int Create(std::string_view fileName, EfivarStat& out);
  int Unlink(std::string_view fileName);
  // Truncation (O_TRUNC): allowed where a write is, changes nothing (the next
  // write replaces the whole variable anyway).
  int Truncate(uint64_t inode);
  int GetFlags(uint64_t inode, uint32_t& flags);
  // Only FS_IMMUTABLE_FL may be set or cleared; other bits are EOPNOTSUPP.
  int SetFlags(uint64_t inode, uint32_t flags);
  int StatFs(EfivarFsInfo& out);

  bool ReadOnly() const { return options_.readOnly; }
  size_t WriteLimit() const { return options_.writeLimit; }
  void SetWriteLimit(size_t limit) { options_.writeLimit = limit; }

 private:
  struct Entry {
    std::u16string name;
    EFI_GUID guid{};
    std::string fileName;  // canonical: GUID in lower case
    bool immutable = false;
    bool pending = false;  // created, not yet written
  };
  // The entry of a file name (made on first sight); null when the name is not Name-GUID.
  Entry* EntryOf(std::string_view fileName, uint64_t* inode);
  Entry* EntryOf(uint64_t inode);
  // Asks the driver whether the variable exists, and its data size.  0,
  // ENOENT, or another errno.
  int Probe(const Entry& e, uint64_t& dataSize);
  int Stat(uint64_t inode, Entry& e, EfivarStat& out);
  int Commit();

  Client& client_;
  Options options_;
  CommitFn commit_;
  GuardFn guard_;
  std::vector<Entry> entries_;             // inode = index + 2
  std::map<std::string, size_t> byName_;  // canonical file name -> index
};

}  // namespace smmvar
