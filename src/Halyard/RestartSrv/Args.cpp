#include "Halyard/RestartSrv/Args.hpp"

#include <unistd.h>

#include <cstdlib>
#include <string_view>

#include "Halyard/Global.hpp"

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

ParsedArgs parseargv() {
  ParsedArgs r;
  std::vector<std::string> rest;
  const std::vector<std::string> args = Global::argv();
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--") {  // end of options: everything after it passes through
      rest.insert(rest.end(), args.begin() + static_cast<long>(i), args.end());
      break;
    }
    Found f = lookup(arg);
    // A switch given a value (--stop=1) is not ours; leave it alone.
    if (!f.spec || (f.inline_value && !f.spec->takes_value)) {
      rest.push_back(arg);
      continue;
    }
    switch (f.spec->opt) {
      case Opt::Status: r.status = true; break;
      case Opt::Check: r.check = true; break;
      case Opt::Verbose: r.verbose = 1; break;
      case Opt::Debug: r.verbose = f.negated ? 0 : 2; break;
      case Opt::Attempt:
        if (f.inline_value) {
          r.attempt = *f.inline_value;
        } else if (i + 1 < args.size()) {
          r.attempt = args[++i];
        } else {
          rest.push_back(arg);  // missing value: not consumed
        }
        break;
      case Opt::Stop: r.action = f.negated ? RESTART : STOP; r.check = r.status = false; break;
      case Opt::Reload: r.action = f.negated ? RESTART : RELOAD; r.check = r.status = false; break;
      case Opt::Restart: r.action = f.negated ? 0 : RESTART; r.check = r.status = false; break;
      case Opt::Graceful: r.graceful = !f.negated; break;
    }
  }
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
    (void)!::write(1, h.data(), h.size());
  }
  return r;
}

}  // namespace Halyard::RestartSrv
