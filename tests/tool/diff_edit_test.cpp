// diff of two images and edit of one value in $EDITOR, through the binary.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include "binary_fixture.h"

using namespace bintest;
using namespace smmvar;

namespace {

class DiffEdit : public SmmvarBinary {
 protected:
  // An editor: a shell script that does `body` to the file it is given ($1).
  std::string Editor(const std::string& name, const std::string& body) {
    const std::string path = P(name);
    const std::string text = "#!/bin/sh\n" + body + "\n";
    WriteBytes(path, Bytes(text.begin(), text.end()));
    ::chmod(path.c_str(), 0755);
    return path;
  }
  RunResult Edit(const std::string& image, const std::string& editor, const std::string& args) {
    return RunBinaryIn(dir.Dir(), "--image " + image + " edit " + args, "EDITOR='" + editor + "' VISUAL=");
  }
};

}  // namespace

TEST_F(DiffEdit, DiffListsAddedRemovedAndChangedVariablesWithAHexDiff) {
  const std::string a = Sample("a.img"), b = Sample("b.img");
  RunResult r = Run("diff " + a + " " + b);
  EXPECT_EQ(0, r.code) << r.err;
  EXPECT_TRUE(Has(r.out, "0 added, 0 removed, 0 changed")) << r.out;
  ASSERT_EQ(0, On(b, "set Timeout --data-hex 0900").code);
  ASSERT_EQ(0, On(b, "boot delete 2").code);
  ASSERT_EQ(0, On(b, "set Extra --guid " + std::string(kVendor) + " --string hello").code);
  r = Run("diff " + a + " " + b);
  EXPECT_EQ(1, r.code);
  for (const char* line : {"--- ", "+++ ", "- global:Boot0002  NV,BS,RT  160 bytes  [main]\n",
                           "+ 6D1C3A5E-2F4B-4C8A-9E1D-7B3A5C9F0E21:Extra  NV,BS,RT  5 bytes  [main]\n",
                           "~ global:Timeout  NV,BS,RT  2 bytes  [main] -> NV,BS,RT  2 bytes  [main]\n"
                           "    - 00000000: 05 00 ",
                           "    + 00000000: 09 00 ", "~ global:BootOrder", "1 added, 1 removed, 2 changed\n"})
    EXPECT_TRUE(Has(r.out, line)) << line << "\n" << r.out;
  JsonValue j;
  std::string reason;
  r = Run("diff " + a + " " + b + " --json");
  ASSERT_TRUE(ParseJson(r.out, j, reason)) << reason;
  EXPECT_FALSE(j.Find("identical")->boolean);
  EXPECT_EQ("Extra", j.Find("added")->items.at(0).Find("name")->text);
  EXPECT_EQ("Boot0002", j.Find("removed")->items.at(0).Find("name")->text);
  const JsonValue* timeout = nullptr;
  for (const JsonValue& c : j.Find("changed")->items)
    if (c.Find("a")->Find("name")->text == "Timeout") timeout = &c;
  ASSERT_NE(nullptr, timeout);
  EXPECT_EQ("0500", timeout->Find("a")->Find("data")->text);
  EXPECT_EQ("0900", timeout->Find("b")->Find("data")->text);
  EXPECT_EQ(2, Run("diff " + a + " " + P("missing.img")).code);
}

TEST_F(DiffEdit, EditWritesWhatTheEditorLeftThroughSetVariable) {
  const std::string img = Sample();
  // Text: the value without its NUL in the file; the NUL stays after the edit.
  RunResult r = Edit(img, Editor("ed-text", "sed -i 's/en-US/fr-FR/' \"$1\""), "PlatformLang");
  ASSERT_EQ(0, r.code) << r.err;
  EXPECT_EQ("66722d465200\n", On(img, "get PlatformLang --hex").out);
  // Hex, with a comment line naming the variable; the attributes are the variable's own.
  const std::string showAndSwap = Editor("ed-hex", "cp \"$1\" '" + P("seen") + "'; stat -c %a \"$1\" > '" + P("mode") +
                                                         "'; sed -i 's/^01 00 02 00$/02 00 01 00/' \"$1\"");
  r = Edit(img, showAndSwap, "BootOrder");
  ASSERT_EQ(0, r.code) << r.err;
  const Bytes seen = ReadBytes(P("seen"));
  EXPECT_EQ("# smmvar edit global:BootOrder (NV,BS,RT): the value in hex; lines starting with # are left out\n01 00 02 00\n",
            std::string(seen.begin(), seen.end()));
  EXPECT_EQ("02000100\n", On(img, "get BootOrder --hex").out);
  const Bytes mode = ReadBytes(P("mode"));
  EXPECT_EQ("600\n", std::string(mode.begin(), mode.end())) << "the file the editor gets is the user's alone";
  // --hex for a text value, --text refused for binary data.
  r = Edit(img, Editor("ed-lang", "sed -i 's/^65 6e 67$/64 65 75/' \"$1\""), "Lang --hex");
  ASSERT_EQ(0, r.code) << r.err;
  EXPECT_EQ("646575\n", On(img, "get Lang --hex").out);
  EXPECT_EQ(2, Edit(img, Editor("ed-none", "true"), "Boot0001 --text").code);

  // Nothing is written when the value is unchanged, the editor fails, or
  // what it left is not hex.
  const Bytes before = ReadBytes(img);
  r = Edit(img, Editor("ed-same", "true"), "Timeout");
  EXPECT_EQ(0, r.code) << r.err;
  EXPECT_TRUE(Has(r.out, "'Timeout' (global) is unchanged; nothing was written")) << r.out;
  r = Edit(img, Editor("ed-fail", "echo 00 > \"$1\"; exit 3"), "Timeout");
  EXPECT_EQ(2, r.code);
  EXPECT_TRUE(Has(r.err, "EFI_ABORTED: the editor '" + P("ed-fail") + "' failed; 'Timeout' (global) was not changed")) << r.err;
  r = Edit(img, Editor("ed-bad", "echo zz > \"$1\""), "Timeout");
  EXPECT_EQ(2, r.code);
  EXPECT_TRUE(Has(r.err, "the edited value: 'z' is not a hex digit")) << r.err;
  EXPECT_EQ(before, ReadBytes(img));
  // A refusal of the driver is reported as any other.
  r = Edit(img, Editor("ed-odd", "echo 01 > \"$1\""), "Timeout");
  EXPECT_EQ(0, r.code) << r.err;  // Timeout takes any value
  r = Edit(img, Editor("ed-setup", "echo 00 > \"$1\""), "SetupMode");
  EXPECT_EQ(1, r.code);
  EXPECT_TRUE(Has(r.err, "read-only")) << r.err;
}

// The file the editor gets holds the value: a signal that ends the tool
// while the editor runs (the terminal's Ctrl-C, a hang-up, a kill) removes it.
TEST_F(DiffEdit, ASignalWhileTheEditorRunsRemovesItsFile) {
  const std::string img = Sample();
  const std::string marker = P("editing");
  const std::string editor = Editor("ed-wait", "echo \"$1\" > '" + marker + "'; exec sleep 30");
  for (int sig : {SIGTERM, SIGHUP, SIGINT}) {
    SCOPED_TRACE(strsignal(sig));
    ::unlink(marker.c_str());
    const pid_t pid = ::fork();
    ASSERT_LE(0, pid);
    if (pid == 0) {
      ::setpgid(0, 0);  // a process group of its own, as a shell's job has: the signal reaches the tool and its editor
      ::setenv("EDITOR", editor.c_str(), 1);
      ::unsetenv("VISUAL");
      ::execl(SMMVAR_TOOL_BINARY, SMMVAR_TOOL_BINARY, "--image", img.c_str(), "edit", "Timeout", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    std::string file;
    for (int i = 0; i < 1000 && file.empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      const Bytes b = ReadBytes(marker);
      if (!b.empty() && b.back() == '\n') file.assign(b.begin(), b.end() - 1);
    }
    ASSERT_FALSE(file.empty()) << "the editor never started";
    EXPECT_TRUE(std::filesystem::exists(file));
    ::kill(-pid, sig);
    int status = 0;
    ASSERT_EQ(pid, ::waitpid(pid, &status, 0));
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << "the tool ends by the signal, as its caller expects";
    EXPECT_FALSE(std::filesystem::exists(file)) << file;
  }
}
