// The FUSE binding of EfivarFs: the kernel's requests on a mount point become
// EfivarFs calls, one at a time (the driver serves one request at a time, as
// in SMM).  Built only where libfuse3 was found at configure time
// (SMMVAR_HAVE_FUSE).
//
// Files are opened in direct-I/O mode, so that every read and every write
// reaches the driver (nothing is answered from the kernel's page cache), and
// attributes and names are never cached: each stat and each path lookup asks
// the driver again.
//
// statfs: the kernel fills in the file-system type of a FUSE mount itself
// (FUSE_SUPER_MAGIC 0x65735546); efivarfs's magic number 0xDE5E81E4 cannot be
// answered.  libefivar accepts a directory named by $EFIVARFS_PATH whatever
// its type.
#pragma once

#include <memory>
#include <string>

#include "smmvar/mount/efivarfs.h"

namespace smmvar {

struct FuseMountOptions {
  std::string dir;     // the mount point, absolute
  std::string source;  // what the mount table shows as the mount's source
  bool readOnly = false;
  // Install handlers so that SIGINT, SIGTERM and SIGHUP end the session.
  bool handleSignals = false;
};

class FuseMount {
 public:
  FuseMount();
  ~FuseMount();  // unmounts when still mounted
  FuseMount(const FuseMount&) = delete;
  FuseMount& operator=(const FuseMount&) = delete;

  // Mounts fs at options.dir.  False with a reason.
  bool Mount(EfivarFs& fs, const FuseMountOptions& options, std::string& reason);
  // Serves requests until the mount point is unmounted (fusermount3 -u,
  // umount) or a handled signal arrives; then unmounts.  0, or an errno.
  int Serve();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace smmvar
