// Command: vup's command-line parser. A tree of commands, each with local
// long and short flags bound to variables, an optional at-most-N positional
// check and an optional action; generated help and usage texts.
//
// One invocation (Execute) goes: select the command from the words, parse
// its flags (an error ends it), print help when asked for or when the command
// has no action, run the initializer, check the positional arguments, run
// the action. Flags follow the GNU/pflag conventions: --name value,
// --name=value, -n value, -nvalue, -n=value, clustered booleans (-lv), "--"
// ends the flags, flags and positional arguments may be mixed.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/error.hpp"

namespace vup::cmd {

// kStrings: a string flag that may be given several times; each non-empty
// value is added to its list (its help shows it as "string").
enum class FlagType { kBool, kInt, kString, kStrings };

struct Flag {
  std::string name;    // long name, without "--"
  char shorthand = 0;  // 0: none
  FlagType type = FlagType::kBool;
  std::string help;
  bool* boolVar = nullptr;
  int64_t* intVar = nullptr;
  std::string* stringVar = nullptr;
  std::string defValue;  // as shown in help ("false", "0", "")
  bool changed = false;
  std::vector<std::string>* stringsVar = nullptr;
  std::vector<std::string> choices;  // a string flag's only values, when set
};

class Command;
struct Invocation;
struct ParseError;
using Action = std::function<void(Command& cmd, const std::vector<std::string>& args)>;

class Command {
 public:
  Command(std::string use, std::string shortText, std::string longText = {}, Action run = {});

  std::string Use;
  std::string Short;
  std::string Long;
  Action Run;        // empty: the command only groups others and shows its help
  int MaxArgs = -1;  // at most this many positional arguments; -1: unchecked
  // When set and true once the flags are parsed, MaxArgs is passed over: a
  // flag given takes every positional argument (`vup -d A B C`).
  std::function<bool()> TakesAllArgs;
  bool Hidden = false;  // left out of help texts and completion scripts
  // The initializer may let this command's action run although the
  // configuration cannot be loaded (`vup doctor` reports it and goes on).
  bool RunsWithBrokenConfig = false;
  std::string Epilog;  // shown after the usage in the help text only

  void AddCommand(Command* sub);
  void BoolVarP(bool* p, std::string name, char shorthand, bool def, std::string help);
  void Int64VarP(int64_t* p, std::string name, char shorthand, int64_t def, std::string help);
  void StringVarP(std::string* p, std::string name, char shorthand, std::string def, std::string help);
  void StringsVarP(std::vector<std::string>* p, std::string name, char shorthand, std::string help);
  // Limits the string flag `name` to `values`; any other non-empty value is
  // a flag error that names them.
  void Choices(const std::string& name, std::vector<std::string> values);

  std::string Name() const;         // first word of Use
  std::string CommandPath() const;  // "vup service start"
  Command* Parent() const { return parent_; }
  const std::vector<Command*>& Commands() const { return commands_; }
  const std::vector<Flag>& Flags() const { return flags_; }
  Command* FindSub(const std::string& name) const;
  bool Runnable() const { return static_cast<bool>(Run); }

  // True when the flag `name` (its long name) was on the command line, also
  // with an empty value.
  bool Given(const std::string& name) const;

  // "Usage:" and everything after it; ends with a line feed.
  std::string UsageString() const;
  // The long text (or the short one), a blank line, the usage, the epilog.
  std::string HelpString() const;

 private:
  friend int Execute(Command& root, const std::vector<std::string>& args,
                     const std::function<void(const Command&)>& init);
  friend std::expected<Invocation, ParseError> Parse(Command& root, const std::vector<std::string>& args);
  Flag* findLong(const std::string& name);
  Flag* findShort(char c);

  Command* parent_ = nullptr;
  std::vector<Command*> commands_;
  std::vector<Flag> flags_;
};

// What parsing one invocation found: the command the words select and its
// positional arguments. The command's flags are set on their variables.
struct Invocation {
  Command* command;
  std::vector<std::string> args;
};

// Why an invocation cannot be parsed, and the command whose usage goes with
// the message.
struct ParseError {
  const Command* command;
  Error error;
};

// Steps 1 and 2 of an invocation: gives every command of the tree -h/--help
// (once), selects the command from `args` and parses its flags. Fails with
// "unknown flag: --NAME", "unknown shorthand flag: \"C\" in -CLUSTER",
// "flag needs an argument: --NAME" (or "\"C\" in -CLUSTER"), or
// "invalid argument \"V\" for \"-n, --name\" flag: <why>". Nothing is printed.
std::expected<Invocation, ParseError> Parse(Command& root, const std::vector<std::string>& args);

// The positional check: "accepts at most N arg(s), received M" when `cmd`
// takes at most N and `count` is more, unless its TakesAllArgs says so.
Status CheckArgs(const Command& cmd, size_t count);

// Runs one invocation of `root` over `args` (without the program name);
// `init` runs before the action with the command selected.
// Returns 0 after help or a normal action; on a parse error or a failed
// positional check prints "Error: <msg>", the usage and the message again on
// standard error and ends the process with status 1.
int Execute(Command& root, const std::vector<std::string>& args,
            const std::function<void(const Command&)>& init);

// `help [command]` and `completion bash|zsh|fish|powershell`, added to `root`
// once (the commands live as long as the process).
void AddDefaultCommands(Command& root);

// The completion script of `shell` for the tree under `root`; empty for an
// unknown shell.
std::string CompletionScript(const Command& root, const std::string& shell);

}  // namespace vup::cmd
