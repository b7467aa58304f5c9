#include "Halyard/PsParser/Script.hpp"

#include <string>

namespace Halyard::PsParser {
namespace {

// How one family of interpreters reads its options. A letter in `no_script`
// means inline code or standard input; a letter in `takes_value` ends its
// cluster and takes the rest of it, or the next word when nothing is left;
// a letter in `names_script` does the same and that value is the script.
struct Family {
  std::string_view no_script;
  std::string_view takes_value;
  std::string_view names_script;
  bool program_is_first_operand = true;  // awk: the first operand is program text
};

constexpr Family kShell{"cs", "oO", ""};
constexpr Family kPython{"c", "WXQ", "m"};
// perl's value letters take only what follows them in the same word; its
// -l, -0 and -C take only the digits that follow ("-le" is -l and -e).
constexpr Family kPerl{"eE", "dDiIlmMxF0C", ""};
constexpr Family kRuby{"e", "CIrEFx0KTW", ""};
constexpr Family kNode{"ep", "r", ""};
constexpr Family kPhp{"rBRE", "cdz", "f"};
constexpr Family kLua{"e", "l", ""};
constexpr Family kAwk{"", "vF", "f", false};
constexpr Family kPlain{"", "", ""};

std::string_view without_version(std::string_view name) {
  while (!name.empty() && ((name.back() >= '0' && name.back() <= '9') || name.back() == '.')) name.remove_suffix(1);
  return name;
}

const Family& family_of(std::string_view interpreter) {
  const std::string_view n = without_version(interpreter);
  if (n == "sh" || n == "bash" || n == "dash" || n == "ash" || n == "ksh" || n == "mksh" || n == "zsh") return kShell;
  if (n == "python") return kPython;
  if (n == "perl") return kPerl;
  if (n == "ruby") return kRuby;
  if (n == "node" || n == "nodejs") return kNode;
  if (n == "php") return kPhp;
  if (n == "lua") return kLua;
  if (n == "awk" || n == "gawk" || n == "mawk") return kAwk;
  return kPlain;
}

}  // namespace

std::optional<std::string_view> script_word(std::string_view interpreter, std::span<const std::string_view> args) {
  const Family& f = family_of(interpreter);
  const bool perl = &f == &kPerl;
  const bool shell = &f == &kShell;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string_view w = args[i];
    if (w == "-") return std::nullopt;  // the script from standard input
    if (w == "--") {
      if (!f.program_is_first_operand || i + 1 >= args.size() || args[i + 1].empty()) return std::nullopt;
      return args[i + 1];
    }
    if (w.starts_with("--")) {
      // Long options: those that carry code mean no script; a shell's file
      // options take the next word.
      if (w == "--eval" || w == "--print" || w == "--command" || w.starts_with("--eval=") ||
          w.starts_with("--print="))
        return std::nullopt;
      if (shell && (w == "--rcfile" || w == "--init-file")) ++i;
      continue;
    }
    // A shell's "+o NAME" is an option as much as "-o NAME".
    if (w.size() > 1 && (w[0] == '-' || (shell && w[0] == '+'))) {
      for (size_t k = 1; k < w.size(); ++k) {
        const char c = w[k];
        if (w[0] == '-' && f.no_script.find(c) != std::string_view::npos) return std::nullopt;
        const bool names = f.names_script.find(c) != std::string_view::npos;
        if (!names && f.takes_value.find(c) == std::string_view::npos) continue;
        if (perl && (c == 'l' || c == '0' || c == 'C')) {
          while (k + 1 < w.size() && ((w[k + 1] >= '0' && w[k + 1] <= '9') || (c == '0' && w[k + 1] == 'x'))) ++k;
          continue;
        }
        std::string_view value = w.substr(k + 1);
        if (value.empty() && !perl) {
          if (++i >= args.size()) return std::nullopt;
          value = args[i];
        }
        if (names) return value.empty() ? std::nullopt : std::optional<std::string_view>(value);
        break;
      }
      continue;
    }
    if (!f.program_is_first_operand || w.empty()) return std::nullopt;
    return w;
  }
  return std::nullopt;
}

}  // namespace Halyard::PsParser
