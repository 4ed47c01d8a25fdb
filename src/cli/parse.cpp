// The only source that includes CLI11: it splits the argument list into the
// subcommand, its options and values; `command.cpp` converts, checks and
// reports.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <map>

#include "base/error.h"
#include "base/text.h"
#include "cli/command.h"

namespace lumra::cli {
namespace {

struct SubApp {
  const SubcommandDef* def = nullptr;  // null for `help`
  CLI::App* app = nullptr;
  std::map<std::string_view, CLI::Option*> options;  // by argument id
  CLI::Option* help_short = nullptr;
  CLI::Option* help_long = nullptr;
  CLI::Option* version = nullptr;
  CLI::Option* help_names = nullptr;  // `help`'s positional list
};

// Our own help and version flags (instead of CLI11's, which end the parse as
// soon as they are met) so that `-h` and `--help` can be told apart.
void add_meta_flags(CLI::App& app, SubApp& s) {
  s.help_short = app.add_flag("-h");
  s.help_long = app.add_flag("--help");
  s.version = app.add_flag("-V,--version");
}

// The first word of the list that no definition took.
std::optional<std::string> first_extra(const CLI::App& app, const std::vector<SubApp>& subs) {
  for (const std::string& r : app.remaining())
    if (r != "--") return r;
  for (const auto& s : subs)
    if (s.app->parsed())
      for (const std::string& r : s.app->remaining())
        if (r != "--") return r;
  return std::nullopt;
}

ParseOutcome error(std::string_view program, const SubcommandDef* sub, std::string_view message) {
  return ParseOutcome{std::nullopt, parse_error_text(program, sub, message), true, 2};
}

ParseOutcome print(std::string text) { return ParseOutcome{std::nullopt, std::move(text), false, 0}; }

}  // namespace

ParseOutcome parse_command_line(const std::vector<std::string>& argv) {
  const std::string program = program_name(argv.empty() ? std::string_view("lumra") : argv.front());
  if (argv.size() <= 1) return ParseOutcome{std::nullopt, top_help(program, true), true, 2};

  CLI::App app{std::string(kLongAbout), program};
  app.set_help_flag();
  app.require_subcommand(0, 1);
  SubApp top;
  top.app = &app;
  add_meta_flags(app, top);

  std::vector<SubApp> subs;
  subs.reserve(subcommands().size() + 1);
  for (const auto& def : subcommands()) {
    SubApp s;
    s.def = &def;
    s.app = app.add_subcommand(std::string(def.name), std::string(def.about));
    s.app->set_help_flag();
    for (const auto& arg : def.args) {
      CLI::Option* o = nullptr;
      if (arg.positional) {
        o = s.app->add_option(std::string(arg.id))->expected(1);
      } else {
        std::string names = arg.short_name ? fmt::format("-{},{}", arg.short_name, arg.long_name()) : arg.long_name();
        o = arg.type == ValueType::Flag ? s.app->add_flag(names) : s.app->add_option(names)->expected(1);
      }
      o->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
      s.options[arg.id] = o;
    }
    add_meta_flags(*s.app, s);
    subs.push_back(std::move(s));
  }
  SubApp help_cmd;
  help_cmd.app = app.add_subcommand("help", "Print this message or the help of the given subcommand(s)");
  help_cmd.app->set_help_flag();
  help_cmd.help_names = help_cmd.app->add_option("names");
  add_meta_flags(*help_cmd.app, help_cmd);
  subs.push_back(help_cmd);

  // CLI11 takes the list without the program name, reversed.
  std::vector<std::string> rest(argv.rbegin(), argv.rend() - 1);
  const SubApp* chosen = nullptr;
  const auto find_chosen = [&] {
    for (const auto& s : subs)
      if (s.app->parsed()) return &s;
    return static_cast<const SubApp*>(nullptr);
  };
  try {
    app.parse(rest);
  } catch (const CLI::ExtrasError&) {
    chosen = find_chosen();
    const auto extra = first_extra(app, subs);
    const std::string word = extra ? *extra : std::string();
    if (!chosen && !word.starts_with("-"))
      return error(program, nullptr, fmt::format("unrecognized subcommand '{}'", base::text::utf8_lossy(word)));
    return error(program, chosen ? chosen->def : nullptr,
                 fmt::format("unexpected argument '{}' found", base::text::utf8_lossy(word)));
  } catch (const CLI::ArgumentMismatch& e) {
    // An option at the end of the list without its value.
    chosen = find_chosen();
    const SubcommandDef* def = chosen ? chosen->def : nullptr;
    const std::string what = e.what();
    const std::string name = what.substr(0, what.find(':'));
    if (def)
      for (const auto& arg : def->args)
        if (arg.long_name() == name || (arg.short_name && name == fmt::format("-{}", arg.short_name)))
          return error(program, def, fmt::format("a value is required for '{}' but none was supplied", arg.display()));
    return error(program, def, base::text::utf8_lossy(what));
  } catch (const CLI::Error& e) {
    chosen = find_chosen();
    return error(program, chosen ? chosen->def : nullptr, base::text::utf8_lossy(e.what()));
  }
  chosen = find_chosen();

  // Help and version, the deepest command first.
  if (chosen && (chosen->help_short->count() || chosen->help_long->count())) {
    if (!chosen->def) return print(help_subcommand_help(program));
    return print(subcommand_help(program, *chosen->def));
  }
  if (top.help_short->count() || top.help_long->count()) return print(top_help(program, top.help_long->count() > 0));
  const SubApp& level = chosen ? *chosen : top;
  if (level.version->count() || top.version->count()) return print(version_text());
  if (chosen && !chosen->def) {
    // `help [COMMAND]`: the help of the named subcommand, or of the program.
    const auto names = chosen->help_names->results();
    if (names.empty()) return print(top_help(program, true));
    if (names.front() == "help") return print(help_subcommand_help(program));
    if (const SubcommandDef* def = find_subcommand(names.front())) return print(subcommand_help(program, *def));
    return error(program, nullptr, fmt::format("unrecognized subcommand '{}'", base::text::utf8_lossy(names.front())));
  }
  if (!chosen) return error(program, nullptr, "a subcommand is required but one was not provided");

  // Values: each option at most once, flags without a value, then conversion by
  // type in declaration order, then the required positionals.
  const SubcommandDef& def = *chosen->def;
  Matches matches;
  matches.subcommand = std::string(def.name);
  for (const auto& arg : def.args) {
    const CLI::Option* o = chosen->options.at(arg.id);
    const auto& results = o->results();
    if (arg.type == ValueType::Flag) {
      if (o->count() > 1)
        return error(program, &def, fmt::format("the argument '{}' cannot be used multiple times", arg.display()));
      // A flag given a value ("--cpu=yes"); CLI11 records "true" for a bare flag.
      if (!results.empty() && results.front() != "true")
        return error(program, &def,
                     fmt::format("unexpected value '{}' for '{}' found; no more were expected",
                                 base::text::utf8_lossy(results.front()), arg.display()));
      matches.values.emplace(std::string(arg.id), o->count() > 0);
      continue;
    }
    if (results.size() > 1)
      return error(program, &def, fmt::format("the argument '{}' cannot be used multiple times", arg.display()));
    std::optional<std::string> raw;
    if (!results.empty())
      raw = results.front();
    else if (arg.default_value)
      raw = std::string(*arg.default_value);
    if (!raw) continue;
    try {
      matches.values.emplace(std::string(arg.id), convert_value(arg, *raw));
    } catch (const ValueError& e) {
      return error(program, &def, e.message);
    }
  }
  std::string missing;
  for (const auto& arg : def.args)
    if (arg.positional && arg.required && !matches.values.contains(arg.id))
      missing += fmt::format("\n  {}", arg.display());
  if (!missing.empty())
    return error(program, &def, fmt::format("the following required arguments were not provided:{}", missing));

  return ParseOutcome{command_from_matches(std::move(matches)), {}, false, 0};
}

}  // namespace lumra::cli
