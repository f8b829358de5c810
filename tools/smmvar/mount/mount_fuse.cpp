#define FUSE_USE_VERSION 35
#include "smmvar/mount/mount_fuse.h"

#include <fcntl.h>
#include <fuse3/fuse_lowlevel.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace smmvar {

namespace {

// The largest single write the kernel sends (it splits larger ones, and
// EfivarFs must never see a piece of a write as a whole one).
constexpr unsigned kMaxWrite = 1u << 20;

struct OpenFile {
  Bytes content;  // read at offset 0, served from here for the rest of that read
  bool loaded = false;
};

using DirList = std::vector<std::pair<std::string, uint64_t>>;

// How long the kernel may keep names and attributes.  The mount is the
// image's only writer while it holds the lock, so nothing changes behind its
// back: every change it makes itself invalidates what the kernel holds.
constexpr double kCacheSeconds = 3600;

// Names the kernel may still hold in its cache after their variable went
// away, dropped from the kernel's cache by a thread of their own: dropping a
// name takes the directory's lock, which a request being served may hold.
class EntryDropper {
 public:
  ~EntryDropper() { Stop(); }
  void Start(fuse_session* se) {
    se_ = se;
    thread_ = std::thread([this] { Run(); });
  }
  void Drop(std::string name) {
    if (!thread_.joinable()) return;
    std::lock_guard<std::mutex> l(m_);
    names_.push_back(std::move(name));
    cv_.notify_one();
  }
  void Stop() {
    if (!thread_.joinable()) return;
    {
      std::lock_guard<std::mutex> l(m_);
      stop_ = true;
      cv_.notify_one();
    }
    thread_.join();
  }

 private:
  void Run() {
    std::unique_lock<std::mutex> l(m_);
    for (;;) {
      cv_.wait(l, [this] { return stop_ || !names_.empty(); });
      if (stop_) return;
      std::string name = std::move(names_.front());
      names_.pop_front();
      l.unlock();
      (void)fuse_lowlevel_notify_inval_entry(se_, kRootInode, name.c_str(), name.size());
      l.lock();
    }
  }
  fuse_session* se_ = nullptr;
  std::thread thread_;
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::string> names_;
  bool stop_ = false;
};

struct Server {
  EfivarFs* fs = nullptr;
  bool readOnly = false;
  uid_t uid = 0;
  gid_t gid = 0;
  time_t mounted = 0;
  // Every open file and directory, by the handle the kernel holds.  The server
  // owns them: the kernel may unmount before it releases the last ones, and
  // what is still open then goes with the server.
  std::map<uint64_t, std::unique_ptr<OpenFile>> files;
  std::map<uint64_t, std::unique_ptr<DirList>> dirs;
  uint64_t nextHandle = 1;
  // The session, once mounted, and every file the kernel was told of, by inode.
  fuse_session* session = nullptr;
  struct Known {
    std::string name;
    uint64_t size;  // as last told
  };
  std::map<fuse_ino_t, Known> known;
  EntryDropper dropper;
};

Server& Of(fuse_req_t req) { return *static_cast<Server*>(fuse_req_userdata(req)); }

struct stat DirStat(const Server& s) {
  struct stat st {};
  st.st_ino = kRootInode;
  st.st_mode = S_IFDIR | 0755;
  st.st_nlink = 2;
  st.st_uid = s.uid;
  st.st_gid = s.gid;
  st.st_atime = st.st_mtime = st.st_ctime = s.mounted;
  return st;
}

struct stat FileStat(const Server& s, const EfivarStat& v) {
  struct stat st {};
  st.st_ino = v.inode;
  st.st_mode = S_IFREG | 0644;
  st.st_nlink = 1;
  st.st_uid = s.uid;
  st.st_gid = s.gid;
  st.st_size = off_t(v.size);
  st.st_blksize = 4096;
  st.st_blocks = off_t((v.size + 511) / 512);
  st.st_atime = st.st_mtime = st.st_ctime = s.mounted;
  return st;
}

// Names and attributes are cached by the kernel (kCacheSeconds) until a
// change of the mount's own makes them stale (Changed).
fuse_entry_param Entry(Server& s, const EfivarStat& v, const char* name) {
  fuse_entry_param e{};
  e.ino = v.inode;
  e.generation = 1;
  e.attr = FileStat(s, v);
  e.attr_timeout = kCacheSeconds;
  e.entry_timeout = kCacheSeconds;
  s.known[v.inode] = {name, v.size};
  return e;
}

// After a request that may have changed variables (a write may change
// others too, Secure Boot's mode variables with its keys): the kernel drops
// the attributes of each file whose size changed, and the name of each
// variable that is gone.  Dropping attributes takes no lock a request could
// hold: it is done at once, before the request is answered, so that the
// caller's next stat sees the change.
void Changed(Server& s) {
  if (s.session == nullptr) return;
  for (auto it = s.known.begin(); it != s.known.end();) {
    EfivarStat v;
    const bool gone = s.fs->GetAttr(it->first, v) != 0;
    if (gone || v.size != it->second.size) (void)fuse_lowlevel_notify_inval_inode(s.session, it->first, -1, 0);
    if (gone) {
      s.dropper.Drop(it->second.name);
      it = s.known.erase(it);
    } else {
      it->second.size = v.size;
      ++it;
    }
  }
}

void Init(void* userdata, fuse_conn_info* conn) {
  auto* s = static_cast<Server*>(userdata);
  if (conn->max_write > kMaxWrite) conn->max_write = kMaxWrite;
  // A write the kernel would split lies within one page of the largest
  // request (an unaligned caller's buffer spans one page more): refuse
  // those whole instead.
  size_t page = size_t(sysconf(_SC_PAGESIZE));
  s->fs->SetWriteLimit(conn->max_write > page ? conn->max_write - page : 4);
  conn->want &= ~unsigned(FUSE_CAP_WRITEBACK_CACHE);
}

void Lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
  Server& s = Of(req);
  if (parent != kRootInode) return void(fuse_reply_err(req, ENOENT));
  EfivarStat v;
  if (int r = s.fs->Lookup(name, v)) return void(fuse_reply_err(req, r));
  fuse_entry_param e = Entry(s, v, name);
  fuse_reply_entry(req, &e);
}

void Forget(fuse_req_t req, fuse_ino_t, uint64_t) { fuse_reply_none(req); }

void GetAttr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
  Server& s = Of(req);
  if (ino == kRootInode) {
    struct stat st = DirStat(s);
    return void(fuse_reply_attr(req, &st, kCacheSeconds));
  }
  EfivarStat v;
  if (int r = s.fs->GetAttr(ino, v)) return void(fuse_reply_err(req, r));
  if (auto it = s.known.find(ino); it != s.known.end()) it->second.size = v.size;
  struct stat st = FileStat(s, v);
  fuse_reply_attr(req, &st, kCacheSeconds);
}

void SetAttr(fuse_req_t req, fuse_ino_t ino, struct stat*, int toSet, fuse_file_info*) {
  Server& s = Of(req);
  if (ino == kRootInode) return void(fuse_reply_err(req, EPERM));
  // Truncation is allowed where a write is and changes no variable; owner,
  // mode and times are not the firmware's to keep, and stay as shown.
  if (toSet & FUSE_SET_ATTR_SIZE) {
    const int r = s.fs->Truncate(ino);
    Changed(s);
    if (r) return void(fuse_reply_err(req, r));
  }
  EfivarStat v;
  if (int r = s.fs->GetAttr(ino, v)) return void(fuse_reply_err(req, r));
  struct stat st = FileStat(s, v);
  fuse_reply_attr(req, &st, kCacheSeconds);
}

void OpenDir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  Server& s = Of(req);
  if (ino != kRootInode) return void(fuse_reply_err(req, ENOTDIR));
  // The listing is taken once per opening, so that offsets stay stable.
  auto list = std::make_unique<DirList>();
  if (int r = s.fs->List(*list)) return void(fuse_reply_err(req, r));
  fi->fh = s.nextHandle++;
  s.dirs[fi->fh] = std::move(list);
  if (fuse_reply_open(req, fi) != 0) s.dirs.erase(fi->fh);
}

void ReadDir(fuse_req_t req, fuse_ino_t, size_t size, off_t off, fuse_file_info* fi) {
  auto it = Of(req).dirs.find(fi->fh);
  if (it == Of(req).dirs.end()) return void(fuse_reply_err(req, EBADF));
  const DirList& list = *it->second;
  std::vector<char> buf(size);
  size_t used = 0;
  // Offsets: 0 ".", 1 "..", then the files; each entry carries the next one's.
  for (size_t i = size_t(off); i < list.size() + 2; ++i) {
    struct stat st {};
    std::string name;
    if (i < 2) {
      name = i == 0 ? "." : "..";
      st.st_ino = kRootInode;
      st.st_mode = S_IFDIR;
    } else {
      name = list[i - 2].first;
      st.st_ino = list[i - 2].second;
      st.st_mode = S_IFREG;
    }
    size_t n = fuse_add_direntry(req, buf.data() + used, size - used, name.c_str(), &st, off_t(i + 1));
    if (n > size - used) break;
    used += n;
  }
  fuse_reply_buf(req, buf.data(), used);
}

void ReleaseDir(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
  Of(req).dirs.erase(fi->fh);
  fuse_reply_err(req, 0);
}

// Every file is opened for direct I/O: reads and writes reach the driver.
void PrepareOpen(Server& s, fuse_file_info* fi) {
  fi->fh = s.nextHandle++;
  s.files[fi->fh] = std::make_unique<OpenFile>();
  fi->direct_io = 1;
  fi->keep_cache = 0;
}

void Open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  Server& s = Of(req);
  if (ino == kRootInode) return void(fuse_reply_err(req, EISDIR));
  bool forWrite = (fi->flags & O_ACCMODE) != O_RDONLY;
  if (int r = s.fs->Open(ino, forWrite)) return void(fuse_reply_err(req, r));
  if (forWrite && (fi->flags & O_TRUNC)) {
    const int r = s.fs->Truncate(ino);
    Changed(s);
    if (r) return void(fuse_reply_err(req, r));
  }
  EfivarStat v;
  if (int r = s.fs->GetAttr(ino, v)) return void(fuse_reply_err(req, r));
  PrepareOpen(s, fi);
  if (fuse_reply_open(req, fi) != 0) s.files.erase(fi->fh);
}

void Read(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi) {
  Server& s = Of(req);
  auto it = s.files.find(fi->fh);
  if (it == s.files.end()) return void(fuse_reply_err(req, EBADF));
  OpenFile* f = it->second.get();
  // A read from the start asks the driver; the rest of that read is served
  // from what it answered, so that the pieces fit together.
  if (off == 0 || !f->loaded) {
    if (int r = s.fs->Read(ino, f->content)) return void(fuse_reply_err(req, r));
    f->loaded = true;
  }
  if (uint64_t(off) >= f->content.size()) return void(fuse_reply_buf(req, nullptr, 0));
  size_t n = std::min(size, f->content.size() - size_t(off));
  fuse_reply_buf(req, reinterpret_cast<const char*>(f->content.data()) + off, n);
}

void Write(fuse_req_t req, fuse_ino_t ino, const char* buf, size_t size, off_t, fuse_file_info* fi) {
  Server& s = Of(req);
  auto it = s.files.find(fi->fh);
  if (it == s.files.end()) return void(fuse_reply_err(req, EBADF));
  it->second->loaded = false;
  const int r = s.fs->Write(ino, reinterpret_cast<const uint8_t*>(buf), size);
  Changed(s);
  if (r) return void(fuse_reply_err(req, r));
  fuse_reply_write(req, size);
}

void Flush(fuse_req_t req, fuse_ino_t, fuse_file_info*) { fuse_reply_err(req, 0); }
void Fsync(fuse_req_t req, fuse_ino_t, int, fuse_file_info*) { fuse_reply_err(req, 0); }

void Release(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
  Of(req).files.erase(fi->fh);
  fuse_reply_err(req, 0);
}

void Create(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, fuse_file_info* fi) {
  Server& s = Of(req);
  if (parent != kRootInode) return void(fuse_reply_err(req, ENOENT));
  if (!S_ISREG(mode)) return void(fuse_reply_err(req, EPERM));
  EfivarStat v;
  if (int r = s.fs->Create(name, v)) return void(fuse_reply_err(req, r));
  fuse_entry_param e = Entry(s, v, name);
  PrepareOpen(s, fi);
  if (fuse_reply_create(req, &e, fi) != 0) s.files.erase(fi->fh);
}

void MkNod(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, dev_t) {
  Server& s = Of(req);
  if (parent != kRootInode) return void(fuse_reply_err(req, ENOENT));
  if (!S_ISREG(mode)) return void(fuse_reply_err(req, EPERM));
  EfivarStat v;
  if (int r = s.fs->Create(name, v)) return void(fuse_reply_err(req, r));
  fuse_entry_param e = Entry(s, v, name);
  fuse_reply_entry(req, &e);
}

void Unlink(fuse_req_t req, fuse_ino_t parent, const char* name) {
  Server& s = Of(req);
  if (parent != kRootInode) return void(fuse_reply_err(req, ENOENT));
  const int r = s.fs->Unlink(name);
  Changed(s);
  fuse_reply_err(req, r);
}

// The flag ioctls arrive with the kernel's own sizes: 4 bytes when they come
// through its file-attribute path, the size in the command otherwise.  The
// extended form (struct fsxattr) carries the same one flag.
void Ioctl(fuse_req_t req, fuse_ino_t ino, unsigned int cmd, void*, fuse_file_info*, unsigned, const void* inBuf,
           size_t inSize, size_t outSize) {
  Server& s = Of(req);
  if (cmd == unsigned(FS_IOC_GETFLAGS) || cmd == unsigned(FS_IOC32_GETFLAGS)) {
    uint32_t flags = 0;
    if (ino != kRootInode)
      if (int r = s.fs->GetFlags(ino, flags)) return void(fuse_reply_err(req, r));
    if (outSize < 4) return void(fuse_reply_err(req, EINVAL));
    uint8_t out[8] = {uint8_t(flags), uint8_t(flags >> 8), uint8_t(flags >> 16), uint8_t(flags >> 24), 0, 0, 0, 0};
    return void(fuse_reply_ioctl(req, 0, out, std::min<size_t>(outSize, sizeof out)));
  }
  if (cmd == unsigned(FS_IOC_SETFLAGS) || cmd == unsigned(FS_IOC32_SETFLAGS)) {
    if (inSize < 4) return void(fuse_reply_err(req, EINVAL));
    const auto* in = static_cast<const uint8_t*>(inBuf);
    uint32_t flags = uint32_t(in[0]) | uint32_t(in[1]) << 8 | uint32_t(in[2]) << 16 | uint32_t(in[3]) << 24;
    if (ino == kRootInode) return void(fuse_reply_err(req, flags ? EOPNOTSUPP : 0));
    const int r = s.fs->SetFlags(ino, flags);
    Changed(s);
    if (r) return void(fuse_reply_err(req, r));
    return void(fuse_reply_ioctl(req, 0, nullptr, 0));
  }
  // The kernel reads the old flags in this form before it changes them.
  if (cmd == unsigned(FS_IOC_FSGETXATTR)) {
    uint32_t flags = 0;
    if (ino != kRootInode)
      if (int r = s.fs->GetFlags(ino, flags)) return void(fuse_reply_err(req, r));
    struct fsxattr fa {};
    fa.fsx_xflags = (flags & kFsImmutableFlag) ? FS_XFLAG_IMMUTABLE : 0;
    if (outSize < sizeof fa) return void(fuse_reply_err(req, EINVAL));
    return void(fuse_reply_ioctl(req, 0, &fa, sizeof fa));
  }
  if (cmd == unsigned(FS_IOC_FSSETXATTR)) {
    struct fsxattr fa {};
    if (inSize < sizeof fa) return void(fuse_reply_err(req, EINVAL));
    std::memcpy(&fa, inBuf, sizeof fa);
    if (fa.fsx_xflags & ~uint32_t(FS_XFLAG_IMMUTABLE)) return void(fuse_reply_err(req, EOPNOTSUPP));
    if (ino == kRootInode) return void(fuse_reply_err(req, fa.fsx_xflags ? EOPNOTSUPP : 0));
    uint32_t flags = (fa.fsx_xflags & FS_XFLAG_IMMUTABLE) ? kFsImmutableFlag : 0;
    const int r = s.fs->SetFlags(ino, flags);
    Changed(s);
    if (r) return void(fuse_reply_err(req, r));
    return void(fuse_reply_ioctl(req, 0, nullptr, 0));
  }
  fuse_reply_err(req, ENOTTY);
}

void StatFs(fuse_req_t req, fuse_ino_t) {
  Server& s = Of(req);
  EfivarFsInfo info;
  s.fs->StatFs(info);
  struct statvfs st {};
  st.f_bsize = 4096;
  st.f_frsize = 4096;
  st.f_blocks = info.maximumStorageSize / 4096;
  st.f_bfree = st.f_bavail = info.remainingStorageSize / 4096;
  st.f_namemax = 255;
  if (s.readOnly) st.f_flag |= ST_RDONLY;
  fuse_reply_statfs(req, &st);
}

const fuse_lowlevel_ops kOps = [] {
  fuse_lowlevel_ops o{};
  o.init = Init;
  o.lookup = Lookup;
  o.forget = Forget;
  o.getattr = GetAttr;
  o.setattr = SetAttr;
  o.opendir = OpenDir;
  o.readdir = ReadDir;
  o.releasedir = ReleaseDir;
  o.open = Open;
  o.read = Read;
  o.write = Write;
  o.flush = Flush;
  o.fsync = Fsync;
  o.release = Release;
  o.create = Create;
  o.mknod = MkNod;
  o.unlink = Unlink;
  o.ioctl = Ioctl;
  o.statfs = StatFs;
  return o;
}();

// A value for a mount option: commas and backslashes escaped, as libfuse reads them.
std::string OptionValue(const std::string& v) {
  std::string out;
  for (char ch : v) {
    if (ch == ',' || ch == '\\') out += '\\';
    out += ch;
  }
  return out;
}

}  // namespace

struct FuseMount::Impl {
  Server server;
  fuse_session* session = nullptr;
  bool mounted = false;
  bool signals = false;
};

FuseMount::FuseMount() : impl_(std::make_unique<Impl>()) {}

FuseMount::~FuseMount() {
  impl_->server.dropper.Stop();
  impl_->server.session = nullptr;
  if (impl_->signals) fuse_remove_signal_handlers(impl_->session);
  if (impl_->mounted) fuse_session_unmount(impl_->session);
  if (impl_->session) fuse_session_destroy(impl_->session);
}

bool FuseMount::Mount(EfivarFs& fs, const FuseMountOptions& options, std::string& reason) {
  Impl& m = *impl_;
  m.server.fs = &fs;
  m.server.readOnly = options.readOnly;
  m.server.uid = ::geteuid();
  m.server.gid = ::getegid();
  m.server.mounted = std::time(nullptr);
  std::string opts = "fsname=" + OptionValue(options.source) + ",subtype=smmvar,default_permissions";
  if (options.readOnly) opts += ",ro";
  const char* argv[] = {"smmvar", "-o", opts.c_str()};
  fuse_args args = FUSE_ARGS_INIT(3, const_cast<char**>(argv));
  m.session = fuse_session_new(&args, &kOps, sizeof kOps, &m.server);
  fuse_opt_free_args(&args);
  if (!m.session) {
    reason = "libfuse refused the session options";
    return false;
  }
  if (fuse_session_mount(m.session, options.dir.c_str()) != 0) {
    reason = "cannot mount on " + options.dir + " (is /dev/fuse there, and may this user mount?)";
    return false;
  }
  m.mounted = true;
  m.server.session = m.session;
  m.server.dropper.Start(m.session);
  if (options.handleSignals) {
    if (fuse_set_signal_handlers(m.session) != 0) {
      reason = "cannot install the signal handlers";
      return false;
    }
    m.signals = true;
  }
  return true;
}

int FuseMount::Serve() {
  Impl& m = *impl_;
  if (!m.mounted) return ENOTCONN;
  int r = fuse_session_loop(m.session);
  m.server.dropper.Stop();
  m.server.session = nullptr;
  if (m.signals) {
    fuse_remove_signal_handlers(m.session);
    m.signals = false;
  }
  fuse_session_unmount(m.session);
  m.mounted = false;
  // The loop ends with 0 on an unmount and with the signal's number on a
  // handled signal; both are a normal end.
  return r < 0 ? -r : 0;
}

}  // namespace smmvar
