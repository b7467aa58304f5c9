#include "Halyard/RestartSrv/Args.hpp"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <span>
#include <string_view>
#include <vector>

#include "Halyard/Exception.hpp"
#include "Halyard/Global.hpp"
#include "Halyard/Sys/UserOutput.hpp"
#include "Halyard/Term/Visible.hpp"
#include "Halyard/Text/EditDistance.hpp"

namespace Halyard::RestartSrv {
namespace {

enum class Opt { Status, Check, Verbose, Debug, Attempt, Stop, Reload, Restart, Graceful };

struct OptSpec {
  std::string_view name;
  Opt opt;
  bool negatable;
  bool takes_value;
};

constexpr OptSpec kOptions[] = {
    {"status", Opt::Status, false, false},   {"check", Opt::Check, false, false},
    {"verbose", Opt::Verbose, false, false}, {"debug", Opt::Debug, true, false},
    {"attempt", Opt::Attempt, false, true},  {"stop", Opt::Stop, true, false},
    {"reload", Opt::Reload, true, false},    {"restart", Opt::Restart, true, false},
    {"graceful", Opt::Graceful, true, false},
};

struct Found {
  const OptSpec* spec = nullptr;
  bool negated = false;
  std::optional<std::string> inline_value;
};

Found lookup(std::string_view arg) {
  if (arg.size() < 2 || arg[0] != '-') return {};
  std::string_view body = arg.substr(arg[1] == '-' ? 2 : 1);
  std::optional<std::string> value;
  if (auto eq = body.find('='); eq != std::string_view::npos) {
    value = std::string(body.substr(eq + 1));
    body = body.substr(0, eq);
  }
  for (const auto& s : kOptions) {
    if (body == s.name) return {&s, false, value};
    if (s.negatable && body.starts_with("no")) {
      std::string_view rest = body.substr(2);
      if (rest.starts_with("-")) rest.remove_prefix(1);
      if (rest == s.name) return {&s, true, value};
    }
  }
  return {};
}

bool env_true(const char* name) {
  const char* v = std::getenv(name);
  return v && *v && std::string_view(v) != "0";
}

}  // namespace

std::vector<std::string> _get_argv() { return Global::argv(); }
void _set_argv(std::vector<std::string> args) { Global::argv() = std::move(args); }

namespace {

// One pass over the arguments; the refusal of the first argument that is a
// known option in a form this parser does not take, or nothing.
std::optional<std::string> parse(const std::vector<std::string>& args, ParsedArgs& r, std::vector<std::string>& rest) {
  // A query and an action in one request: whichever came last used to win,
  // so "--status --restart" restarted. Neither is guessed at.
  std::optional<std::string> query, action;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // "--" is an ordinary word: ending the options here would drop the
    // "--stop" that the stop form appends after the caller's arguments.
    Found f = lookup(arg);
    if (!f.spec) {
      rest.push_back(arg);
      continue;
    }
    if (f.inline_value && !f.spec->takes_value) {
      return "The option " + Term::visible_line(arg.substr(0, arg.find('='))) + " takes no value (\"" +
             Term::visible_line(arg) + "\"); nothing was done.";
    }
    const Opt o = f.spec->opt;
    if ((o == Opt::Status || o == Opt::Check) && !query) query = arg;
    if ((o == Opt::Stop || o == Opt::Reload || (o == Opt::Restart && !f.negated)) && !action) action = arg;
    switch (f.spec->opt) {
      case Opt::Status: r.status = true; break;
      case Opt::Check: r.check = true; break;
      case Opt::Verbose: r.verbose = 1; break;
      case Opt::Debug: r.verbose = f.negated ? 0 : 2; break;
      case Opt::Attempt: {
        std::optional<std::string> value = f.inline_value;
        // Never an option as the value: "stopX --attempt" must still stop.
        if (!value && i + 1 < args.size() && !args[i + 1].starts_with("-")) value = args[++i];
        if (!value) {
          rest.push_back(arg);  // missing value: not consumed
          break;
        }
        if (!parse_attempt(*value)) {
          return "The option --attempt takes a whole number from 1 to " + std::to_string(MAX_ATTEMPT) +
                 ", not \"" + Term::visible_line(*value) + "\"; nothing was done.";
        }
        r.attempt = *value;
        break;
      }
      case Opt::Stop: r.action = f.negated ? RESTART : STOP; r.check = r.status = false; break;
      case Opt::Reload: r.action = f.negated ? RESTART : RELOAD; r.check = r.status = false; break;
      // "--norestart" only drops the action: a check or status asked for stays.
      case Opt::Restart:
        if (f.negated) {
          r.action = 0;
        } else {
          r.action = RESTART;
          r.check = r.status = false;
        }
        break;
      case Opt::Graceful: r.graceful = !f.negated; break;
    }
  }
  if (query && action) {
    return "Conflicting request: \"" + Term::visible_line(*query) + "\" asks for a report, \"" +
           Term::visible_line(*action) + "\" for an action; nothing was done.";
  }
  return std::nullopt;
}

}  // namespace

std::optional<int> parse_attempt(std::string_view text) {
  if (text.empty() || text.size() > 7 || text.find_first_not_of("0123456789") != std::string_view::npos)
    return std::nullopt;
  int v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v < 1 || v > MAX_ATTEMPT) return std::nullopt;
  return v;
}

std::optional<std::string> refused_argument(const std::vector<std::string>& args) {
  ParsedArgs r;
  std::vector<std::string> rest;
  return parse(args, r, rest);
}

std::string requested_action(const std::vector<std::string>& args) {
  ParsedArgs r;
  std::vector<std::string> rest;
  if (parse(args, r, rest)) return "";
  if (r.check) return "check";
  if (r.status || r.action == 0) return "status";
  if (r.action == STOP) return "stop";
  if (r.action == RELOAD) return "reload";
  return "restart";
}

std::vector<std::string> query_options(const std::vector<std::string>& args) {
  std::vector<std::string> found;
  for (const auto& a : args) {
    Found f = lookup(a);
    if (f.spec && (f.spec->opt == Opt::Status || f.spec->opt == Opt::Check)) found.push_back(a);
  }
  return found;
}

namespace {

// Every option that some part of the tool reads, with the spellings it
// accepts. The parser's own options (kOptions) take one or two dashes; the
// others are looked for by other parts in exactly the spelling given here.
struct OtherOption {
  std::string_view accepted;  // as written by the user
  std::string_view name;      // without dashes
  bool takes_value;           // "--name=VALUE"
  std::string_view read_by;   // who looks for it (for the reader of this table)
};
constexpr OtherOption kOtherOptions[] = {
    {"--help", "help", false, "Entry: the usage text (\"-h\" too)"},
    {"--force", "force", false, "Base::run_from_argv: call_with_force (\"-force\" too)"},
    {"--hard", "hard", false, "Base::run_from_argv: no graceful restart"},
    {"--from-systemd", "from-systemd", false, "Base, the status: systemd runs the tool"},
    {"--systemd-service=UNIT", "systemd-service", true, "Entry: the unit systemd is stopping"},
    {"--nostatus", "nostatus", false, "Entry: no php-fpm status after the action"},
    {"--ignore-unavailable", "ignore-unavailable", false, "Entry: a service not installed is no failure"},
    {"--html", "html", false, "get_formatted_output_object: HTML output"},
    {"--list-actions", "list-actions", false, "Entry: the class's action words, for the shell's completion"},
    {"--json", "json", false, "Entry: the machine-readable record of the run"},
    {"--skip-config-test", "skip-config-test", false,
     "Base::run_from_argv: no configuration test before a restart or reload"},
};
// "--start" is what the entry appends for the bare word "start"; nothing
// reads it, so it is the default action, as the start form's.
constexpr std::string_view kOtherExact[] = {"--help",      "-h",     "--force",  "-force",
                                            "--hard",      "--from-systemd", "--nostatus",
                                            "--ignore-unavailable", "--html", "--json", "--start", "--list-actions",
                                            "--skip-config-test"};

// Words that ask for a query or the help: never an action, so never left to
// the default restart. "start", "restart" and "stop" are turned into options.
constexpr std::string_view kQueryWords[] = {"status", "check", "reload", "help"};
constexpr std::string_view kActionWords[] = {"start", "restart", "stop"};

// The options that choose what is done: a near miss of one of these would
// otherwise pass through as an unknown word and leave the default restart.
constexpr std::string_view kActionOptions[] = {"status", "check", "stop", "reload", "restart", "graceful"};
// The same, and the help, which a near miss must not turn into a restart
// either.
constexpr std::string_view kGuarded[] = {"status", "check", "stop", "reload", "restart", "graceful", "help"};
// At most this many edits (a swap of two neighbours counting as one) away
// from an action option, an unknown option is taken for a typo of it.
constexpr size_t kTypoDistance = 2;

// Every option name the tool reads, the negated forms of the parser's
// switches too: the action options come first, so that of two equally near
// names the one that decides what is done is suggested.
std::span<const std::string_view> typo_candidates() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> v(std::begin(kGuarded), std::end(kGuarded));
    auto add = [&v](std::string name) {
      if (std::find(v.begin(), v.end(), name) == v.end()) v.push_back(std::move(name));
    };
    for (const auto& s : kOptions) add(std::string(s.name));
    for (const auto& o : kOtherOptions) add(std::string(o.name));
    for (const auto& s : kOptions)
      if (s.negatable) {
        add("no" + std::string(s.name));
        add("no-" + std::string(s.name));
      }
    return v;
  }();
  static const std::vector<std::string_view> views(names.begin(), names.end());
  return views;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// How the option of typo_candidates() `name` is written.
std::string accepted_spelling(const std::string& name) {
  for (const auto& o : kOtherOptions)
    if (o.name == name) return std::string(o.accepted);
  for (const auto& s : kOptions)
    if (s.name == name && s.takes_value) return "--" + name + " N";
  return "--" + name;
}

// The known option that `name` (dashes and value removed, lower case) is
// another spelling of: the same name or a prefix of at least three letters.
// Answers the accepted spelling.
std::optional<std::string> spelling_of(const std::string& name) {
  if (name == "h") return std::string("--help");
  auto hits = [&](std::string_view known) {
    return name == known || (name.size() >= 3 && known.starts_with(name));
  };
  for (const auto& s : kOptions) {
    if (hits(s.name)) return "--" + std::string(s.name) + (s.takes_value ? " N" : "");
    if (s.negatable) {
      for (std::string_view no : {"no", "no-"}) {
        const std::string negated = std::string(no) + std::string(s.name);
        if (hits(negated)) return "--" + negated;
      }
    }
  }
  for (const auto& o : kOtherOptions)
    if (hits(o.name)) return std::string(o.accepted);
  // A typo of any option the tool reads: a near miss of --json or
  // --ignore-unavailable would otherwise pass as an unknown word and leave a
  // real restart with output the caller cannot read.
  if (auto near = Text::closest(name, typo_candidates(), kTypoDistance)) return accepted_spelling(*near);
  // A start too short to be a known spelling ("--c", "--re"): what it could
  // begin.
  std::string could;
  for (auto g : kGuarded)
    if (g.starts_with(name)) could += (could.empty() ? "--" : " or --") + std::string(g);
  if (!could.empty()) return could;
  return std::nullopt;
}

// A dash pasted from a word processor (en dash, em dash, minus sign...)
// before an option name: the byte length of that dash, or 0.
size_t typographic_dash(std::string_view arg) {
  static constexpr std::string_view kDashes[] = {"\u2010", "\u2011", "\u2012", "\u2013",
                                                 "\u2014", "\u2015", "\u2212"};
  for (auto d : kDashes)
    if (arg.starts_with(d)) return d.size();
  return 0;
}

std::string refusal(const std::string& arg, const std::string& accepted) {
  return "unknown option " + Term::visible_line(arg) + "; did you mean " + accepted + "?";
}

bool is_class_action(std::string_view arg, const std::vector<std::string>& class_actions) {
  if (arg.starts_with("--")) arg.remove_prefix(2);
  return std::find(class_actions.begin(), class_actions.end(), arg) != class_actions.end();
}

}  // namespace

std::optional<std::string> unknown_form(const std::vector<std::string>& args, const std::string& service_word,
                                        const std::vector<std::string>& class_actions) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // The service's own action words ("reload" of a class that defines one)
    // are its to answer, in either form the entry accepts.
    if (is_class_action(arg, class_actions)) continue;
    if (const size_t dash = typographic_dash(arg)) {
      // Read as the option it was meant to be: never passed over.
      std::string_view body(arg);
      body.remove_prefix(dash);
      body.remove_prefix(std::min(body.size(), body.find_first_not_of('-')));
      const std::string name = lower(body.substr(0, body.find('=')));
      auto accepted = spelling_of(name);
      return refusal(arg, accepted ? *accepted : "--" + Term::visible_line(name));
    }
    if (!arg.starts_with("-")) {
      if (arg == service_word) continue;
      const std::string word = lower(arg);
      for (auto q : kQueryWords)
        if (word == q) return refusal(arg, "--" + std::string(q));
      bool action_word = false;
      for (auto a : kActionWords) {
        if (word == a && arg != a) return refusal(arg, std::string(a) + " or --" + std::string(a));
        action_word = action_word || word == a;
      }
      if (action_word) continue;
      // An option written without its dashes ("json", "hard", "nostatus") or
      // a misspelt one ("stauts", "jsno") would be passed over and leave the
      // default restart. Of two letters or fewer, any word is within two
      // edits of some option: such a word is not taken for one.
      if (word.size() > kTypoDistance) {
        if (auto near = Text::closest(word, typo_candidates(), kTypoDistance))
          return refusal(arg, accepted_spelling(*near));
      }
      continue;
    }
    if (Found f = lookup(arg); f.spec) {
      // Its value is the next word unless given after "=" (see parse).
      if (f.spec->takes_value && !f.inline_value && i + 1 < args.size() && !args[i + 1].starts_with("-")) ++i;
      continue;
    }
    if (std::find(std::begin(kOtherExact), std::end(kOtherExact), arg) != std::end(kOtherExact)) continue;
    if (arg.starts_with("--systemd-service=") && arg.size() > 18) continue;
    std::string_view body(arg);
    body.remove_prefix(body.find_first_not_of('-') == std::string_view::npos ? body.size()
                                                                               : body.find_first_not_of('-'));
    const std::string name = lower(body.substr(0, body.find('=')));
    if (name.empty()) continue;  // "-", "--": ordinary words
    if (auto accepted = spelling_of(name)) return refusal(arg, *accepted);
  }
  return std::nullopt;
}

ParsedArgs parseargv() {
  ParsedArgs r;
  std::vector<std::string> rest;
  const std::vector<std::string> args = Global::argv();
  if (auto refusal = parse(args, r, rest)) throw Exception::create_raw("Generic", *refusal);
  Global::argv() = std::move(rest);

  if (r.status || r.check) {
    r.action = 0;
    r.graceful.reset();
    r.attempt.reset();
  } else if (r.action == 0) {
    r.status = true;
    r.graceful.reset();
    r.attempt.reset();
  }
  if (r.check && env_true("RESTARTSRV_CHECKMODE_HEADER")) {
    std::string_view h = CHECKMODE_HEADER;
    Sys::UserOutput::write(1, h);
  }
  return r;
}

}  // namespace Halyard::RestartSrv
