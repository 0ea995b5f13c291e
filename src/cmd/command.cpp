/*
 * Keeps a tree of commands whose flags are bound to variables owned by the caller, and runs one
 * invocation over it. Parse selects a command, then writes that command's flag values straight
 * into the bound variables; Execute turns the result into help, an error exit or a call of the
 * action. Commands and variables are held by raw pointer, so they must outlive the tree. Parsing
 * leaves its marks in the tree (values, changed marks, appended list items) and nothing here
 * resets them, so a second Parse starts from what the first one left.
 */
#include "cmd/command.hpp"

#include <algorithm>
#include <expected>
#include <optional>

#include "config/number.hpp"
#include "os/output.hpp"
#include "text/text.hpp"

namespace vup::cmd {
namespace {

using ParseResult = std::expected<std::vector<std::string>, std::string>;

// Gives the form used in error messages: "-n, --name" with a shorthand, "--name" without one.
std::string flagSpelling(const Flag& f) {
  std::string s;
  if (f.shorthand) s = std::string("-") + f.shorthand + ", ";
  return s + "--" + f.name;
}

std::string invalidArgument(const Flag& f, const std::string& value, const std::string& why) {
  return "invalid argument " + text::Quote(value) + " for " + text::Quote(flagSpelling(f)) + " flag: " + why;
}

// Go's strconv.ParseBool spellings.
std::optional<bool> parseBool(const std::string& s) {
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") return false;
  return std::nullopt;
}

// A value is stored after it has passed its checks, so a refused one leaves both the variable and
// the changed mark as they were.
std::expected<void, std::string> setFlag(Flag& f, const std::string& value) {
  switch (f.type) {
    case FlagType::kBool: {
      auto b = parseBool(value);
      if (!b)
        return std::unexpected(
            invalidArgument(f, value, "parsing " + text::Quote(value) + ": invalid syntax"));
      *f.boolVar = *b;
      break;
    }
    case FlagType::kInt: {
      auto n = config::ParseInt(value);
      if (!n) return std::unexpected(invalidArgument(f, value, n.error().Text()));
      *f.intVar = *n;
      break;
    }
    case FlagType::kString:
      // An empty value passes the choices check, so `--name=` can set a restricted flag back to
      // empty.
      if (!f.choices.empty() && !value.empty() &&
          std::find(f.choices.begin(), f.choices.end(), value) == f.choices.end()) {
        std::string names;
        for (const auto& c : f.choices) names += (names.empty() ? "" : ", ") + c;
        return std::unexpected(invalidArgument(f, value, "must be one of " + names));
      }
      *f.stringVar = value;
      break;
    case FlagType::kStrings:
      // An empty value adds nothing to the list, yet the flag is still marked below, so Given
      // reports it.
      if (!value.empty()) f.stringsVar->push_back(value);
      break;
  }
  f.changed = true;
  return {};
}

// Decides whether a flag may consume the following word. A boolean never does; it accepts a value
// only when attached with "=".
bool takesValue(const Flag& f) { return f.type != FlagType::kBool; }

std::string padRight(std::string s, size_t width) {
  if (s.size() < width) s.append(width - s.size(), ' ');
  return s;
}

}  // namespace

Command::Command(std::string use, std::string shortText, std::string longText, Action run)
    : Use(std::move(use)), Short(std::move(shortText)), Long(std::move(longText)), Run(std::move(run)) {}

// Stores the pointer without taking ownership. The parent link is a single pointer, so CommandPath
// follows the command's latest parent.
void Command::AddCommand(Command* sub) {
  sub->parent_ = this;
  commands_.push_back(sub);
}

// The default is written to the variable at registration, so whatever the variable held before is
// lost.
void Command::BoolVarP(bool* p, std::string name, char shorthand, bool def, std::string help) {
  *p = def;
  // Flag is filled by position: the three pointers after the help text are boolVar, intVar and
  // stringVar, and stringsVar comes after changed. Reordering the struct's members would alter
  // what these lists set.
  flags_.push_back(Flag{std::move(name),
                        shorthand,
                        FlagType::kBool,
                        std::move(help),
                        p,
                        nullptr,
                        nullptr,
                        def ? "true" : "false",
                        false,
                        nullptr,
                        {}});
}

void Command::Int64VarP(int64_t* p, std::string name, char shorthand, int64_t def, std::string help) {
  *p = def;
  flags_.push_back(Flag{std::move(name),
                        shorthand,
                        FlagType::kInt,
                        std::move(help),
                        nullptr,
                        p,
                        nullptr,
                        std::to_string(def),
                        false,
                        nullptr,
                        {}});
}

void Command::StringVarP(std::string* p, std::string name, char shorthand, std::string def,
                         std::string help) {
  *p = def;
  flags_.push_back(Flag{std::move(name),
                        shorthand,
                        FlagType::kString,
                        std::move(help),
                        nullptr,
                        nullptr,
                        p,
                        def,
                        false,
                        nullptr,
                        {}});
}

void Command::StringsVarP(std::vector<std::string>* p, std::string name, char shorthand, std::string help) {
  // A list flag has no default: it starts empty, and each accepted value is appended to it.
  p->clear();
  flags_.push_back(Flag{std::move(name),
                        shorthand,
                        FlagType::kStrings,
                        std::move(help),
                        nullptr,
                        nullptr,
                        nullptr,
                        "",
                        false,
                        p,
                        {}});
}

void Command::Choices(const std::string& name, std::vector<std::string> values) {
  // Has no effect unless the flag is already registered, so call it after StringVarP.
  if (Flag* f = findLong(name)) f->choices = std::move(values);
}

// Without a space, find returns npos and substr yields the whole of Use; "show ID" gives "show".
std::string Command::Name() const { return Use.substr(0, Use.find(' ')); }

std::string Command::CommandPath() const { return parent_ ? parent_->CommandPath() + " " + Name() : Name(); }

Command* Command::FindSub(const std::string& name) const {
  for (Command* c : commands_) {
    if (c->Name() == name) return c;
  }
  return nullptr;
}

// The pointer leads into the flags_ vector, so registering another flag on this command can
// invalidate it.
Flag* Command::findLong(const std::string& name) {
  for (Flag& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

bool Command::Given(const std::string& name) const {
  for (const Flag& f : flags_) {
    if (f.name == name) return f.changed;
  }
  return false;
}

Flag* Command::findShort(char c) {
  for (Flag& f : flags_) {
    if (f.shorthand == c) return &f;
  }
  return nullptr;
}

std::string Command::UsageString() const {
  std::string out = "Usage:\n";
  // A command that has both an action and subcommands gets two usage lines, this one and the
  // "[command]" one.
  if (Runnable()) {
    std::string line = parent_ ? parent_->CommandPath() + " " + Use : Use;
    if (!flags_.empty()) line += " [flags]";
    out += "  " + line + "\n";
  }
  if (!commands_.empty()) out += "  " + CommandPath() + " [command]\n";

  if (!commands_.empty()) {
    std::vector<const Command*> subs;
    for (const Command* c : commands_) {
      if (!c->Hidden) subs.push_back(c);
    }
    std::sort(subs.begin(), subs.end(), [](auto* a, auto* b) { return a->Name() < b->Name(); });
    // The widest name sets the column: with names of 4 and 7 characters, both are padded to 9,
    // which leaves two spaces after the longer one.
    size_t width = 0;
    for (auto* c : subs) width = std::max(width, c->Name().size());
    out += "\nAvailable Commands:\n";
    for (auto* c : subs) out += "  " + padRight(c->Name(), width + 2) + c->Short + "\n";
  }

  if (!flags_.empty()) {
    std::vector<const Flag*> flags;
    // Pointers are sorted rather than the flags themselves, so flags_ keeps its registration
    // order.
    for (const Flag& f : flags_) flags.push_back(&f);
    std::sort(flags.begin(), flags.end(), [](auto* a, auto* b) { return a->name < b->name; });
    std::vector<std::string> left;
    size_t width = 0;
    for (const Flag* f : flags) {
      // The six spaces stand in for "  -n, ", so the long names line up with or without a
      // shorthand.
      std::string l =
          f->shorthand ? std::string("  -") + f->shorthand + ", --" + f->name : "      --" + f->name;
      if (f->type == FlagType::kInt) l += " int";
      if (f->type == FlagType::kString || f->type == FlagType::kStrings) l += " string";
      width = std::max(width, l.size());
      left.push_back(std::move(l));
    }
    out += "\nFlags:\n";
    // left was filled in the sorted order, so left[i] and flags[i] describe the same flag.
    for (size_t i = 0; i < flags.size(); ++i) {
      const Flag* f = flags[i];
      std::string line = padRight(left[i], width + 3) + f->help;
      // Defaults equal to the type's empty value are left out of the help line.
      bool zero = f->defValue.empty() || f->defValue == "0" || f->defValue == "false";
      if (!zero) {
        line += f->type == FlagType::kString ? " (default " + text::Quote(f->defValue) + ")"
                                             : " (default " + f->defValue + ")";
      }
      out += line + "\n";
    }
  }

  if (!commands_.empty()) {
    out += "\nUse \"" + CommandPath() + " [command] --help\" for more information about a command.\n";
  }
  return out;
}

std::string Command::HelpString() const {
  std::string text = Long.empty() ? Short : Long;
  std::string out;
  if (!text.empty()) out = text + "\n\n";
  return out + UsageString() + Epilog;
}

namespace {

// Index of the first word in `args` that is neither a flag of `c` nor the
// value of one; npos when there is none (or "--" comes first).
size_t firstCommandWord(Command& c, const std::vector<std::string>& args) {
  // Walks the words with the flags of `c`, because a flag's value must not be mistaken for a
  // command. For {"-n", "5", "list"} with an integer flag n, "-n" is last in its word, so "5" is
  // skipped and 2 is returned.
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& s = args[i];
    if (s == "--") return std::string::npos;
    if (s.size() > 2 && s.starts_with("--")) {
      if (s.find('=') != std::string::npos) continue;
      for (const Flag& f : c.Flags()) {
        // A long flag unknown to `c` is taken to have no value, so the next word may still select
        // a command. Whether the flag is an error is settled later, against the flags of the
        // command finally selected.
        if (f.name == s.substr(2) && takesValue(f)) {
          ++i;
          break;
        }
      }
      continue;
    }
    // A lone "-" is not a flag; it falls through and counts as a word.
    if (s.size() > 1 && s[0] == '-') {
      // In a cluster, a flag that takes a value swallows the rest of the word,
      // or the next word when it is last.
      for (size_t k = 1; k < s.size(); ++k) {
        const Flag* hit = nullptr;
        for (const Flag& f : c.Flags()) {
          if (f.shorthand == s[k]) hit = &f;
        }
        if (hit == nullptr) break;
        if (takesValue(*hit)) {
          if (k + 1 == s.size()) ++i;
          break;
        }
      }
      continue;
    }
    return i;
  }
  return std::string::npos;
}

}  // namespace

// Works on a copy of the words. Flags accepted before a failing one have already been written to
// their variables when the error is returned.
std::expected<Invocation, ParseError> Parse(Command& root, const std::vector<std::string>& argsIn) {
  // Every command gets -h/--help.
  std::vector<Command*> todo{&root};
  // The flags keep raw pointers to these booleans. Each is allocated separately so that its
  // address survives the vector's growth, and the static vector keeps them for later invocations.
  static std::vector<std::unique_ptr<bool>> helpVars;
  while (!todo.empty()) {
    Command* c = todo.back();
    todo.pop_back();
    if (c->findLong("help") == nullptr) {
      helpVars.push_back(std::make_unique<bool>(false));
      // When the command already uses -h for a flag of its own, help is registered with its long
      // name alone.
      c->BoolVarP(helpVars.back().get(), "help", c->findShort('h') ? 0 : 'h', false, "help for " + c->Name());
    }
    for (Command* s : c->Commands()) todo.push_back(s);
  }

  // 1. Select the command.
  Command* cmd = &root;
  std::vector<std::string> args = argsIn;
  // Goes down one level per turn, rescanning with the new command's flags. {"service", "start",
  // "x"} loses "service", then "start"; "x" names no subcommand, so it stays and becomes a
  // positional argument.
  while (true) {
    size_t i = firstCommandWord(*cmd, args);
    if (i == std::string::npos) break;
    Command* sub = cmd->FindSub(args[i]);
    if (sub == nullptr) break;
    args.erase(args.begin() + static_cast<std::ptrdiff_t>(i));
    cmd = sub;
  }
  // Captures cmd by reference after the selection is done, so an error carries the usage of the
  // selected command.
  const auto failure = [&](std::string message) {
    return std::unexpected(ParseError{cmd, Error(std::move(message))});
  };

  // 2. Parse its flags.
  std::vector<std::string> positional;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& s = args[i];
    if (s == "--") {
      positional.insert(positional.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      break;
    }
    if (s.size() > 2 && s.starts_with("--")) {
      size_t eq = s.find('=');
      // For "--limit=5" the "=" is at 7, so the name is the 5 characters from 2, "limit", and the
      // value starts at 8.
      std::string name = s.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
      Flag* f = cmd->findLong(name);
      if (f == nullptr) return failure("unknown flag: --" + name);
      std::string value;
      if (eq != std::string::npos) {
        value = s.substr(eq + 1);
      } else if (!takesValue(*f)) {
        // The next word is not looked at, so in `--flag false` the word "false" becomes a
        // positional argument.
        value = "true";
      } else if (i + 1 < args.size()) {
        // The next word is taken whatever it looks like, even when it begins with "-".
        value = args[++i];
      } else {
        return failure("flag needs an argument: --" + name);
      }
      if (auto st = setFlag(*f, value); !st) return failure(st.error());
      continue;
    }
    if (s.size() > 1 && s[0] == '-' && s != "--") {
      std::string cluster = s.substr(1);
      for (size_t k = 0; k < cluster.size(); ++k) {
        Flag* f = cmd->findShort(cluster[k]);
        if (f == nullptr) {
          return failure("unknown shorthand flag: " + text::Quote(std::string(1, cluster[k])) + " in -" +
                         cluster);
        }
        std::string value;
        // In "-n=5" the cluster is "n=5": at k = 0 the "=" follows, so the value starts at k + 2.
        // This test precedes the boolean one, so "-l=false" works for a boolean.
        if (k + 1 < cluster.size() && cluster[k + 1] == '=') {
          value = cluster.substr(k + 2);
          k = cluster.size();
        } else if (!takesValue(*f)) {
          value = "true";
        } else if (k + 1 < cluster.size()) {
          value = cluster.substr(k + 1);
          // The rest of the word was the value, so moving k to the end keeps its characters from
          // being read as flags. "-ln5" sets boolean l, then gives "5" to n.
          k = cluster.size();
        } else if (i + 1 < args.size()) {
          value = args[++i];
        } else {
          return failure("flag needs an argument: " + text::Quote(std::string(1, cluster[k])) + " in -" +
                         cluster);
        }
        if (auto st = setFlag(*f, value); !st) return failure(st.error());
      }
      continue;
    }
    positional.push_back(s);
  }
  return Invocation{cmd, std::move(positional)};
}

// TakesAllArgs may depend on flag variables, so this must run after Parse. A MaxArgs of 0 accepts
// no positional argument, a negative one skips the check.
Status CheckArgs(const Command& cmd, size_t count) {
  if (cmd.TakesAllArgs && cmd.TakesAllArgs()) return {};
  if (cmd.MaxArgs >= 0 && count > static_cast<size_t>(cmd.MaxArgs)) {
    return Fail("accepts at most " + std::to_string(cmd.MaxArgs) + " arg(s), received " +
                std::to_string(count));
  }
  return {};
}

namespace {

// Execute uses the parse result right after calling this on failure, so it must not return.
[[noreturn]] void parseFailure(const Command& c, const Error& error) {
  // The message may hold what the user typed: shown, never acted on.
  const std::string shown = text::ShowControls(error.Text());
  sayErr("Error: " + shown + "\n" + c.UsageString() + "\n");
  fatal(shown + "\n");
}

}  // namespace

int Execute(Command& root, const std::vector<std::string>& argsIn,
            const std::function<void(const Command&)>& init) {
  auto parsed = Parse(root, argsIn);
  if (!parsed) parseFailure(*parsed.error().command, parsed.error().error);
  Command* cmd = parsed->command;

  // 3. Help, when asked for or when the command has no action of its own.
  Flag* help = cmd->findLong("help");
  // Help comes before the initializer and the positional check, so it needs neither to succeed. A
  // flag error still wins, because Parse has already ended the run.
  if ((help && *help->boolVar) || !cmd->Runnable()) {
    sayOut(cmd->HelpString());
    return 0;
  }

  // 4. The initializer, then 5. the positional check, then 6. the action.
  if (init) init(*cmd);
  if (auto st = CheckArgs(*cmd, parsed->args.size()); !st) parseFailure(*cmd, st.error());
  cmd->Run(*cmd, parsed->args);
  return 0;
}

}  // namespace vup::cmd
