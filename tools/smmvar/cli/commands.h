// The command table: every command's name, usage, options, help text and
// example, and the global options.  The parser, the help texts, the shell
// completion and the man page's test all read this one table.
#pragma once

#include <string>
#include <vector>

namespace smmvar {

struct Ctx;

struct OptSpec {
  const char* name;  // "--guid"
  char shortName;    // 'g', or 0
  const char* arg;   // "G", or null for a flag
  const char* help;
};

// What the operands of a command are, for completion.
enum class Operands { None, VariableName, File, Directory, BootNumber, Command, Images };

struct CommandSpec {
  const char* name;  // "list", "boot order"
  const char* usage;
  const char* summary;
  std::vector<OptSpec> options;
  int minArgs, maxArgs;
  int (*run)(Ctx&);
  const char* details;
  const char* example;  // lines of shell, each a whole command
  Operands operands = Operands::None;
  bool hidden = false;  // not in the help (the completion back end)
};

const std::vector<CommandSpec>& Commands();
const std::vector<OptSpec>& GlobalOptions();
// The command of that name ("list", "boot order"); null when there is none.
const CommandSpec* FindCommand(const std::string& name);
// Whether a command writes variables and so refuses a write that would squeeze
// unless --allow-squeeze (set, import, edit, the boot commands, enroll, mount).
bool WritesVariables(const std::string& command);
// A command group's word ("boot", "secureboot") is the first word of several commands.
bool IsCommandGroup(const std::string& word);

// The words a command line may start with (the commands and the command
// groups, "list", "boot" ...), and the second words of a group's commands.
std::vector<std::string> FirstWords();
std::vector<std::string> GroupWords(const std::string& group);

std::string ToolHelp();
std::string CommandHelp(const CommandSpec& c);
std::string GroupHelp(const std::string& group);
// The tool's help (or one command's) as JSON: usage, options, examples.
std::string HelpJson(const CommandSpec* only = nullptr);
// "smmvar 0.1.0"
std::string VersionText();

// The closest of candidates to word, when it is close enough to be a likely
// typing slip ("lsit" -> "list"); empty otherwise.
std::string Suggest(const std::string& word, const std::vector<std::string>& candidates);

}  // namespace smmvar
