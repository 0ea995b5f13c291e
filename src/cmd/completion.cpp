// The parser's own commands: `help [command]` and the shell completion
// scripts. The scripts are generated from the command tree: each knows, for
// every command path, its subcommands and its flags (and which flags take a
// value), so it completes exactly what the parser accepts.
#include <algorithm>
#include <string>
#include <vector>

#include "cmd/command.hpp"
#include "os/output.hpp"
#include "text/text.hpp"

namespace vup::cmd {
namespace {

// Builds shell completion scripts as text from the command tree, and adds the `help` and
// `completion` commands to the root. CompletionScript flattens the tree through collect into a
// list of Nodes, parents before children, and hands that list to the generator of the requested
// shell. The scripts walk the words typed so far, keep the command path reached, and look up
// candidates under that path, so the path strings of childPath are the key that ties the parts
// together. The bash and zsh scripts share shWalkBody and choiceCases. AddDefaultCommands
// registers commands whose actions call back into CompletionScript when they run.
struct Node {
  std::string path;                                       // "" for the root, "service start" below it
  std::vector<std::pair<std::string, std::string>> subs;  // name, short text
  struct FlagInfo {
    std::string longName;
    // Zero when the flag has no short form; the generators test it before they write "-x".
    char shorthand;
    // True for every flag type but kBool: the next word is then the flag's value, which the walks
    // have to step over.
    bool value;
    std::string help;
    std::vector<std::string> choices;  // the only values it takes, when set
  };
  std::vector<FlagInfo> flags;
};

// The command path of subcommand `name` below `path`.
std::string childPath(const std::string& path, const std::string& name) {
  // childPath("", "service") gives "service" and childPath("service", "start") gives "service
  // start". Without the case for the root, the paths would start with a space and no longer equal
  // the command paths the scripts compare with.
  return path.empty() ? name : path + " " + name;
}

// Appends the node of `c` and then, by recursion, those of its subcommands. A hidden command is
// left out together with everything below it, so the scripts take its name for a positional word.
void collect(const Command& c, const std::string& path, std::vector<Node>& out) {
  Node n;
  n.path = path;
  for (const Command* s : c.Commands()) {
    if (!s->Hidden) n.subs.emplace_back(s->Name(), s->Short);
  }
  std::sort(n.subs.begin(), n.subs.end());
  // A flag that is not boolean counts as taking a value, whether or not it has a fixed list of
  // choices.
  for (const Flag& f : c.Flags())
    n.flags.push_back({f.name, f.shorthand, f.type != FlagType::kBool, f.help, f.choices});
  // A command may define a help flag of its own; the standard one is added only when it does not,
  // so that --help is offered once.
  bool hasHelp = std::any_of(n.flags.begin(), n.flags.end(), [](auto& f) { return f.longName == "help"; });
  if (!hasHelp) n.flags.push_back({"help", 'h', false, "help for " + c.Name(), {}});
  // The node goes in before the recursion. idFlagCases relies on this order: it takes the front of
  // the list for the root.
  out.push_back(n);
  for (const Command* s : c.Commands()) {
    if (!s->Hidden) collect(*s, childPath(path, s->Name()), out);
  }
}

// Single-quoted for sh-like shells.
std::string sq(const std::string& s) {
  // A single quote cannot be escaped inside single quotes in these shells, so each one closes the
  // string, adds an escaped quote and opens the string again: it's becomes 'it'\''s'.
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

std::string join(const std::vector<std::string>& v, const std::string& sep) {
  std::string out;
  // The separator goes before each element but the first, so an empty list gives an empty string
  // and a single element has no separator.
  for (size_t i = 0; i < v.size(); ++i) out += (i ? sep : "") + v[i];
  return out;
}

// "--name" and "-x" for each flag of `n`; only those that take a value when
// `valueOnly` is set.
std::vector<std::string> spellings(const Node& n, bool valueOnly = false) {
  std::vector<std::string> out;
  for (auto& f : n.flags) {
    if (valueOnly && !f.value) continue;
    out.push_back("--" + f.longName);
    if (f.shorthand) out.push_back(std::string("-") + f.shorthand);
  }
  return out;
}

std::vector<std::string> valueSpellings(const Node& n) { return spellings(n, true); }

// What the binary itself completes (through its hidden `__complete`
// command, which reads the history): entry IDs as the root's positional
// argument and as the value of these root flags, and command names after
// `help`.
const char* const kIDFlags[] = {"delete", "print", "pin", "unpin"};
// Compared with the command path the script has reached, so it has to equal the path collect
// builds for the help command.
constexpr const char* kHelpPath = "help";

// The case patterns "|-d" "|--delete" ... of the root flags whose value is an ID.
std::vector<std::string> idFlagCases(const std::vector<Node>& nodes) {
  // The patterns start with "|" because the scripts match "$cmdpath|$prev" and the root's path is
  // empty. A flag named delete below the root yields "name|--delete" there and matches none of
  // them.
  std::vector<std::string> out;
  for (auto& f : nodes.front().flags) {
    for (const char* name : kIDFlags) {
      if (f.longName != name) continue;
      out.push_back("|--" + f.longName);
      if (f.shorthand) out.push_back(std::string("|-") + f.shorthand);
    }
  }
  return out;
}

// The case patterns and the values of the flags that take only some values,
// for the sh-like scripts: "'|--format'|'|-f') cands=('tsv' 'json') ;;".
// `assign` gets the values for its %s, as one quoted word or, with
// `eachQuoted`, one quoted word each.
std::string choiceCases(const std::vector<Node>& nodes, const std::string& assign, bool eachQuoted = false);

std::vector<std::string> subNames(const Node& n) {
  std::vector<std::string> out;
  for (auto& s : n.subs) out.push_back(s.first);
  return out;
}

// The shell-independent walk over the words before the cursor, written once
// per shell syntax below: a word that names a subcommand of the current path
// (and comes before any positional word) descends; a flag that takes a value
// skips the next word.

// The walk's loop body for bash and zsh, which share the syntax it uses:
// from the first statement inside the loop over $w through "done".
std::string shWalkBody(const std::vector<Node>& nodes) {
  // The caller has to open the loop, set w, and declare cmdpath, positional, skip and args. The
  // test of skip comes first, so that the value of a flag is passed over even when it looks like a
  // flag, a subcommand or "--".
  std::string s = "    if ((skip)); then skip=0; continue; fi\n";
  // After "--" no word is a flag or a subcommand any more; the "--" itself is not added to args.
  s += "    if [[ $w == -- ]]; then positional=1; continue; fi\n";
  s += "    if [[ $w == -* && $positional == 0 ]]; then\n";
  // "--name=value" carries its value in the same word, so the word after it must not be skipped.
  s += "      [[ $w == *=* ]] && continue\n";
  s += "      case \"$cmdpath|$w\" in\n";
  for (const Node& n : nodes) {
    // Each value flag is matched together with its path, since the same spelling may take a value
    // under one command and none under another.
    for (auto& v : valueSpellings(n)) s += "        " + sq(n.path + "|" + v) + ") skip=1 ;;\n";
  }
  s += "      esac\n";
  s += "      continue\n";
  s += "    fi\n";
  s += "    if ((positional == 0)); then\n";
  s += "      case \"$cmdpath|$w\" in\n";
  for (const Node& n : nodes) {
    for (auto& sub : n.subs) {
      const std::string next = childPath(n.path, sub.first);
      // For "service start", the first word matches '|service' and sets cmdpath to service; the
      // second matches 'service|start' and sets it to 'service start'. The continue keeps both
      // from being counted as positional words.
      s += "        " + sq(n.path + "|" + sub.first) + ") cmdpath=" + sq(next) + "; continue ;;\n";
    }
  }
  s += "      esac\n";
  s += "    fi\n";
  // Reached by a word that is neither a skipped value, a flag nor a known subcommand. From here on
  // no word descends, and later words that begin with "-" are collected in args too.
  s += "    positional=1\n";
  s += "    args+=(\"$w\")\n";
  s += "  done\n";
  return s;
}

// The function it writes runs in this order: redirections, the walk, the lookup of the lists for
// the path reached, then the candidates: a flag's value first, else flags, help topics, or
// subcommands with IDs.
std::string bashScript(const std::string& prog, const std::vector<Node>& nodes) {
  std::string s = "# bash completion for " + prog + "; load with: source <(" + prog + " completion bash)\n";
  s += "_" + prog + "() {\n";
  s += "  local cur=\"${COMP_WORDS[COMP_CWORD]}\" prev=\"\" cmdpath=\"\" positional=0 skip=0 i w id rest\n";
  s += "  local -a args=()\n";
  s += "  ((COMP_CWORD > 0)) && prev=\"${COMP_WORDS[COMP_CWORD-1]}\"\n";
  // After a redirection the word is a file, as for any command.
  s += "  case \"$prev\" in *'<' | *'>' | *'>|') compopt -o default 2>/dev/null; COMPREPLY=(); return 0 ;; "
       "esac\n";
  // Starts at 1 to leave out the program name and stops before COMP_CWORD, the word being
  // completed, which must not move the path.
  s += "  for ((i = 1; i < COMP_CWORD; i++)); do\n";
  s += "    w=\"${COMP_WORDS[i]}\"\n";
  s += shWalkBody(nodes);
  s += "  local subs=\"\" flags=\"\" valueflags=\"\"\n";
  s += "  case \"$cmdpath\" in\n";
  for (const Node& n : nodes) {
    // valueflags is padded with a space on both sides so that the later test for " $prev " matches
    // whole words only, the first and the last in the list included.
    s += "    " + sq(n.path) + ") subs=" + sq(join(subNames(n), " ")) +
         "; flags=" + sq(join(spellings(n), " ")) +
         "; valueflags=" + sq(" " + join(valueSpellings(n), " ") + " ") + " ;;\n";
  }
  s += "  esac\n";
  std::vector<std::string> idCases;
  for (auto& c : idFlagCases(nodes)) idCases.push_back(sq(c));
  // IDs are read into COMPREPLY as they are: compgen -W would expand them.
  const std::string ids =
      "    while IFS=$'\\t' read -r id rest; do COMPREPLY+=(\"$id\"); done < <(\"${COMP_WORDS[0]}\" " +
      std::string("__complete ids -- \"$cur\" 2>/dev/null)\n");
  // The reply starts empty, so a flag whose value is free text, matched by neither case below,
  // offers nothing.
  s += "  COMPREPLY=()\n";
  // The check that $prev is not empty matters: a path without value flags has valueflags of two
  // spaces, which is just what an empty $prev between two spaces would match.
  s += "  if [[ -n $prev && $valueflags == *\" $prev \"* ]]; then\n";
  s += choiceCases(nodes, "COMPREPLY=($(compgen -W %s -- \"$cur\"))");
  // With no such flags the joined pattern would be empty, and a case clause without a pattern is a
  // syntax error that would break the whole script.
  if (!idCases.empty()) {
    s += "    case \"$cmdpath|$prev\" in " + join(idCases, "|") + ")\n  " + ids + "    esac\n";
  }
  // Returns even without candidates, since flags and subcommands are no answer where a value is
  // expected.
  s += "    return 0\n";
  s += "  fi\n";
  s += "  if [[ $cur == -* ]]; then\n";
  s += "    COMPREPLY=($(compgen -W \"$flags\" -- \"$cur\"))\n";
  s += "  elif [[ $cmdpath == " + sq(kHelpPath) + " ]]; then\n";
  // The words already typed after `help` go to the binary, which answers with lines of a name, a
  // tab and a description; the loop keeps the part before the tab for compgen.
  s += "    COMPREPLY=($(compgen -W \"$(\"${COMP_WORDS[0]}\" __complete help -- \"${args[@]}\" 2>/dev/null | "
       "while IFS=$'\\t' read -r id rest; do printf '%s ' \"$id\"; done)\" -- \"$cur\"))\n";
  s += "  elif ((positional == 0)); then\n";
  s += "    COMPREPLY=($(compgen -W \"$subs\" -- \"$cur\"))\n";
  // At the root an entry ID may stand where a subcommand may, so the IDs are added to the
  // subcommand names already in COMPREPLY instead of replacing them.
  s += "    if [[ -z $cmdpath ]]; then\n  " + ids + "    fi\n";
  s += "  fi\n";
  s += "  return 0\n";
  s += "}\n";
  // No file names: nothing vup takes is a file, so an empty answer stays empty.
  s += "complete -F _" + prog + " " + prog + "\n";
  return s;
}

// Writes one case statement for each flag with choices. For choices tsv and json, bash gets the
// single word 'tsv json', which compgen -W splits, while zsh asks for 'tsv' 'json' as separate
// array elements. The default for `eachQuoted` stands on the declaration above and may not be
// repeated here.
std::string choiceCases(const std::vector<Node>& nodes, const std::string& assign, bool eachQuoted) {
  std::string s;
  for (const Node& n : nodes) {
    for (auto& f : n.flags) {
      if (f.choices.empty()) continue;
      std::string pattern = sq(n.path + "|--" + f.longName);
      if (f.shorthand) pattern += "|" + sq(n.path + "|-" + f.shorthand);
      std::string line = assign;
      std::vector<std::string> quoted;
      for (const auto& c : f.choices) quoted.push_back(sq(c));
      // `assign` must contain %s: replace throws std::out_of_range when find returns npos. Only
      // the first %s is filled.
      line.replace(line.find("%s"), 2, eachQuoted ? join(quoted, " ") : sq(join(f.choices, " ")));
      s += "    case \"$cmdpath|$prev\" in " + pattern + ") " + line + " ;; esac\n";
    }
  }
  return s;
}

// _describe takes the text up to the first bare colon as the candidate and the rest as its
// description, so a colon inside either part is escaped: a:b becomes a\:b.
std::string zshEscape(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == ':')
      out += "\\:";
    else
      out += c;
  }
  return out;
}

// Follows the same plan as bashScript, but each candidate comes with a description, and the lists
// are arrays given to _describe.
std::string zshScript(const std::string& prog, const std::vector<Node>& nodes) {
  std::string s = "#compdef " + prog + "\n";
  s += "# zsh completion for " + prog + "; load with: source <(" + prog + " completion zsh)\n";
  s += "# or save it as _" + prog + " in a directory of $fpath.\n";
  s += "_" + prog + "() {\n";
  s += "  local cmdpath='' w\n";
  s += "  local -a args ids cmds\n";
  s += "  integer i positional=0 skip=0\n";
  // zsh counts words from 1 and words[1] is the program, so the walk starts at 2, where bash
  // starts at 1.
  s += "  for ((i = 2; i < CURRENT; i++)); do\n";
  s += "    w=${words[i]}\n";
  s += shWalkBody(nodes);
  s += "  local -a subs flags\n";
  s += "  local prev=${words[CURRENT-1]} valueflags=''\n";
  s += "  case $cmdpath in\n";
  for (const Node& n : nodes) {
    std::vector<std::string> subs, flags;
    // Name and text are escaped first and joined with a bare colon, which is then the only one
    // _describe splits at; sq quotes the finished pair for the shell.
    for (auto& sub : n.subs) subs.push_back(sq(zshEscape(sub.first) + ":" + zshEscape(sub.second)));
    for (auto& f : n.flags) {
      flags.push_back(sq("--" + zshEscape(f.longName) + ":" + zshEscape(f.help)));
      if (f.shorthand) flags.push_back(sq(std::string("-") + f.shorthand + ":" + zshEscape(f.help)));
    }
    s += "    " + sq(n.path) + ") subs=(" + join(subs, " ") + "); flags=(" + join(flags, " ") +
         "); valueflags=" + sq(" " + join(valueSpellings(n), " ") + " ") + " ;;\n";
  }
  s += "  esac\n";
  // The binary's "ID<tab>preview" lines become _describe's "ID:preview",
  // in the binary's order, newest first (-V: not sorted).
  const std::string zids =
      "    ids=(${(f)\"$(${words[1]} __complete ids -- ${words[CURRENT]} 2>/dev/null)\"}); "
      "ids=(${ids/$'\\t'/:})\n"
      "    ((${#ids})) && _describe -V -t ids 'entry' ids\n";
  std::vector<std::string> idCases;
  for (auto& c : idFlagCases(nodes)) idCases.push_back(sq(c));
  s += "  if [[ -n $prev && $valueflags == *\" $prev \"* ]]; then\n";
  s += choiceCases(nodes, "local -a values=(%s); _describe -t values 'value' values", true);
  if (!idCases.empty())
    s += "    case \"$cmdpath|$prev\" in " + join(idCases, "|") + ")\n  " + zids + "    esac\n";
  s += "    return 0\n";
  s += "  fi\n";
  s += "  if [[ ${words[CURRENT]} == -* ]]; then\n";
  s += "    _describe -t flags 'flag' flags\n";
  s += "  elif [[ $cmdpath == " + sq(kHelpPath) + " ]]; then\n";
  s += "    cmds=(${(f)\"$(${words[1]} __complete help -- $args 2>/dev/null)\"}); cmds=(${cmds/$'\\t'/:})\n";
  s += "    ((${#cmds})) && _describe -t commands 'command' cmds\n";
  s += "  elif ((positional == 0)); then\n";
  s += "    ((${#subs})) && _describe -t commands 'command' subs\n";
  s += "    if [[ -z $cmdpath ]]; then\n  " + zids + "    fi\n";
  s += "  fi\n";
  s += "}\n";
  // Loaded from $fpath, the file's text runs as the body of the function on its first call, so it
  // has to call the function it has just defined to answer that first completion. When sourced
  // there is nothing to complete yet, and compdef registers the function instead.
  s += "if [[ $zsh_eval_context[-1] == loadautofunc ]]; then\n";
  s += "  _" + prog + " \"$@\"\n";
  s += "else\n";
  s += "  compdef _" + prog + " " + prog + "\n";
  s += "fi\n";
  return s;
}

// Inside single quotes fish reads a backslash before a quote or another backslash as an escape, so
// both characters get one: it's becomes 'it\'s'.
std::string fishQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

// fish has no single completion function here: the script defines a helper that prints the path
// reached, then one `complete` rule for each subcommand and flag, whose condition compares that
// helper's output.
std::string fishScript(const std::string& prog, const std::vector<Node>& nodes) {
  std::string fn = "__" + prog + "_path";
  std::string s = "# fish completion for " + prog + "; load with: " + prog + " completion fish | source\n";
  s += "function " + fn + " --description 'Prints the command path and whether a positional word was seen'\n";
  s += "  set -l cmdpath ''\n  set -l positional 0\n  set -l skip 0\n  set -l args\n";
  // The tokens before the cursor, without the program name. The tests below come in the same order
  // as in shWalkBody, and for the same reasons.
  s += "  for w in (commandline -opc)[2..-1]\n";
  s += "    if test $skip = 1; set skip 0; continue; end\n";
  s += "    if test \"$w\" = '--'; set positional 1; continue; end\n";
  s += "    if string match -q -- '-*' $w; and test $positional = 0\n";
  s += "      string match -q -- '*=*' $w; and continue\n";
  s += "      switch \"$cmdpath|$w\"\n";
  for (const Node& n : nodes) {
    auto vs = valueSpellings(n);
    if (vs.empty()) continue;
    std::vector<std::string> cases;
    for (auto& v : vs) cases.push_back(fishQuote(n.path + "|" + v));
    s += "        case " + join(cases, " ") + "\n          set skip 1\n";
  }
  s += "      end\n      continue\n    end\n";
  s += "    if test $positional = 0\n";
  s += "      switch \"$cmdpath|$w\"\n";
  for (const Node& n : nodes) {
    for (auto& sub : n.subs) {
      const std::string next = childPath(n.path, sub.first);
      s += "        case " + fishQuote(n.path + "|" + sub.first) + "\n          set cmdpath " +
           fishQuote(next) + "\n          continue\n";
    }
  }
  s += "      end\n    end\n";
  s += "    set positional 1\n";
  s += "    set -a args $w\n";
  s += "  end\n";
  s += "  # With the argument 'args': the positional words instead, one per line.\n";
  // Without the test of args[1], printf would print an empty line when there are no words, and the
  // binary would receive it as an empty argument.
  s += "  if test \"$argv[1]\" = args\n    set -q args[1]; and printf '%s\\n' $args\n    return\n  end\n";
  // After `vup service start` this prints "service start|0", and once a positional word was seen
  // "service start|1". The conditions of the rules below compare exactly this form.
  s += "  echo \"$cmdpath|$positional\"\n";
  s += "end\n";
  // The binary prints "ID<tab>preview", which fish shows as value and description.
  s += "function __" + prog + "_complete --description 'Candidates from " + prog + " itself'\n";
  s += "  set -l cmd (commandline -opc)[1]\n";
  // The first word as typed is what gets run, so nothing is offered when it names no command that
  // can be found.
  s += "  command -q -- $cmd; or return\n";
  s += "  if test \"$argv[1]\" = help\n";
  s += "    $cmd __complete help -- (" + fn + " args) 2>/dev/null\n";
  s += "  else\n";
  s += "    $cmd __complete ids -- (commandline -ct) 2>/dev/null\n";
  s += "  end\n";
  s += "end\n";
  // Erases the rules defined before, so that loading the script again in the same session does not
  // pile up duplicates. The next line turns file names off for the whole command.
  s += "complete -c " + prog + " -e\n";
  s += "complete -c " + prog + " -f\n";
  for (const Node& n : nodes) {
    // The condition text is itself single-quoted for fish: quote the inner
    // comparison with double quotes.
    const std::string at = "\"test (" + fn + ") = '" + n.path + "|0'\"";
    // Flags are accepted after positional words too, so their condition takes any state after the
    // "|", whereas subcommands ask for "|0".
    std::string anyPos = "\"string match -q -- '" + n.path + "|*' (" + fn + ")\"";
    for (auto& sub : n.subs) {
      s += "complete -c " + prog + " -n " + at + " -a " + fishQuote(sub.first) + " -d " +
           fishQuote(sub.second) + "\n";
    }
    for (auto& f : n.flags) {
      s += "complete -c " + prog + " -n " + anyPos + " -l " + f.longName;
      if (f.shorthand) s += std::string(" -s ") + f.shorthand;
      // Only the root's flags take IDs from the history; a flag of the same name on a subcommand
      // goes by its own choices and type.
      const bool ids = n.path.empty() && std::any_of(std::begin(kIDFlags), std::end(kIDFlags),
                                                     [&](const char* name) { return f.longName == name; });
      // IDs newest first (-k keeps the binary's order); no value is a file
      // name (-x, not -r).
      if (ids) {
        s += " -x -k -a '(__" + prog + "_complete ids)'";
      } else if (!f.choices.empty()) {
        s += " -x -a " + fishQuote(join(f.choices, " "));
      } else if (f.value) {
        s += " -x";
      }
      s += " -d " + fishQuote(f.help) + "\n";
    }
    if (n.path.empty()) s += "complete -c " + prog + " -n " + at + " -k -a '(__" + prog + "_complete ids)'\n";
    if (n.path == kHelpPath) {
      s += "complete -c " + prog + " -n \"string match -q -- '" + n.path + "|*' (" + fn + ")\" -a '(__" +
           prog + "_complete help)'\n";
    }
  }
  return s;
}

// In PowerShell's single-quoted strings a quote is written twice and nothing else is special: it's
// becomes 'it''s'.
std::string psQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "''";
    else
      out += c;
  }
  return out + "'";
}

// Writes the tree as three hashtables keyed by command path, and one walk that looks words up in
// them, instead of a case for each path. The script works from these tables alone: it does not
// call the binary, so it offers no entry IDs.
std::string powershellScript(const std::string& prog, const std::vector<Node>& nodes) {
  std::string s = "# powershell completion for " + prog + "; load with: " + prog +
                  " completion powershell | Out-String | Invoke-Expression\n";
  s += "Register-ArgumentCompleter -Native -CommandName " + psQuote(prog) + " -ScriptBlock {\n";
  s += "  param($wordToComplete, $commandAst, $cursorPosition)\n";
  s += "  $subs = @{\n";
  // Every path gets a key, even with an empty list, so a lookup by the path reached finds an entry
  // in each table.
  for (const Node& n : nodes) {
    std::vector<std::string> items;
    for (auto& sub : n.subs) items.push_back("@(" + psQuote(sub.first) + ", " + psQuote(sub.second) + ")");
    s += "    " + psQuote(n.path) + " = @(" + join(items, ", ") + ")\n";
  }
  s += "  }\n  $flags = @{\n";
  for (const Node& n : nodes) {
    std::vector<std::string> items;
    for (auto& f : n.flags) {
      items.push_back("@(" + psQuote("--" + f.longName) + ", " + psQuote(f.help) + ")");
      if (f.shorthand)
        items.push_back("@(" + psQuote(std::string("-") + f.shorthand) + ", " + psQuote(f.help) + ")");
    }
    s += "    " + psQuote(n.path) + " = @(" + join(items, ", ") + ")\n";
  }
  s += "  }\n  $valueFlags = @{\n";
  for (const Node& n : nodes) {
    std::vector<std::string> items;
    for (auto& v : valueSpellings(n)) items.push_back(psQuote(v));
    s += "    " + psQuote(n.path) + " = @(" + join(items, ", ") + ")\n";
  }
  s += "  }\n";
  s +=
      "  $words = @($commandAst.CommandElements | Where-Object { $_.Extent.EndOffset -lt $cursorPosition -or "
      "($_.Extent.EndOffset -eq $cursorPosition -and $wordToComplete -eq '') } | ForEach-Object { "
      "$_.ToString() })\n";
  // The word being completed can still be the last of $words; it is taken off so that the walk
  // sees only the words before it.
  s += "  if ($wordToComplete -ne '' -and $words.Count -gt 0 -and $words[-1] -eq $wordToComplete) { $words = "
       "$words[0..($words.Count - 2)] }\n";
  s += "  $cmdpath = ''; $positional = $false; $skip = $false; $prev = ''\n";
  s += "  foreach ($w in ($words | Select-Object -Skip 1)) {\n";
  s += "    $prev = $w\n";
  s += "    if ($skip) { $skip = $false; continue }\n";
  s += "    if ($w -eq '--') { $positional = $true; continue }\n";
  s += "    if ($w.StartsWith('-') -and -not $positional) {\n";
  s += "      if (-not $w.Contains('=') -and $valueFlags[$cmdpath] -contains $w) { $skip = $true }\n";
  s += "      continue\n";
  s += "    }\n";
  s += "    if (-not $positional) {\n";
  s += "      $next = if ($cmdpath -eq '') { $w } else { \"$cmdpath $w\" }\n";
  // Both tests are needed: the longer path must be known, and the word must be listed as a
  // subcommand of the present path.
  s += "      if ($subs.ContainsKey($next) -and ($subs[$cmdpath] | Where-Object { $_[0] -eq $w })) { "
       "$cmdpath = $next; "
       "continue }\n";
  s += "    }\n";
  s += "    $positional = $true\n";
  s += "  }\n";
  // $skip is still set when the last word was a flag that waits for its value, and then neither
  // flags nor subcommands fit.
  s += "  if ($skip) { return }\n";
  s += "  if ($wordToComplete.StartsWith('-')) { $candidates = $flags[$cmdpath] }\n";
  s += "  elseif (-not $positional) { $candidates = $subs[$cmdpath] }\n";
  s += "  else { return }\n";
  s += "  foreach ($c in $candidates) {\n";
  s += "    if ($c[0].StartsWith($wordToComplete)) {\n";
  s += "      [System.Management.Automation.CompletionResult]::new($c[0], $c[0], 'ParameterValue', $c[1])\n";
  s += "    }\n";
  s += "  }\n";
  s += "}\n";
  return s;
}

}  // namespace

// The tree is read anew on each call, so the script covers whatever commands the root has at that
// moment. The root's name becomes part of function names in the bash, zsh and fish scripts, so it
// has to be valid there. An unknown shell gives an empty string.
std::string CompletionScript(const Command& root, const std::string& shell) {
  std::vector<Node> nodes;
  collect(root, "", nodes);
  const std::string prog = root.Name();
  if (shell == "bash") return bashScript(prog, nodes);
  if (shell == "zsh") return zshScript(prog, nodes);
  if (shell == "fish") return fishScript(prog, nodes);
  if (shell == "powershell") return powershellScript(prog, nodes);
  return {};
}

void AddDefaultCommands(Command& root) {
  // The commands are static because the tree is given bare pointers to them. Their texts and
  // captures are set up once, with the root of the first call, and that root has to live as long
  // as the actions can run.
  static Command helpCmd(
      "help [command]", "Help about any command",
      "Help provides help for any command in the application.\nSimply type " + root.Name() +
          " help [path to command] for full details.",
      [&root](Command&, const std::vector<std::string>& args) {
        // Goes down one level for each argument; with no arguments it stays at the root and prints
        // the root's help.
        Command* c = &root;
        for (const std::string& a : args) {
          Command* sub = c->FindSub(a);
          if (sub == nullptr) {
            std::string topic;
            // The whole topic is reported, not just the word that failed: `help service foo` names
            // "service foo".
            for (const std::string& x : args) topic += (topic.empty() ? "" : " ") + x;
            sayOut("Unknown help topic [`" + text::ShowControls(topic) + "`]\n" + root.UsageString());
            return;
          }
          c = sub;
        }
        sayOut(c->HelpString());
      });
  static Command completionCmd("completion", "Generate the autocompletion script for the specified shell",
                               "Generate the autocompletion script for " + root.Name() +
                                   " for the specified shell.\nSee each sub-command's help for details on "
                                   "how to use the generated script.");
  struct Shell {
    const char* name;
    const char* how;
  };
  static const Shell shells[] = {
      {"bash",
       "To load completions in your current shell session:\n\n\tsource <(vup completion bash)\n\n"
       "To load completions for every new session, save the output as\n"
       "/etc/bash_completion.d/vup (or ~/.local/share/bash-completion/completions/vup)."},
      {"zsh",
       "To load completions in your current shell session:\n\n\tsource <(vup completion zsh)\n\n"
       "To load completions for every new session, save the output as _vup in a\n"
       "directory of your $fpath, with \"autoload -U compinit; compinit\" in ~/.zshrc."},
      {"fish",
       "To load completions in your current shell session:\n\n\tvup completion fish | source\n\n"
       "To load completions for every new session, save the output as\n"
       "~/.config/fish/completions/vup.fish."},
      {"powershell",
       "To load completions in your current shell session:\n\n"
       "\tvup completion powershell | Out-String | Invoke-Expression\n\n"
       "To load completions for every new session, add the output of the above\n"
       "command to your powershell profile."},
  };
  // Each Command has its own allocation, so the pointers given to AddCommand stay valid when the
  // vector grows and moves its elements.
  static std::vector<std::unique_ptr<Command>> shellCmds;
  for (const Shell& sh : shells) {
    std::string name = sh.name;
    // The action captures `name` by value, as the variable ends with this turn of the loop, and
    // `root` by reference, so that it sees the tree as it is when the script is asked for.
    shellCmds.push_back(std::make_unique<Command>(
        name, "Generate the autocompletion script for " + name,
        "Generate the autocompletion script for the " + name + " shell.\n\n" + sh.how,
        [&root, name](Command&, const std::vector<std::string>&) { sayOut(CompletionScript(root, name)); }));
    completionCmd.AddCommand(shellCmds.back().get());
  }
  root.AddCommand(&completionCmd);
  root.AddCommand(&helpCmd);
}

}  // namespace vup::cmd
