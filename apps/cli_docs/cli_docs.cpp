#include "cli_docs/cli_docs.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

namespace korvel_cli::docs {
namespace {

// Help texts may run over several lines: the generators want one.
std::string one_line(std::string_view s) {
  std::string out;
  bool space = false;
  for (char ch : s) {
    if (ch == '\n' || ch == '\r' || ch == '\t' || ch == ' ') {
      space = !out.empty();
      continue;
    }
    if (space) out += ' ';
    space = false;
    out += ch;
  }
  return out;
}

std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

// "TEXT:{1Min,1Day}" -> "TEXT" and {"1Min", "1Day"}; "INT:INT in [0 - 65535]" -> "INT".
void split_type_name(const std::string& type_name, OptionDoc& o) {
  o.value_name = type_name.substr(0, type_name.find(':'));
  const auto open = type_name.find(":{");
  if (open == std::string::npos) return;
  const auto close = type_name.find('}', open);
  if (close == std::string::npos) return;
  const std::string list = type_name.substr(open + 2, close - open - 2);
  std::size_t from = 0;
  while (from <= list.size()) {
    const auto comma = std::min(list.find(',', from), list.size());
    if (comma > from) o.choices.push_back(list.substr(from, comma - from));
    from = comma + 1;
  }
}

bool visible(const CLI::Option* opt) {
  return !opt->get_group().empty();
}

std::vector<OptionDoc> option_docs(const CLI::App& app) {
  std::vector<OptionDoc> out;
  for (const CLI::Option* opt : app.get_options(visible)) {
    if (opt->get_lnames().empty() && opt->get_snames().empty()) continue;  // a positional
    OptionDoc d;
    for (const auto& s : opt->get_snames()) d.names.push_back("-" + s);
    for (const auto& l : opt->get_lnames()) d.names.push_back("--" + l);
    d.description = one_line(opt->get_description());
    d.takes_value = opt->get_expected_max() != 0 && opt->get_type_size_max() > 0;
    if (d.takes_value) {
      split_type_name(opt->get_type_name(), d);
      d.file = d.value_name == "FILE" || d.value_name == "PATH";
    }
    d.required = opt->get_required();
    d.default_value = opt->get_default_str();
    out.push_back(std::move(d));
  }
  return out;
}

// The names an option is written with, for a shell word list.
std::string joined_names(const std::vector<OptionDoc>& options) {
  std::string s;
  for (const auto& o : options) {
    for (const auto& n : o.names) s += (s.empty() ? "" : " ") + n;
  }
  return s;
}

// The parent's options a subcommand accepts too (CLI11's fallthrough), without help and version.
std::vector<OptionDoc> inherited(const CommandDoc& parent) {
  std::vector<OptionDoc> out;
  for (const auto& o : parent.options) {
    const bool own = std::any_of(o.names.begin(), o.names.end(), [](const std::string& n) {
      return n == "--help" || n == "-h" || n == "--version";
    });
    if (!own) out.push_back(o);
  }
  return out;
}

std::string function_name(std::string_view program) {
  std::string s = "_";
  for (char ch : program) s += (std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_');
  return s;
}

// ---- bash ------------------------------------------------------------------------------------

// The `case "$prev"` arms completing the values of options.
std::string bash_value_arms(const std::vector<OptionDoc>& options, std::string_view indent) {
  std::string s;
  for (const auto& o : options) {
    if (!o.takes_value) continue;
    std::string pattern;
    for (const auto& n : o.names) pattern += (pattern.empty() ? "" : "|") + n;
    std::string action;
    if (!o.choices.empty()) {
      std::string words;
      for (const auto& c : o.choices) words += (words.empty() ? "" : " ") + c;
      action = fmt::format("COMPREPLY=($(compgen -W \"{}\" -- \"$cur\"))", words);
    } else if (o.file) {
      action = "compopt -o filenames 2>/dev/null; COMPREPLY=($(compgen -f -- \"$cur\"))";
    } else {
      action = "COMPREPLY=()";  // a number, a code: nothing to offer
    }
    s += fmt::format("{}{}) {}; return ;;\n", indent, pattern, action);
  }
  return s;
}

// ---- zsh -------------------------------------------------------------------------------------

// A description short enough for a completion menu: up to its first clause, or cut at a word.
std::string menu_text(std::string_view s) {
  constexpr std::size_t kMax = 72;
  std::string out(s.substr(0, s.find(": ")));
  if (out.size() <= kMax) return out;
  const auto space = out.rfind(' ', kMax - 3);
  out.resize(space == std::string::npos ? kMax - 3 : space);
  return out + "...";
}

// Text inside a single-quoted zsh word.
std::string zsh_quoted(std::string_view s) {
  return replace_all(std::string(s), "'", "'\\''");
}

// Text inside an _arguments description ("[...]") or message field.
std::string zsh_field(std::string_view s) {
  std::string out;
  for (char ch : s) {
    if (ch == '\\' || ch == '[' || ch == ']' || ch == ':') out += '\\';
    out += ch;
  }
  return zsh_quoted(out);
}

std::string zsh_specs(const std::vector<OptionDoc>& options,
                      const std::vector<PositionalDoc>& positionals, std::string_view indent) {
  std::string s;
  for (const auto& o : options) {
    for (const auto& n : o.names) {
      std::string spec = n;
      if (o.takes_value) spec += n.starts_with("--") ? "=" : "+";
      spec += "[" + zsh_field(menu_text(o.description)) + "]";
      if (o.takes_value) {
        std::string action = " ";
        if (!o.choices.empty()) {
          action.clear();
          for (const auto& c : o.choices) action += (action.empty() ? "(" : " ") + zsh_field(c);
          action += ")";
        } else if (o.file) {
          action = "_files";
        }
        spec += ":" + zsh_field(o.value_name) + ":" + action;
      }
      s += fmt::format("{}'{}' \\\n", indent, spec);
    }
  }
  for (const auto& p : positionals) {
    s += fmt::format("{}'{}:{}: ' \\\n", indent, p.many ? "*" : "",
                     zsh_field(p.name + " (" + menu_text(p.description) + ")"));
  }
  return s;
}

// ---- roff ------------------------------------------------------------------------------------

std::string roff(std::string_view s) {
  std::string out;
  for (char ch : s) {
    if (ch == '\\') {
      out += "\\e";
    } else if (ch == '-') {
      out += "\\-";
    } else {
      out += ch;
    }
  }
  // A line starting with a period or an apostrophe would be read as a request.
  std::string guarded;
  bool line_start = true;
  for (char ch : out) {
    if (line_start && (ch == '.' || ch == '\'')) guarded += "\\&";
    guarded += ch;
    line_start = ch == '\n';
  }
  return guarded;
}

std::string roff_option_head(const OptionDoc& o) {
  std::string s;
  for (const auto& n : o.names) s += (s.empty() ? "" : ", ") + ("\\fB" + roff(n) + "\\fR");
  if (o.takes_value) s += " \\fI" + roff(o.value_name) + "\\fR";
  return s;
}

std::string roff_option_text(const OptionDoc& o) {
  std::string s = roff(o.description);
  if (!o.choices.empty()) {
    std::string list;
    for (const auto& c : o.choices)
      list += (list.empty() ? "" : ", ") + ("\\fB" + roff(c) + "\\fR");
    s += "; one of " + list;
  }
  if (o.required) s += " (required)";
  if (!o.default_value.empty()) s += " (default: " + roff(o.default_value) + ")";
  return s;
}

std::string roff_synopsis(const std::string& program, const CommandDoc& c) {
  std::string s =
      "\\fB" + roff(program) + "\\fR [\\fIGLOBAL OPTIONS\\fR] \\fB" + roff(c.name) + "\\fR";
  for (const auto& o : c.options) {
    if (!o.required) continue;
    s += " \\fB" + roff(o.names.back()) + "\\fR \\fI" + roff(o.value_name) + "\\fR";
  }
  if (std::any_of(c.options.begin(), c.options.end(),
                  [](const OptionDoc& o) { return !o.required; }))
    s += " [\\fIOPTIONS\\fR]";
  for (const auto& p : c.positionals) {
    std::string w = "\\fI" + roff(p.name) + "\\fR" + (p.many ? "..." : "");
    s += " " + (p.required ? w : "[" + w + "]");
  }
  return s;
}

}  // namespace

CommandDoc describe(const CLI::App& app) {
  CommandDoc d;
  d.name = app.get_name();
  d.description = one_line(app.get_description());
  d.footer = app.get_footer();
  d.options = option_docs(app);
  for (const CLI::Option* opt : app.get_options(visible)) {
    if (!opt->get_lnames().empty() || !opt->get_snames().empty()) continue;
    d.positionals.push_back({.name = opt->get_name(true),
                             .description = one_line(opt->get_description()),
                             .many = opt->get_expected_max() > 1,
                             .required = opt->get_required()});
  }
  for (const CLI::App* sub :
       app.get_subcommands([](const CLI::App* c) { return !c->get_group().empty(); })) {
    CommandDoc c = describe(*sub);
    if (sub->get_fallthrough()) {
      for (auto& o : inherited(d)) c.inherited.push_back(std::move(o));
    }
    d.commands.push_back(std::move(c));
  }
  return d;
}

std::string bash_completion(const CLI::App& app) {
  const CommandDoc top = describe(app);
  const std::string fn = function_name(top.name);
  std::string s = fmt::format(
      "# bash completion for {0}, generated from its command-line definition ({0} "
      "--print-completion bash): do not edit.\n"
      "{1}() {{\n"
      "  local cur prev cmd=\"\" i\n"
      "  cur=\"${{COMP_WORDS[COMP_CWORD]}}\"\n"
      "  prev=\"\"\n"
      "  ((COMP_CWORD > 0)) && prev=\"${{COMP_WORDS[COMP_CWORD - 1]}}\"\n"
      "  for ((i = 1; i < COMP_CWORD; i++)); do\n"
      "    case \"${{COMP_WORDS[i]}}\" in\n",
      top.name, fn);
  std::string value_opts;
  for (const auto& o : top.options) {
    if (!o.takes_value) continue;
    for (const auto& n : o.names) value_opts += (value_opts.empty() ? "" : "|") + n;
  }
  if (!value_opts.empty()) s += fmt::format("      {}) ((i++)) ;;\n", value_opts);
  std::string names;
  for (const auto& c : top.commands) names += (names.empty() ? "" : "|") + c.name;
  if (!names.empty()) {
    s += fmt::format("      {}) cmd=\"${{COMP_WORDS[i]}}\"; break ;;\n", names);
  }
  s += "    esac\n  done\n  case \"$cmd\" in\n    \"\")\n      case \"$prev\" in\n";
  s += bash_value_arms(top.options, "        ");
  std::string words = joined_names(top.options);
  for (const auto& c : top.commands) words += " " + c.name;
  s += fmt::format("      esac\n      COMPREPLY=($(compgen -W \"{}\" -- \"$cur\"))\n      ;;\n",
                   words);
  for (const auto& c : top.commands) {
    std::vector<OptionDoc> all = c.options;
    all.insert(all.end(), c.inherited.begin(), c.inherited.end());
    s += fmt::format("    {})\n      case \"$prev\" in\n", c.name);
    s += bash_value_arms(all, "        ");
    s += fmt::format("      esac\n      COMPREPLY=($(compgen -W \"{}\" -- \"$cur\"))\n      ;;\n",
                     joined_names(all));
  }
  s += fmt::format("  esac\n}}\ncomplete -F {} {}\n", fn, top.name);
  return s;
}

std::string zsh_completion(const CLI::App& app) {
  const CommandDoc top = describe(app);
  const std::string fn = "_" + top.name;
  std::string s = fmt::format(
      "#compdef {0}\n"
      "# zsh completion for {0}, generated from its command-line definition ({0} "
      "--print-completion zsh): do not edit.\n\n"
      "{1}() {{\n"
      "  local curcontext=\"$curcontext\" state line ret=1\n"
      "  typeset -A opt_args\n"
      "  _arguments -C \\\n",
      top.name, fn);
  s += zsh_specs(top.options, top.positionals, "    ");
  if (top.commands.empty()) {
    s += "    && ret=0\n  return ret\n}\n\n";
    s += fn + " \"$@\"\n";
    return s;
  }
  s += "    '1: :->command' \\\n    '*:: :->args' && ret=0\n";
  s += "  case $state in\n    command)\n      local -a commands\n      commands=(\n";
  for (const auto& c : top.commands) {
    s += fmt::format("        '{}:{}'\n", zsh_quoted(c.name), zsh_quoted(menu_text(c.description)));
  }
  s += fmt::format(
      "      )\n      _describe -t commands '{} command' commands && ret=0\n      ;;\n"
      "    args)\n      curcontext=\"${{curcontext%:*:*}}:{}-$line[1]:\"\n"
      "      case $line[1] in\n",
      zsh_quoted(top.name), top.name);
  for (const auto& c : top.commands) {
    std::vector<OptionDoc> all = c.options;
    all.insert(all.end(), c.inherited.begin(), c.inherited.end());
    s += fmt::format("        ({})\n          _arguments \\\n", c.name);
    s += zsh_specs(all, c.positionals, "            ");
    s += "            && ret=0\n          ;;\n";
  }
  s += "      esac\n      ;;\n  esac\n  return ret\n}\n\n";
  s += fn + " \"$@\"\n";
  return s;
}

std::string man_page(const CLI::App& app, const ManPageInfo& info) {
  const CommandDoc top = describe(app);
  std::string upper = top.name;
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::toupper(ch)); });
  std::string summary = top.description;
  if (summary.starts_with(top.name + ": ")) summary.erase(0, top.name.size() + 2);
  std::string s = fmt::format(
      ".\\\" Generated from {}'s command-line definition (--print-man): do not edit.\n"
      ".TH {} 1 \"\" \"{}\" \"User Commands\"\n"
      ".SH NAME\n{} \\- {}\n"
      ".SH SYNOPSIS\n",
      top.name, roff(upper), roff(info.version), roff(top.name), roff(summary));
  s += "\\fB" + roff(top.name) + "\\fR [\\fIGLOBAL OPTIONS\\fR] \\fICOMMAND\\fR [\\fIARGS\\fR]\n";
  for (const auto& c : top.commands) s += ".br\n" + roff_synopsis(top.name, c) + "\n";
  s += ".SH DESCRIPTION\n" + roff(summary) + "\n";
  s += ".PP\nEvery command has \\fB\\-\\-help\\fR. The global options go before or after the "
       "command.\n";
  s += ".SH OPTIONS\n";
  for (const auto& o : top.options) {
    s += ".TP\n" + roff_option_head(o) + "\n" + roff_option_text(o) + "\n";
  }
  if (!top.commands.empty()) {
    s += ".SH COMMANDS\n";
    for (const auto& c : top.commands) {
      s += ".SS " + roff(c.name) + "\n" + roff_synopsis(top.name, c) + "\n.PP\n" +
           roff(c.description) + "\n";
      for (const auto& p : c.positionals) {
        s += ".TP\n\\fI" + roff(p.name) + "\\fR" + (p.many ? "..." : "") + "\n" +
             roff(p.description) + "\n";
      }
      for (const auto& o : c.options) {
        s += ".TP\n" + roff_option_head(o) + "\n" + roff_option_text(o) + "\n";
      }
    }
  }
  s += ".SH EXIT STATUS\n" + roff(one_line(info.exit_status)) + "\n";
  for (const auto& [title, text] : info.extra_sections) {
    s += ".SH " + roff(title) + "\n" + roff(text) + "\n";
  }
  return s;
}

void add_documentation_options(CLI::App& app, ManPageInfo info,
                               std::function<void(std::string_view)> write) {
  app.add_option_function<std::string>(
         "--print-completion",
         [&app, write](const std::string& shell) {
           write(shell == "zsh" ? zsh_completion(app) : bash_completion(app));
           throw CLI::Success();
         },
         "print the completion script for the shell")
      ->check(CLI::IsMember({"bash", "zsh"}))
      ->trigger_on_parse()
      ->group("");
  app.add_flag_callback(
         "--print-man",
         [&app, info = std::move(info), write] {
           write(man_page(app, info));
           throw CLI::Success();
         },
         "print the man page (roff)")
      ->trigger_on_parse()
      ->group("");
}

}  // namespace korvel_cli::docs
