// A live `smmvar mount` for tests: the command runs in-process (with
// --foreground, on a thread of its own) over a DriverHost, and the test uses
// the mount point through the kernel: plain system calls, or the Linux tools
// (efibootmgr, efivar, mokutil) with $EFIVARFS_PATH set to it.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "smmvar/views/decode.h"
#include "tool_test_util.h"

class LiveMount {
 public:
  explicit LiveMount(smmvar::DriverHost& host) : host_(host) {}
  ~LiveMount();

  // Whether this machine can mount FUSE file systems at all; the reason when not.
  static bool FuseAvailable(std::string& why);

  // `smmvar --image IMAGE mount DIR --foreground EXTRA...`; true once DIR is
  // mounted (false with the command's result when it ended first).
  bool Mount(const std::string& image, const std::string& dir, const std::vector<std::string>& extra = {});
  // `smmvar umount DIR`, then the mount command's own result.
  RunResult Unmount();
  bool Mounted() const { return thread_.joinable(); }
  const RunResult& MountResult() const { return result_; }

 private:
  smmvar::DriverHost& host_;
  std::string image_, dir_;
  std::thread thread_;
  std::atomic<bool> done_{false};
  RunResult result_;
};

// A shell command with $EFIVARFS_PATH set to dir (with its trailing '/', as
// libefivar joins it to file names); stdout and stderr captured.
RunResult RunWithEfivarfs(const std::string& dir, const std::string& command);

// The variables of `smmvar list --json` as efivar -l names them: guid-Name.
std::set<std::string> EfivarNames(const std::string& listJson);

// A disk image attached as a loop device (losetup) for as long as this
// lives; device is empty, and why says why, where the machine cannot attach one.
struct LoopDevice {
  explicit LoopDevice(const std::string& image);
  ~LoopDevice();
  LoopDevice(const LoopDevice&) = delete;
  LoopDevice& operator=(const LoopDevice&) = delete;
  std::string device, why;
};

// The lines of text.
std::vector<std::string> Lines(const std::string& text);

// ---- what every mount test starts from ----

inline constexpr const char* kGlobal = "8be4df61-93ca-11d2-aa0d-00e098032b8c";
inline constexpr const char* kVendor = "5a6b7c8d-1e2f-4a3b-9c0d-1e2f3a4b5c6d";

// A file's content as efivarfs lays it out: the attributes, then the data.
inline smmvar::Bytes Content(uint32_t attributes, smmvar::Bytes data) {
  return smmvar::EfivarfsEncode(attributes, data);
}

// write(2) of the whole content on a file opened for writing: 0 or errno.
int WriteWhole(const std::string& path, const smmvar::Bytes& content, int flags = O_WRONLY);

// Sets or clears FS_IMMUTABLE_FL through a descriptor opened for reading, as
// chattr and libefivar do: 0 or errno.
int SetImmutable(int fd, bool on, long* before = nullptr);

// One write(2) of content, in libefivar's order: an existing file is opened
// for reading and its immutable flag cleared first, then it is opened for
// writing (created when missing) and written; the flag is put back after.
// 0 or the errno of the first failing call.  (Opening an immutable file for
// writing straight away fails on the flag alone, before the driver is asked.)
int WriteAsLibefivar(const std::string& path, const smmvar::Bytes& content);

// The sample image in a scratch directory, an empty mount point beside it and
// a LiveMount over `host`.  Ready() makes the image (the driver's first boot
// installs the built-in sample) and the directory; false, with the reason,
// when FUSE cannot be used here.
struct MountRig {
  explicit MountRig(smmvar::DriverHost& host) : host(host), mount(host) {}
  bool Ready(std::string& why);
  // The file of variable name-guid in the mount.
  std::string F(const std::string& name, const char* guid = kGlobal) const {
    return mnt + "/" + name + "-" + guid;
  }
  // An smmvar command over the image.
  RunResult Tool(std::vector<std::string> args);

  smmvar::DriverHost& host;
  ScratchDir dir;
  std::string image, mnt;
  LiveMount mount;  // last: unmounted before the rest goes
};
