// The completion scripts and the man page, generated from the command line's own definition: the
// test walks the same App korvel-futu parses with, so every command and option it defines must
// show up in each output, and the outputs must be valid for their shells and for groff.
#include "cli_docs/cli_docs.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cli_definition.hpp"

namespace {

namespace fs = std::filesystem;
using namespace korvel_cli;

struct Ran {
  int rc = -1;
  std::string output;  // standard output and error together
};

// Runs a shell command line; its output is returned whole.
Ran run(const std::string& command) {
  Ran r;
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  std::size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
  const int status = ::pclose(p);
  r.rc = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

bool have(const std::string& program) {
  return run("command -v " + program + " >/dev/null").rc == 0;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

class Scratch {
 public:
  Scratch() {
    static int counter = 0;
    dir_ = fs::temp_directory_path() / fmt::format("korvel-docs-{}-{}", ::getpid(), ++counter);
    fs::create_directories(dir_);
  }
  ~Scratch() { fs::remove_all(dir_); }
  fs::path write(const std::string& name, const std::string& text) const {
    const fs::path p = dir_ / name;
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }

 private:
  fs::path dir_;
};

// The App korvel-futu defines, built as main.cpp builds it.
struct Definition {
  CliValues values;
  CLI::App app;
  CliCommands commands = define_cli(app, values);
};

// Every visible command with the option names and positionals it defines itself, walked from
// the App with CLI11's own accessors (not through the generators' model).
struct Walked {
  std::string command;  // "" for the program itself
  std::vector<std::string> options;
  std::vector<std::string> positionals;
};

std::vector<Walked> walk(const CLI::App& app) {
  std::vector<Walked> out;
  const auto one = [](const CLI::App& a, std::string name) {
    Walked w{std::move(name), {}, {}};
    for (const CLI::Option* o :
         a.get_options([](const CLI::Option* x) { return !x->get_group().empty(); })) {
      for (const auto& l : o->get_lnames()) w.options.push_back("--" + l);
      for (const auto& s : o->get_snames()) w.options.push_back("-" + s);
      if (o->get_lnames().empty() && o->get_snames().empty()) {
        w.positionals.push_back(o->get_name(true));
      }
    }
    return w;
  };
  out.push_back(one(app, ""));
  for (const CLI::App* sub :
       app.get_subcommands([](const CLI::App* c) { return !c->get_group().empty(); })) {
    out.push_back(one(*sub, sub->get_name()));
  }
  return out;
}

// The text between `start` and the next `end` (or the end of `text`); "" when `start` is absent.
std::string between(const std::string& text, const std::string& start, const std::string& end) {
  const auto a = text.find(start);
  if (a == std::string::npos) return "";
  const auto b = text.find(end, a + start.size());
  return text.substr(a, b == std::string::npos ? std::string::npos : b - a);
}

std::string roff_name(const std::string& option) {
  std::string s;
  for (char ch : option) s += ch == '-' ? std::string("\\-") : std::string(1, ch);
  return s;
}

TEST(CliDocs, TheDefinitionHasWhatTheDocsMustCover) {
  // The walk itself finds the commands and options (a walk that found nothing would let every
  // test below pass).
  Definition d;
  const auto walked = walk(d.app);
  ASSERT_GE(walked.size(), 15u);  // the program and its 14 commands
  bool history_freq = false;
  for (const auto& w : walked) {
    if (w.command == "history") {
      history_freq =
          std::find(w.options.begin(), w.options.end(), "--freq") != w.options.end() &&
          std::find(w.options.begin(), w.options.end(), "--interval") != w.options.end() &&
          std::find(w.positionals.begin(), w.positionals.end(), "CODE") != w.positionals.end();
    }
  }
  EXPECT_TRUE(history_freq);
}

TEST(CliDocs, BashCompletionOffersEveryCommandAndOptionAndPassesBashN) {
  Definition d;
  const std::string script = docs::bash_completion(d.app);
  Scratch tmp;
  const fs::path file = tmp.write("korvel-futu.bash", script);
  const Ran syntax = run("bash -n " + file.string());
  EXPECT_EQ(syntax.rc, 0) << syntax.output << "\n---- script ----\n" << script;

  // Completion as bash runs it: for each command, the words offered after "korvel-futu CMD -",
  // and the values offered after an option with choices or a file.
  std::string probe = "source " + file.string() + "\n";
  probe +=
      "complete_words() { COMP_WORDS=(\"$@\"); COMP_CWORD=$(($# - 1)); COMPREPLY=(); "
      "_korvel_futu; echo \"${COMPREPLY[*]}\"; }\n";
  const auto walked = walk(d.app);
  for (const auto& w : walked) {
    if (w.command.empty()) {
      probe += "complete_words korvel-futu ''\n";
      probe += "complete_words korvel-futu -\n";
    } else {
      probe += "complete_words korvel-futu " + w.command + " -\n";
    }
  }
  probe += "complete_words korvel-futu --embedded history HK.00700 --freq ''\n";
  probe += "complete_words korvel-futu --config korvel.toml history HK.00700 --interval ''\n";
  const Ran r = run("bash " + tmp.write("probe.sh", probe).string());
  ASSERT_EQ(r.rc, 0) << r.output;
  std::vector<std::string> lines;
  std::istringstream in(r.output);
  for (std::string line; std::getline(in, line);) lines.push_back(" " + line + " ");
  ASSERT_EQ(lines.size(), walked.size() + 3) << r.output;

  const std::string& commands = lines[0];
  for (std::size_t i = 1; i < walked.size(); ++i) {
    EXPECT_NE(commands.find(" " + walked[i].command + " "), std::string::npos)
        << walked[i].command << " not offered: " << commands;
  }
  for (std::size_t i = 0; i < walked.size(); ++i) {
    const std::string& offered = lines[i == 0 ? 1 : i + 1];
    for (const auto& o : walked[i].options) {
      EXPECT_NE(offered.find(" " + o + " "), std::string::npos)
          << "'" << walked[i].command << "' does not offer " << o << ": " << offered;
    }
  }
  // The global options are offered after a command too (they may follow it).
  EXPECT_NE(lines[2].find(" --embedded "), std::string::npos) << lines[2];
  EXPECT_EQ(lines[walked.size() + 1], " 1Min 1Day ");
  EXPECT_EQ(lines[walked.size() + 2], " 5Min 15Min 1H 1D auto ");
}

TEST(CliDocs, ZshCompletionHasEveryCommandAndOption) {
  Definition d;
  const std::string script = docs::zsh_completion(d.app);
  EXPECT_TRUE(script.starts_with("#compdef korvel-futu\n"));
  for (const auto& w : walk(d.app)) {
    const std::string part =
        w.command.empty() ? between(script, "_arguments -C", "'1: :->command'")
                          : between(script, "        (" + w.command + ")\n", "          ;;\n");
    ASSERT_FALSE(part.empty()) << "no section for '" << w.command << "'\n" << script;
    if (!w.command.empty()) {
      EXPECT_NE(script.find("        '" + w.command + ":"), std::string::npos) << w.command;
    }
    for (const auto& o : w.options) {
      // A flag, or an option with its value ("--out=[...]", "-x+[...]").
      const bool found = part.find("'" + o + "[") != std::string::npos ||
                         part.find("'" + o + "=[") != std::string::npos ||
                         part.find("'" + o + "+[") != std::string::npos;
      EXPECT_TRUE(found) << w.command << " " << o;
    }
    for (const auto& p : w.positionals) {
      EXPECT_NE(part.find(p), std::string::npos) << w.command << " " << p;
    }
  }
  if (!have("zsh")) {
    GTEST_SKIP() << "zsh is not installed: the script's syntax (zsh -n) was not checked";
  }
  Scratch tmp;
  const Ran r = run("zsh -n " + tmp.write("_korvel-futu", script).string());
  EXPECT_EQ(r.rc, 0) << r.output << "\n---- script ----\n" << script;
}

TEST(CliDocs, ManPageHasTheSectionsEveryCommandAndOptionAndRendersCleanly) {
  Definition d;
  const std::string page = docs::man_page(d.app, man_page_info());
  EXPECT_TRUE(page.find(".TH KORVEL\\-FUTU 1 ") != std::string::npos) << page;
  for (const char* section : {".SH NAME\n", ".SH SYNOPSIS\n", ".SH DESCRIPTION\n", ".SH OPTIONS\n",
                              ".SH COMMANDS\n", ".SH EXIT STATUS\n"}) {
    EXPECT_NE(page.find(section), std::string::npos) << section << "missing\n" << page;
  }
  EXPECT_NE(page.find("130 interrupted"), std::string::npos);
  for (const auto& w : walk(d.app)) {
    const std::string part = w.command.empty() ? between(page, ".SH OPTIONS\n", ".SH ")
                                               : between(page, ".SS " + w.command + "\n", ".S");
    ASSERT_FALSE(part.empty()) << "no section for '" << w.command << "'";
    for (const auto& o : w.options) {
      EXPECT_NE(part.find("\\fB" + roff_name(o) + "\\fR"), std::string::npos)
          << w.command << " " << o;
    }
    for (const auto& p : w.positionals) {
      EXPECT_NE(part.find("\\fI" + p + "\\fR"), std::string::npos) << w.command << " " << p;
    }
    if (!w.command.empty()) {
      EXPECT_NE(between(page, ".SH SYNOPSIS\n", ".SH ").find("\\fB" + w.command + "\\fR"),
                std::string::npos)
          << w.command << " missing from the synopsis";
    }
  }
  if (!have("groff")) GTEST_SKIP() << "groff is not installed: the page was not rendered";
  Scratch tmp;
  const fs::path file = tmp.write("korvel-futu.1", page);
  const Ran r = run("groff -man -Tutf8 -ww -z " + file.string());
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.output, "") << "groff warned:\n" << r.output << "\n---- page ----\n" << page;
  if (have("man")) {
    const Ran m = run("MANWIDTH=100 man --warnings -l " + file.string() + " | cat");
    EXPECT_EQ(m.rc, 0);
    EXPECT_NE(m.output.find("EXIT STATUS"), std::string::npos) << m.output;
    EXPECT_EQ(m.output.find("warning"), std::string::npos) << m.output;
  }
}

TEST(CliDocs, RoffAndShellTextsAreEscaped) {
  // Help texts holding what the formats treat specially: a leading period, a backslash, quotes,
  // brackets and colons.
  CLI::App app{"tool: does things", "tool"};
  std::string v;
  bool f = false;
  app.add_option("--path", v, ".starts with a period, has a \\ and it's [odd]: yes")
      ->type_name("FILE");
  auto* sub = app.add_subcommand("run", "it's \"quoted\": run [it]");
  sub->add_flag("--dry", f, "-dash first");
  Scratch tmp;
  const Ran bash = run("bash -n " + tmp.write("b", docs::bash_completion(app)).string());
  EXPECT_EQ(bash.rc, 0) << bash.output;
  const std::string page =
      docs::man_page(app, {.version = "tool 1", .exit_status = "0 ok", .extra_sections = {}});
  EXPECT_NE(page.find("\\&.starts with a period, has a \\e and"), std::string::npos) << page;
  if (have("groff")) {
    const Ran r = run("groff -man -Tutf8 -ww -z " + tmp.write("t.1", page).string());
    EXPECT_EQ(r.output, "") << page;
  }
  if (have("zsh")) {
    const Ran r = run("zsh -n " + tmp.write("_tool", docs::zsh_completion(app)).string());
    EXPECT_EQ(r.rc, 0) << r.output;
  }
}

#ifdef KORVEL_FUTU_BINARY
TEST(CliDocs, TheProgramAndTheBuiltFilesPrintTheSameTexts) {
  // What `--print-completion`/`--print-man` print, and the files the build generated and
  // installs, are what the definition gives.
  Definition d;
  const std::string bin = KORVEL_FUTU_BINARY;
  const struct {
    std::string args, expected, file;
  } cases[] = {
      {"--print-completion bash", docs::bash_completion(d.app), "korvel-futu.bash"},
      {"--print-completion zsh", docs::zsh_completion(d.app), "_korvel-futu"},
      {"--print-man", docs::man_page(d.app, man_page_info()), "korvel-futu.1"},
  };
  for (const auto& c : cases) {
    const Ran r = run(bin + " " + c.args + " 2>/dev/null");
    EXPECT_EQ(r.rc, 0) << c.args;
    EXPECT_EQ(r.output, c.expected) << c.args;
#ifdef KORVEL_FUTU_DOCS_DIR
    EXPECT_EQ(read_file(fs::path(KORVEL_FUTU_DOCS_DIR) / c.file), c.expected) << c.file;
#endif
  }
  const Ran bad = run(bin + " --print-completion fish");
  EXPECT_EQ(bad.rc, 2) << bad.output;
  // Hidden: the help does not list them.
  const Ran help = run(bin + " --help");
  EXPECT_EQ(help.output.find("--print-"), std::string::npos) << help.output;
}
#endif

}  // namespace
