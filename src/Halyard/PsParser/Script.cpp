#include "Halyard/PsParser/Script.hpp"

#include <span>
#include <string>

namespace Halyard::PsParser {
namespace {

// How one family of interpreters reads its options. A letter in `no_script`
// means inline code or standard input. A letter in `takes_value` ends its
// cluster and takes the rest of it, or the next word when nothing is left; a
// letter in `attached_value` takes only the rest of its word (perhaps
// nothing), one in `digits_value` only the digits that follow it. A letter
// in `names_script` is read like `takes_value` and its value is the script.
// Long options: `long_code` carry code (no script file), `long_value` take
// the next word unless written with '=', `long_script` name the script so.
struct Family {
  std::string_view no_script;
  std::string_view takes_value;
  std::string_view attached_value;
  std::string_view digits_value;
  std::string_view names_script;
  std::span<const std::string_view> long_code;
  std::span<const std::string_view> long_value;
  std::span<const std::string_view> long_script;
  bool program_is_first_operand = true;  // awk: the first operand is program text
  bool plus_options = false;             // shells: "+o NAME" is an option as much as "-o NAME"
};

constexpr std::string_view kShellLongValue[] = {"--rcfile", "--init-file"};
constexpr std::string_view kShellLongCode[] = {"--command"};
constexpr Family kShell{.no_script = "cs", .takes_value = "oO", .long_code = kShellLongCode,
                        .long_value = kShellLongValue, .plus_options = true};
constexpr std::string_view kPythonLongValue[] = {"--check-hash-based-pycs"};
constexpr Family kPython{.no_script = "c", .takes_value = "WXQ", .names_script = "m", .long_value = kPythonLongValue};
// perl takes the next word only for -I ("perl -I /opt/lib script"); -M, -m,
// -x, -i and the others take the rest of their word alone; -l, -0 and -C
// only digits ("-le" is -l and -e).
constexpr Family kPerl{.no_script = "eE", .takes_value = "I", .attached_value = "dDimMxF", .digits_value = "l0C"};
// ruby's -I, -r, -C, -X and -E take the next word when alone; -l is a switch.
constexpr Family kRuby{.no_script = "e", .takes_value = "ICXEr", .attached_value = "FxKTW", .digits_value = "0"};
constexpr std::string_view kNodeLongCode[] = {"--eval", "--print"};
constexpr std::string_view kNodeLongValue[] = {"--require", "--import", "--loader", "--experimental-loader",
                                               "--conditions", "--input-type", "--title", "--inspect-port",
                                               "--env-file", "--redirect-warnings", "--stack-trace-limit"};
constexpr Family kNode{.no_script = "ep", .takes_value = "rC", .long_code = kNodeLongCode, .long_value = kNodeLongValue};
// php: -f FILE and -F FILE are scripts; -r, -B, -R and -E are code.
constexpr std::string_view kPhpLongCode[] = {"--run", "--process-begin", "--process-code", "--process-end"};
constexpr std::string_view kPhpLongValue[] = {"--php-ini", "--define", "--zend-extension"};
constexpr std::string_view kPhpLongScript[] = {"--file", "--process-file"};
constexpr Family kPhp{.no_script = "rBRE", .takes_value = "cdzSt", .names_script = "fF", .long_code = kPhpLongCode,
                      .long_value = kPhpLongValue, .long_script = kPhpLongScript};
constexpr Family kLua{.no_script = "e", .takes_value = "l"};
// awk: -f FILE (gawk's -E FILE too) is the script; gawk's -e is program text.
constexpr std::string_view kAwkLongCode[] = {"--source"};
constexpr std::string_view kAwkLongValue[] = {"--assign", "--field-separator", "--include", "--load"};
constexpr std::string_view kAwkLongScript[] = {"--file", "--exec"};
constexpr Family kAwk{.no_script = "e", .takes_value = "vFil", .names_script = "fE", .long_code = kAwkLongCode,
                      .long_value = kAwkLongValue, .long_script = kAwkLongScript, .program_is_first_operand = false};
constexpr std::string_view kPlainLongCode[] = {"--eval", "--print", "--command"};
constexpr Family kPlain{.long_code = kPlainLongCode};

bool listed(std::span<const std::string_view> names, std::string_view w) {
  for (auto n : names)
    if (w == n) return true;
  return false;
}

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
  auto has = [](std::string_view letters, char c) { return letters.find(c) != std::string_view::npos; };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string_view w = args[i];
    if (w == "-") return std::nullopt;  // the script from standard input
    if (w == "--") {
      if (!f.program_is_first_operand || i + 1 >= args.size() || args[i + 1].empty()) return std::nullopt;
      return args[i + 1];
    }
    if (w.starts_with("--")) {
      const auto eq = w.find('=');
      const std::string_view name = w.substr(0, eq);
      if (listed(f.long_code, name)) return std::nullopt;
      const bool script = listed(f.long_script, name);
      if (!script && !listed(f.long_value, name)) continue;
      std::string_view value;
      if (eq != std::string_view::npos) {
        value = w.substr(eq + 1);
      } else {
        if (++i >= args.size()) return std::nullopt;
        value = args[i];
      }
      if (script) return value.empty() ? std::nullopt : std::optional<std::string_view>(value);
      continue;
    }
    if (w.size() > 1 && (w[0] == '-' || (f.plus_options && w[0] == '+'))) {
      for (size_t k = 1; k < w.size(); ++k) {
        const char c = w[k];
        if (w[0] == '-' && has(f.no_script, c)) return std::nullopt;
        if (has(f.digits_value, c)) {
          while (k + 1 < w.size() && ((w[k + 1] >= '0' && w[k + 1] <= '9') || (c == '0' && w[k + 1] == 'x'))) ++k;
          continue;
        }
        if (has(f.attached_value, c)) break;  // the rest of the word is its value
        const bool names = has(f.names_script, c);
        if (!names && !has(f.takes_value, c)) continue;
        std::string_view value = w.substr(k + 1);
        if (value.empty()) {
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
