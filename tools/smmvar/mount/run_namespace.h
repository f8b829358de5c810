// The private mount namespace of `smmvar run`: a place at
// /sys/firmware/efi/efivars for the image's variables, seen by the command
// run there and its children only.
//
// Without root the namespace is made inside a new user namespace, in which
// the caller is root (uid and gid 0 mapped to the caller's own): that needs
// unprivileged user namespaces, and FUSE mounts in them (Linux 4.18).
#pragma once

#include <string>

namespace smmvar {

// The directory the variables are mounted at, and the one the mount
// program's stand-in and the real one are kept in.
inline constexpr const char* kRunEfivarsDir = "/sys/firmware/efi/efivars";
inline constexpr const char* kRunPrivateDir = "/sys/firmware/.smmvar-run";

// Moves this process into a new private mount namespace (and a user
// namespace when not root) and makes kRunEfivarsDir an empty directory
// there: /sys/firmware becomes a tmpfs with the host's entries bound into
// it again, and efi/efivars made when the host has none.  False with a
// reason in the host's words.
bool EnterRunNamespace(std::string& reason);

// Covers the mount program, in the namespace only, with a script that lists
// the mount at kRunEfivarsDir (type fsType) as type efivarfs: efitools find
// the variables by 'mount -l'.  False with a reason.
bool ShowMountAsEfivarfs(const std::string& fsType, std::string& reason);

}  // namespace smmvar
