// A live `smmvar mount` for tests: the command runs in-process (with
// --foreground, on a thread of its own) over a DriverHost, and the test uses
// the mount point through the kernel: plain system calls, or the Linux tools
// (efibootmgr, efivar, mokutil) with $EFIVARFS_PATH set to it.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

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

// The lines of text.
std::vector<std::string> Lines(const std::string& text);
