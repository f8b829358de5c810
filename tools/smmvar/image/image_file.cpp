#include "smmvar/image/image_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "host/file_pages.h"

namespace smmvar {

namespace {

std::string Errno(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + std::strerror(errno);
}

std::string TooLarge(const std::string& path, uint64_t size) {
  return path + " holds " + std::to_string(size) + " bytes, more than any flash part (" +
         std::to_string(kMaxImageSize >> 20) + " MiB); it was not read";
}

// Reads the open file whole into out: a regular file with one read into a
// buffer of its size, anything else (a pipe) until its end.  At most
// kMaxImageSize bytes either way.
bool ReadWhole(int fd, const std::string& path, Bytes& out, std::string& reason) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return reason = Errno("cannot stat", path), false;
  if (S_ISREG(st.st_mode)) {
    if (uint64_t(st.st_size) > kMaxImageSize) return reason = TooLarge(path, uint64_t(st.st_size)), false;
    out.resize(size_t(st.st_size));
  } else {
    out.clear();
  }
  const bool regular = S_ISREG(st.st_mode);
  size_t have = 0;
  for (;;) {
    if (have == out.size()) {
      if (regular) break;
      if (out.size() >= kMaxImageSize) return reason = TooLarge(path, out.size() + 1), false;
      out.resize(std::min<size_t>(kMaxImageSize, out.size() + 65536));
    }
    ssize_t n = regular ? ::pread(fd, out.data() + have, out.size() - have, off_t(have))
                        : ::read(fd, out.data() + have, out.size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return reason = Errno("cannot read", path), false;
    if (n == 0) break;  // the end, or a file that shrank meanwhile
    have += size_t(n);
  }
  out.resize(have);
  return true;
}

bool WriteWhole(int fd, const uint8_t* data, uint64_t size, uint64_t offset) {
  while (size > 0) {
    ssize_t n = ::pwrite(fd, data, size, off_t(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    data += n, size -= uint64_t(n), offset += uint64_t(n);
  }
  return true;
}

std::string DirectoryOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

// ---- plain files ---------------------------------------------------------------------

bool ReadFile(const std::string& path, Bytes& out, std::string& reason) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return reason = path + ": " + std::strerror(errno), false;  // as cat says it
  bool ok = ReadWhole(fd, path, out, reason);
  ::close(fd);
  return ok;
}

bool WriteFile(const std::string& path, ByteSpan data, std::string& reason) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return reason = Errno("cannot write", path), false;
  bool ok = WriteWhole(fd, data.data(), data.size(), 0);
  if (!ok) reason = Errno("cannot write", path);
  if (::close(fd) != 0 && ok) reason = Errno("cannot write", path), ok = false;
  return ok;
}

bool FileWritable(const std::string& path) {
  // A file without any write permission bit is read-only to the tool even for
  // root, who could write it anyway: the user made it read-only on purpose.
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !(st.st_mode & 0222)) return false;
  return ::access(path.c_str(), W_OK) == 0;
}

namespace {

// PublishFile, with the new file given the permissions and owner of `like` when it is not null.
bool Publish(const std::string& path, ByteSpan data, bool replace, bool& existed, std::string& reason,
             const struct stat* like) {
  existed = false;
  // The new file beside its place, so that the move stays on one file system.
  static std::atomic<unsigned> serial{0};
  std::string temp;
  int fd = -1;
  for (unsigned attempt = 0; fd < 0 && attempt < 100; ++attempt) {
    temp = path + ".new-" + std::to_string(::getpid()) + "-" + std::to_string(serial++);
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) return reason = Errno("cannot write", temp), false;
  }
  if (fd < 0) return reason = "cannot write a new file beside " + path, false;
  if (like) {
    // Only root may give a file away; anybody else's new file stays theirs.
    (void)::fchown(fd, like->st_uid, like->st_gid);
    (void)::fchmod(fd, like->st_mode & 07777);  // on a file of one's own this does not fail
  }
  bool ok = WriteWhole(fd, data.data(), data.size(), 0) && ::fsync(fd) == 0;
  if (!ok) reason = Errno("cannot write", temp);
  if (::close(fd) != 0 && ok) reason = Errno("cannot write", temp), ok = false;
  if (ok && replace && ::rename(temp.c_str(), path.c_str()) != 0) reason = Errno("cannot replace", path), ok = false;
  if (ok && !replace) {
    // link() never replaces; a file system without hard links moves the file
    // with a rename that refuses to replace.
    int r = ::link(temp.c_str(), path.c_str());
    if (r != 0 && (errno == EPERM || errno == EOPNOTSUPP || errno == EMLINK))
      r = ::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE);
    if (r != 0) {
      existed = errno == EEXIST;
      reason = existed ? path + " exists" : Errno("cannot create", path);
      ok = false;
    }
  }
  ::unlink(temp.c_str());  // gone already after a rename
  if (!ok) return false;
  // The new name itself is durable once the directory is.
  int dir = ::open(DirectoryOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    (void)::fsync(dir);  // some file systems refuse fsync on a directory; the file itself is on disk
    ::close(dir);
  }
  return true;
}

}  // namespace

bool PublishFile(const std::string& path, ByteSpan data, bool replace, bool& existed, std::string& reason) {
  return Publish(path, data, replace, existed, reason, nullptr);
}

bool ReplaceFile(const std::string& path, ByteSpan data, std::string& reason) {
  char* real = ::realpath(path.c_str(), nullptr);
  if (!real) return reason = Errno("cannot replace", path), false;
  const std::string target = real;
  std::free(real);
  struct stat st;
  if (::stat(target.c_str(), &st) != 0) return reason = Errno("cannot replace", path), false;
  bool existed = false;
  return Publish(target, data, true, existed, reason, &st);
}

// ---- an image's bytes ------------------------------------------------------------------

ImageBytes& ImageBytes::operator=(const ImageBytes& other) {
  if (this != &other) {
    Bytes copy(other.begin(), other.end());
    *this = std::move(copy);
  }
  return *this;
}

ImageBytes& ImageBytes::operator=(Bytes&& bytes) {
  Unmap();
  own_ = std::move(bytes);
  return *this;
}

Bytes& ImageBytes::Buffer() {
  if (map_) {
    Bytes copy(begin(), end());
    *this = std::move(copy);
  }
  return own_;
}

void ImageBytes::resize(size_t n, uint8_t fill) { Buffer().resize(n, fill); }
void ImageBytes::assign(size_t n, uint8_t fill) { Buffer().assign(n, fill); }

bool ImageBytes::MapPrivate(int fd, size_t size) {
  if (size == 0) return false;
  const size_t length = (size + host::kFilePageSize - 1) / host::kFilePageSize * host::kFilePageSize;
  void* p = host::MapFilePages(nullptr, length, fd, 0);
  if (p == nullptr) return false;
  Unmap();
  own_.clear();
  own_.shrink_to_fit();
  map_ = static_cast<uint8_t*>(p);
  mapSize_ = size;
  mapLength_ = length;
  fd_ = fd;
  handedOut_ = false;
  return true;
}

void ImageBytes::Unmap() {
  if (!map_) return;
  host::ForgetFilePages(map_, mapLength_);
  ::munmap(map_, mapLength_);
  map_ = nullptr;
  mapSize_ = mapLength_ = 0;
  fd_ = -1;
}

bool operator==(const ImageBytes& a, const ImageBytes& b) {
  return a.size() == b.size() && (a.size() == 0 || std::memcmp(a.data(), b.data(), a.size()) == 0);
}

// ---- the image file ---------------------------------------------------------------------

ImageFile::~ImageFile() { Close(); }

void ImageFile::Close() {
  if (fd_ >= 0) ::close(fd_);  // drops the lock
  fd_ = -1;
}

bool ImageFile::Open(const std::string& path, bool writable, std::string& reason) {
  Close();
  path_ = path;
  writable_ = writable;
  fd_ = ::open(path.c_str(), (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC);
  lostAtOpen_ = host::FilePagesLost();
  if (fd_ < 0) return reason = path + ": " + std::strerror(errno), false;
  return true;
}

ImageFile::Lock ImageFile::TryLock(bool exclusive, std::string& reason) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    if (::flock(fd_, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0) {
      if (errno == EWOULDBLOCK || errno == EINTR) return Lock::Busy;
      reason = Errno("cannot lock", path_);
      return Lock::Failed;
    }
    // Is the locked file still the one at the path?
    struct stat mine, there;
    if (::fstat(fd_, &mine) != 0) return reason = Errno("cannot stat", path_), Lock::Failed;
    if (::stat(path_.c_str(), &there) == 0 && there.st_dev == mine.st_dev && there.st_ino == mine.st_ino)
      return Lock::Taken;
    if (!Open(path_, writable_, reason)) return Lock::Failed;
  }
  reason = path_ + " is being replaced over and over";
  return Lock::Failed;
}

bool ImageFile::ReadAll(Bytes& out, std::string& reason) { return ReadWhole(fd_, path_, out, reason); }

bool ImageFile::ReadAll(ImageBytes& out, std::string& reason) {
  // A command that writes reads the file: its bytes are the flash, and what
  // the driver changes goes to the file in the driver's order (a mapping
  // would let the kernel write it back in its own).
  struct stat st;
  if (!writable_ && ::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 &&
      uint64_t(st.st_size) <= kMaxImageSize && out.MapPrivate(fd_, size_t(st.st_size)))
    return true;
  return ReadWhole(fd_, path_, out.Buffer(), reason);
}

bool ImageFile::Shrank() const { return host::FilePagesLost() != lostAtOpen_; }

std::vector<pid_t> ImageFile::LockHolders() const {
  std::vector<pid_t> pids;
  struct stat st;
  if (fd_ < 0 || ::fstat(fd_, &st) != 0) return pids;
  // Lines such as "1: FLOCK  ADVISORY  WRITE 4242 fe:00:10953698 0 EOF"; a
  // waiter's line has "->" after the number.
  std::ifstream locks("/proc/locks");
  std::string line;
  while (std::getline(locks, line)) {
    std::istringstream f(line);
    std::string n, kind, mode, rw, dev;
    long pid;
    if (!(f >> n >> kind >> mode >> rw >> pid >> dev) || kind != "FLOCK") continue;
    unsigned maj, min;
    unsigned long long ino;
    if (std::sscanf(dev.c_str(), "%x:%x:%llu", &maj, &min, &ino) != 3) continue;
    // A process holding the file through two open descriptions is one holder.
    if (maj == major(st.st_dev) && min == minor(st.st_dev) && ino == st.st_ino &&
        std::find(pids.begin(), pids.end(), pid_t(pid)) == pids.end())
      pids.push_back(pid_t(pid));
  }
  return pids;
}

bool ImageFile::Keep(uint64_t offset, const uint8_t* bytes, uint64_t size) {
  // What was written unordered reaches the disk first.
  return Flush() && KeepUnordered(offset, bytes, size) && Flush();
}

bool ImageFile::KeepUnordered(uint64_t offset, const uint8_t* bytes, uint64_t size) {
  if (!failure_.empty()) return false;
  if (!writable_ || !WriteWhole(fd_, bytes, size, offset)) {
    failure_ = writable_ ? Errno("cannot write", path_) : path_ + " was opened read-only";
    return false;
  }
  unsynced_ = true;
  ++writes_;
  return true;
}

bool ImageFile::Flush() {
  if (!failure_.empty()) return false;
  if (!unsynced_) return true;
  if (::fdatasync(fd_) != 0) {
    failure_ = Errno("cannot write", path_);
    return false;
  }
  unsynced_ = false;
  return true;
}

}  // namespace smmvar
