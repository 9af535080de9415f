// Shell completions and the man page of a command line, generated from its CLI11 definition (the
// App tree: subcommands, options, flags, their help texts and the choices CLI11 checks), so that
// they never say anything the parser does not accept. Hidden options and subcommands (an empty
// group) are left out.
#pragma once

#include <CLI/CLI.hpp>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace korvel_cli::docs {

// One option or flag of a command, as the generators see it.
struct OptionDoc {
  std::vector<std::string> names;  // "-h", "--help", ... (long and short, with their dashes)
  std::string description;         // one line
  bool takes_value = false;
  std::string value_name;            // "FILE", "INT", "TEXT", ... (without the choices)
  std::vector<std::string> choices;  // the values CLI::IsMember accepts, when there are some
  bool file = false;                 // the value names a file
  bool required = false;
  std::string default_value;  // as CLI11 captured it ("" when none)
};

struct PositionalDoc {
  std::string name;  // "CODE"
  std::string description;
  bool many = false;  // takes one or more words
  bool required = false;
};

struct CommandDoc {
  std::string name;
  std::string description;  // one line
  std::string footer;
  std::vector<OptionDoc> options;
  std::vector<PositionalDoc> positionals;
  std::vector<OptionDoc> inherited;  // the parent's options it accepts too (fallthrough)
  std::vector<CommandDoc> commands;
};

// The visible part of the App tree.
CommandDoc describe(const CLI::App& app);

// A bash completion script (`complete -F`) for the program `app` names.
std::string bash_completion(const CLI::App& app);
// A zsh completion function file (`#compdef`, for a directory on $fpath as _NAME).
std::string zsh_completion(const CLI::App& app);

struct ManPageInfo {
  std::string version;      // shown in the page's footer, e.g. "korvel-futu 0.1.0"
  std::string exit_status;  // text of the EXIT STATUS section
  std::vector<std::pair<std::string, std::string>> extra_sections;  // title, text (FILES, ...)
};
// A man page in roff (man macros), section 1.
std::string man_page(const CLI::App& app, const ManPageInfo& info);

// Adds the hidden options `--print-completion bash|zsh` and `--print-man` to `app`: each hands
// its text to `write` and ends the parse with CLI::Success (exit 0, as --help). `app` must
// outlive its parse.
void add_documentation_options(CLI::App& app, ManPageInfo info,
                               std::function<void(std::string_view)> write);

}  // namespace korvel_cli::docs
