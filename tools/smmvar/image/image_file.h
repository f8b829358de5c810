// The files the tool reads and writes, and the image file it holds while a
// command runs.
//
// Locking.  Every command locks the image with flock(2) before it reads it and
// holds the lock until it ends: shared for a command that only reads, exclusive
// for one that writes (and for `mount` and `session` for their whole run).
// flock is taken on the open file, not by the process, so two commands in one
// process (a mount thread and a command in the tests) exclude each other as
// two processes do; the kernel drops the lock when its holder dies, also by
// SIGKILL, so nothing stale ever stays behind.  The tool writes no lock note:
// who holds a lock is read from the kernel's own tables when it is needed (the
// mount table names a mount's directory, /proc/locks the holder's pid).
//
// Durability.  Under a writing boot the image file is the flash: every range a
// program or erase of the driver changed is written (pwrite) and made durable
// (fdatasync) before the driver issues its next flash operation.  So a command
// cut off anywhere (killed, or the host losing power) leaves the file as a
// power cut of the flash at that operation leaves the part, which the driver's
// recovery handles at the next boot; a request that was answered is on disk.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "smmvar/base/text.h"
#include "smmvar/image/flash_sink.h"

namespace smmvar {

// The largest file the tool reads as an image or as input: no flash part
// holds more (256 MiB, a 2 Gbit part).  Larger files are refused before any
// byte of them is read.
inline constexpr uint64_t kMaxImageSize = uint64_t(256) << 20;

// A whole file, read with one read into `out` (a file larger than
// kMaxImageSize is refused first).
bool ReadFile(const std::string& path, Bytes& out, std::string& reason);
// Creates or replaces path with data.
bool WriteFile(const std::string& path, ByteSpan data, std::string& reason);
// False for a file without any write permission bit, even for root.
bool FileWritable(const std::string& path);
// Writes data to a new file beside path, makes it durable and moves it to
// path in one step, so that nobody ever sees a half-written image there.
// replace false: only when path does not exist yet (else false with
// `existed` set and path untouched).
bool PublishFile(const std::string& path, ByteSpan data, bool replace, bool& existed, std::string& reason);
// Replaces the existing file at path (the file a symbolic link there names)
// with data as PublishFile does, keeping its permissions and, where this
// process may set it, its owner.
bool ReplaceFile(const std::string& path, ByteSpan data, std::string& reason);

// The bytes of an image: a buffer of their own, or a private mapping of the
// file (MapPrivate), whose pages are read from the file only when something
// looks at them.  Either way they may be written in place; such changes stay
// in memory.  What changes the size (resize, assign, a Bytes moved in) makes
// them a buffer of their own, so it must happen before anything keeps a
// pointer into them (a boot of the driver).
class ImageBytes {
 public:
  ImageBytes() = default;
  ~ImageBytes() { Unmap(); }
  ImageBytes(const ImageBytes&) = delete;
  ImageBytes& operator=(const ImageBytes& other);  // a copy of its own
  ImageBytes& operator=(Bytes&& bytes);

  const uint8_t* data() const { return map_ ? map_ : own_.data(); }
  uint8_t* data() { return map_ ? map_ : own_.data(); }
  size_t size() const { return map_ ? mapSize_ : own_.size(); }
  bool empty() const { return size() == 0; }
  const uint8_t& operator[](size_t i) const { return data()[i]; }
  uint8_t& operator[](size_t i) { return data()[i]; }
  const uint8_t* begin() const { return data(); }
  const uint8_t* end() const { return data() + size(); }
  uint8_t* begin() { return data(); }
  uint8_t* end() { return data() + size(); }
  operator ByteSpan() const { return ByteSpan(data(), size()); }
  // The bytes for a writer that keeps a pointer into them (a boot's flash).
  std::span<uint8_t> Mutable() {
    handedOut_ = true;
    return std::span<uint8_t>(data(), size());
  }

  void resize(size_t n, uint8_t fill);
  void assign(size_t n, uint8_t fill);
  // The bytes as their own buffer, for a caller that wants one.
  Bytes& Buffer();
  // The first `size` bytes of the open file fd, mapped privately; false
  // (and the bytes as they were) when the system refuses.
  bool MapPrivate(int fd, size_t size);
  bool Mapped() const { return map_ != nullptr; }
  // The open file behind a mapping that nothing has been handed to write yet
  // (Mutable), whose pages are the file's still; -1: none.
  int PristineFile() const { return map_ && !handedOut_ ? fd_ : -1; }

 private:
  void Unmap();
  Bytes own_;
  uint8_t* map_ = nullptr;
  size_t mapSize_ = 0;
  size_t mapLength_ = 0;  // whole pages
  int fd_ = -1;
  bool handedOut_ = false;
};
bool operator==(const ImageBytes& a, const ImageBytes& b);

// The image file of one command: open, locked, and (under a writing boot) the
// place every flash change of the driver goes to at once.
class ImageFile : public FlashSink {
 public:
  ImageFile() = default;
  ~ImageFile() override;
  ImageFile(const ImageFile&) = delete;
  ImageFile& operator=(const ImageFile&) = delete;

  // Opens path for reading, or for reading and writing.  False with a reason.
  bool Open(const std::string& path, bool writable, std::string& reason);
  // One attempt at the lock, shared or exclusive.  The file at the path is the
  // one locked: a file replaced meanwhile (create --force) is opened again.
  enum class Lock { Taken, Busy, Failed };
  Lock TryLock(bool exclusive, std::string& reason);
  // The whole file, with one read into `out`.
  bool ReadAll(Bytes& out, std::string& reason);
  // The whole file: for a file opened read-only, a private mapping of it
  // (read as it is used; see ImageBytes), else read into a buffer.  The
  // bytes of a mapping that the file no longer reaches read as 0xFF, and
  // Shrank() then says so.
  bool ReadAll(ImageBytes& out, std::string& reason);
  // Whether a page of some mapped file was found past its end since the
  // file was opened: the file was cut short under the lock.
  bool Shrank() const;
  // The processes that hold a lock on the file (from /proc/locks); empty when
  // the kernel does not tell.
  std::vector<pid_t> LockHolders() const;

  bool IsOpen() const { return fd_ >= 0; }
  bool Writable() const { return writable_; }
  const std::string& Path() const { return path_; }
  // Changes written so far, and the first write that failed (empty: none).
  uint64_t Writes() const { return writes_; }
  const std::string& Failure() const { return failure_; }

  // FlashSink: the range goes to the file and is made durable before this
  // returns, after every earlier range (an unordered one is only written).
  bool Keep(uint64_t offset, const uint8_t* bytes, uint64_t size) override;
  bool KeepUnordered(uint64_t offset, const uint8_t* bytes, uint64_t size) override;
  bool Flush() override;

 private:
  void Close();
  std::string path_;
  int fd_ = -1;
  bool writable_ = false;
  uint64_t writes_ = 0;
  uint64_t lostAtOpen_ = 0;  // host::FilePagesLost() when the file was opened
  bool unsynced_ = false;  // ranges written since the last fdatasync
  std::string failure_;
};

}  // namespace smmvar
