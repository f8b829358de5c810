// smmvar mount DIR / smmvar umount DIR: a flash image's variables as a live
// efivarfs, served by the driver booted over the image (see efivarfs.h for the
// file semantics and docs/smmvar.md for the command).
#pragma once

#include <string>

#include "smmvar/commands/tool_internal.h"
#ifdef SMMVAR_HAVE_FUSE
#include <memory>

#include "smmvar/mount/efivarfs.h"
#include "smmvar/mount/mount_fuse.h"
#endif

namespace smmvar {

int CmdMount(Ctx& c);
int CmdUmount(Ctx& c);

// Whether this build can mount (libfuse3 was found when it was configured).
bool MountSupported();

// The file-system type under which smmvar mounts appear in the mount table.
inline constexpr const char* kMountFsType = "fuse.smmvar";
// The prefix of a mount's source: "smmvar:" then the image path.
inline constexpr const char* kMountSourcePrefix = "smmvar:";

#ifdef SMMVAR_HAVE_FUSE
// What mount and run share: the boot over the image (--read-only boots it
// memory-only; the runtime view unless --boot-time; the image named by its
// absolute path, as the mount table shows it), and the image's variables
// mounted at dir.  0 or an exit code; false with a reason.
int BootForMount(Ctx& c, ImageSession& s, bool readOnly);
struct ImageMount {
  std::unique_ptr<EfivarFs> fs;
  FuseMount mount;
};
bool MountImageVariables(ImageSession& s, const std::string& dir, bool readOnly, bool handleSignals, ImageMount& m,
                         std::string& reason);
#endif

// The mount table's entry for a mount point.
struct MountTableEntry {
  std::string mountPoint;
  std::string fsType;  // "fuse.smmvar" for ours
  std::string source;  // "smmvar:" + the image path for ours
};
// Finds the mount at dir (absolute, no trailing '/') in /proc/self/mountinfo.
bool FindMountEntry(const std::string& dir, MountTableEntry& out);
// Finds an smmvar mount of the image file at path.
bool FindMountOfImage(const std::string& path, MountTableEntry& out);

}  // namespace smmvar
