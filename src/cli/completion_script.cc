/*
 * Converts the parser's options and sub-commands into a plain description, then renders it as bash
 * or zsh source text. TreeFromApp and its helpers alone read the CLI library; both generators work
 * from the tree, so a caller can fill in argument words between the two steps. Word lists and help
 * text pass through SingleQuoted because the user's shell executes the result. Hidden sub-commands
 * are not offered by name but still get a branch, so their flags complete once the name is typed.
 */
#include "cli/completion_script.h"

#include <CLI/CLI.hpp>
#include <set>
#include <sstream>

namespace kl::cli {
namespace {

// Flags whose value names a file.
const std::set<std::string>& FileFlags() {
  static const std::set<std::string> names = {"--kubeconfig", "--secret-file"};
  return names;
}

// Each sub-command has a help flag of its own; the root's is not repeated there.
bool IsHelp(const CompletionFlag& f) {
  for (const auto& n : f.names) {
    if (n == "--help") return true;
  }
  return false;
}

std::string FirstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

bool Listed(const CLI::Option* o) { return o->nonpositional() && !o->get_group().empty(); }

CompletionFlag FlagFrom(const CLI::Option& o) {
  CompletionFlag f;
  for (const auto& s : o.get_snames()) f.names.push_back("-" + s);
  for (const auto& l : o.get_lnames()) f.names.push_back("--" + l);
  f.help = FirstLine(o.get_description());
  // A flag declared with expected(0), as AddBoolFlag does, has a maximum of 0 here and so counts
  // as a boolean.
  f.takes_value = o.get_items_expected_max() > 0;
  for (const auto& n : f.names) f.file_value = f.file_value || (f.takes_value && FileFlags().count(n) > 0);
  f.repeatable = o.get_multi_option_policy() == CLI::MultiOptionPolicy::TakeAll;
  return f;
}

// A shell function name from the program's name: "_" and every other byte a letter, digit or "_".
std::string FunctionName(const std::string& program) {
  std::string out = "_";
  // The unsigned char matters: std::isalnum is undefined for negative values, which plain char can
  // hold for bytes above 127. For example, a-b becomes _a_b.
  for (unsigned char c : program) out.push_back(std::isalnum(c) != 0 ? static_cast<char>(c) : '_');
  return out;
}

// A word inside single quotes for either shell.
std::string SingleQuoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes, so the string is closed, an escaped quote is
      // added and the string is reopened: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  return out + "'";
}

std::string Joined(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

std::vector<std::string> FlagNames(const std::vector<CompletionFlag>& flags) {
  std::vector<std::string> out;
  for (const auto& f : flags) out.insert(out.end(), f.names.begin(), f.names.end());
  return out;
}

// The text of a zsh _arguments description: brackets, colons and backslashes escaped.
std::string ZshDescription(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '[' || c == ']' || c == ':' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// Builds one _arguments spec. A file flag with the single name --secret-file and help text H gives
// '--secret-file=[H]:file:_files', while a boolean has no part after the bracket.
std::string ZshFlagSpec(const CompletionFlag& f) {
  std::string help = "[" + ZshDescription(f.help) + "]";
  std::string value;
  if (f.takes_value) value = f.file_value ? ":file:_files" : ":value: ";
  if (f.names.size() == 1) {
    std::string name = f.names[0];
    // In _arguments the trailing = lets a long flag take its value either after an equals sign or
    // as the next word.
    if (f.takes_value && name.rfind("--", 0) == 0) name += "=";
    return SingleQuoted((f.repeatable ? "*" : "") + name + help + value);
  }
  // Alternative names exclude each other: '(-n --namespace)'{-n,--namespace}'[...]'
  std::string spec = SingleQuoted("(" + Joined(f.names) + ")") + "{";
  // The braces stay outside the quotes so that zsh expands them into one spec per name, with the
  // same exclusion list and help.
  for (std::size_t i = 0; i < f.names.size(); ++i) {
    std::string name = f.names[i];
    if (f.takes_value && name.rfind("--", 0) == 0) name += "=";
    spec += (i ? "," : "") + name;
  }
  return spec + "}" + SingleQuoted(help + value);
}

}  // namespace

CompletionTree TreeFromApp(const CLI::App& root) {
  CompletionTree tree;
  tree.program = root.get_name();
  for (const auto* o : root.get_options(Listed)) tree.global_flags.push_back(FlagFrom(*o));
  // The filter that accepts everything is needed: without a filter, get_subcommands returns the
  // sub-commands seen in the parsed command line, which would be just the running one.
  for (const auto* sub : root.get_subcommands([](const CLI::App*) { return true; })) {
    CompletionCommand c;
    c.name = sub->get_name();
    c.help = FirstLine(sub->get_description());
    c.listed = !sub->get_group().empty();
    for (const auto* o : sub->get_options(Listed)) c.flags.push_back(FlagFrom(*o));
    tree.commands.push_back(std::move(c));
  }
  return tree;
}

std::string BashCompletion(const CompletionTree& tree) {
  const std::string fn = FunctionName(tree.program);
  std::vector<std::string> listed, value_flags, file_flags, bool_flags;
  // Sorts flag names into the pattern lists for the script's case statements. Short names of
  // booleans are left out because true and false are offered just for the --flag=value form.
  auto collect = [&](const std::vector<CompletionFlag>& flags) {
    for (const auto& f : flags) {
      for (const auto& n : f.names) {
        if (f.takes_value) value_flags.push_back(n);
        if (f.file_value) file_flags.push_back(n);
        if (!f.takes_value && !IsHelp(f) && n.rfind("--", 0) == 0) bool_flags.push_back(n);
      }
    }
  };
  collect(tree.global_flags);
  for (const auto& c : tree.commands) {
    if (c.listed) listed.push_back(c.name);
    collect(c.flags);
  }
  // A flag name may appear in several commands; each pattern once.
  auto unique = [](std::vector<std::string> v) {
    std::set<std::string> seen;
    std::vector<std::string> out;
    for (auto& s : v) {
      if (seen.insert(s).second) out.push_back(s);
    }
    return out;
  };
  auto pattern = [](const std::vector<std::string>& names) {
    std::string out;
    for (const auto& n : names) out += (out.empty() ? "" : "|") + n;
    // An empty pattern before the closing parenthesis would be a bash syntax error, so a word
    // without a dash stands in, which matches no flag.
    return out.empty() ? std::string("__none__") : out;
  };
  std::vector<std::string> global_names = FlagNames(tree.global_flags);

  std::ostringstream s;
  // If bash splits --kubeconfig=a, the words are --kubeconfig, = and a, so the flag is found two
  // words before the cursor; if it stays one word, the part up to the equals sign goes into prefix
  // and is put back on the candidates. The loop for cmd steps over values too: in --kubeconfig a
  // install it skips a, and in the split form it leaves that skip to the = branch, so cmd becomes
  // install either way. A value flag that names no file ends with no candidates.
  s << "# bash completion for " << tree.program << "\n"
    << "# Load it in the current shell:  source <(" << tree.program << " completion bash)\n"
    << "# Load it in every shell:        " << tree.program << " completion bash > /etc/bash_completion.d/"
    << tree.program << "\n\n"
    << fn << "() {\n"
    << "  local cur prev flag cmd word i prefix=\"\"\n"
    << "  local -a words=(\"${COMP_WORDS[@]}\")\n"
    << "  local cword=$COMP_CWORD\n"
    << "  COMPREPLY=()\n"
    << "  cur=\"${words[cword]}\"\n"
    << "  prev=\"\"\n"
    << "  (( cword > 0 )) && prev=\"${words[cword-1]}\"\n"
    << "  # \"--flag=value\": bash may split it at \"=\" into three words, or keep it as one.\n"
    << "  flag=\"\"\n"
    << "  if [[ \"$cur\" == \"=\" ]]; then\n"
    << "    flag=\"$prev\"; cur=\"\"\n"
    << "  elif [[ \"$prev\" == \"=\" ]] && (( cword > 1 )); then\n"
    << "    flag=\"${words[cword-2]}\"\n"
    << "  elif [[ \"$cur\" == --*=* ]]; then\n"
    << "    flag=\"${cur%%=*}\"; prefix=\"$flag=\"; cur=\"${cur#*=}\"\n"
    << "  elif [[ \"$prev\" == -* ]]; then\n"
    << "    case \"$prev\" in\n"
    << "      " << pattern(unique(value_flags)) << ") flag=\"$prev\" ;;\n"
    << "    esac\n"
    << "  fi\n"
    << "  # The sub-command: the first word that is neither a flag nor a flag's value.\n"
    << "  cmd=\"\"\n"
    << "  for (( i = 1; i < cword; i++ )); do\n"
    << "    word=\"${words[i]}\"\n"
    << "    case \"$word\" in\n"
    << "      =) (( i++ )) ;;\n"
    << "      " << pattern(unique(value_flags)) << ") [[ \"${words[i+1]}\" == \"=\" ]] || (( i++ )) ;;\n"
    << "      -*) ;;\n"
    << "      *) cmd=\"$word\"; break ;;\n"
    << "    esac\n"
    << "  done\n"
    << "  if [[ -n \"$flag\" ]]; then\n"
    << "    case \"$flag\" in\n"
    << "      " << pattern(unique(file_flags)) << ")\n"
    << "        compopt -o filenames 2>/dev/null\n"
    << "        local IFS=$'\\n'\n"
    << "        COMPREPLY=( $(compgen -f -- \"$cur\") )\n"
    << "        ;;\n"
    << "      " << pattern(unique(bool_flags)) << ")\n"
    << "        COMPREPLY=( $(compgen -W 'true false' -- \"$cur\") )\n"
    << "        ;;\n"
    << "    esac\n"
    << "    if [[ -n \"$prefix\" ]]; then\n"
    << "      for i in \"${!COMPREPLY[@]}\"; do COMPREPLY[i]=\"$prefix${COMPREPLY[i]}\"; done\n"
    << "    fi\n"
    << "    return 0\n"
    << "  fi\n"
    << "  local flags commands=" << SingleQuoted(Joined(listed)) << " arguments=\"\"\n"
    << "  case \"$cmd\" in\n"
    << "    \"\") flags=" << SingleQuoted(Joined(global_names)) << " ;;\n";
  // One case branch per command, hidden ones included. Its own flags come first, then the root's
  // without help, and unique drops a name both define. The branch after the loop answers an
  // unknown command with the root's flags.
  for (const auto& c : tree.commands) {
    std::vector<std::string> names = FlagNames(c.flags);
    for (const auto& f : tree.global_flags) {
      if (!IsHelp(f)) names.insert(names.end(), f.names.begin(), f.names.end());
    }
    s << "    " << c.name << ") flags=" << SingleQuoted(Joined(unique(names)));
    if (!c.arguments.empty()) s << "; arguments=" << SingleQuoted(Joined(c.arguments));
    s << " ;;\n";
  }
  s << "    *) flags=" << SingleQuoted(Joined(global_names)) << " ;;\n"
    << "  esac\n"
    << "  if [[ \"$cur\" == -* ]]; then\n"
    << "    COMPREPLY=( $(compgen -W \"$flags\" -- \"$cur\") )\n"
    << "  elif [[ -z \"$cmd\" ]]; then\n"
    << "    COMPREPLY=( $(compgen -W \"$commands\" -- \"$cur\") )\n"
    << "  else\n"
    << "    COMPREPLY=( $(compgen -W \"$arguments\" -- \"$cur\") )\n"
    << "  fi\n"
    << "  return 0\n"
    << "}\n\n"
    << "complete -F " << fn << " " << tree.program << "\n";
  return s.str();
}

// Works in two stages. The outer _arguments call completes root flags and sets state to command
// for the first word or argument for the rest; the *:: form narrows $words to the normal
// arguments, so $words[1] is the sub-command name in the inner case. ret starts at 1 and turns 0
// once a completer succeeds.
std::string ZshCompletion(const CompletionTree& tree) {
  const std::string fn = FunctionName(tree.program);
  std::ostringstream s;
  s << "#compdef " << tree.program << "\n"
    << "# zsh completion for " << tree.program << "\n"
    << "# Load it in the current shell:  source <(" << tree.program << " completion zsh)\n"
    << "# Or save it as _" << tree.program << " in a directory of $fpath.\n\n"
    << fn << "() {\n"
    << "  local curcontext=\"$curcontext\" state line ret=1\n"
    << "  typeset -A opt_args\n"
    << "  local -a global_flags commands\n"
    << "  global_flags=(\n";
  for (const auto& f : tree.global_flags) s << "    " << ZshFlagSpec(f) << "\n";
  s << "  )\n"
    << "  commands=(\n";
  for (const auto& c : tree.commands) {
    if (c.listed) s << "    " << SingleQuoted(c.name + ":" + ZshDescription(c.help)) << "\n";
  }
  s << "  )\n"
    << "  _arguments -C $global_flags '1: :->command' '*:: :->argument' && ret=0\n"
    << "  case $state in\n"
    << "    command)\n"
    << "      _describe -t commands " << SingleQuoted(tree.program + " command") << " commands && ret=0\n"
    << "      ;;\n"
    << "    argument)\n"
    << "      case $words[1] in\n";
  for (const auto& c : tree.commands) {
    // The _arguments call runs over several lines, so every spec printed below must end in a
    // backslash; the closing && ret=0 ends the command.
    s << "        " << c.name << ")\n"
      << "          _arguments \\\n";
    for (const auto& f : c.flags) s << "            " << ZshFlagSpec(f) << " \\\n";
    for (const auto& f : tree.global_flags) {
      if (!IsHelp(f)) s << "            " << ZshFlagSpec(f) << " \\\n";
    }
    if (!c.arguments.empty()) {
      // For the words bash and zsh this gives '1:completion argument:(bash zsh)', a fixed list for
      // the first position.
      s << "            " << SingleQuoted("1:" + c.name + " argument:(" + Joined(c.arguments) + ")") << " \\\n";
    } else {
      s << "            '*: :' \\\n";
    }
    s << "            && ret=0\n"
      << "          ;;\n";
  }
  // An autoloaded file runs as the completion function's body, so on that first call it must
  // invoke the function itself; a sourced file has just defined it and registers it with compdef
  // instead.
  s << "      esac\n"
    << "      ;;\n"
    << "  esac\n"
    << "  return ret\n"
    << "}\n\n"
    << "if [[ \"${zsh_eval_context[-1]}\" == loadautofunc ]]; then\n"
    << "  " << fn << " \"$@\"\n"
    << "else\n"
    << "  compdef " << fn << " " << tree.program << "\n"
    << "fi\n";
  return s.str();
}

}  // namespace kl::cli
