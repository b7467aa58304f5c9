#pragma once
// The action codes and the command-line option parser of the restart tool.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Halyard::RestartSrv {

constexpr int RESTART = 1;
constexpr int STOP = -1;
constexpr int RELOAD = -2;

/// What parseargv found, in the order of its six answers.
struct ParsedArgs {
  int action = RESTART;               // RESTART, STOP, RELOAD or 0 (status/check)
  bool check = false;
  bool status = false;
  int verbose = 0;                    // 0 normal, 1 verbose, 2 debug
  std::optional<std::string> attempt; // as given
  std::optional<bool> graceful;       // nullopt: the service decides
  bool operator==(const ParsedArgs&) const = default;
};

/// Parses the process's argument list (Halyard::Global::argv()); options are
/// applied in order, so a later one overrides an earlier one, except that a
/// query (--status, --check) together with an action (--stop, --reload,
/// --restart, --nostop, --noreload) is refused as a conflicting request. Unknown
/// arguments ("--" among them) are left in the list, in order. Long options
/// may be written with one or two dashes, values as --attempt=N or
/// --attempt N (never a word starting with "-"), negations as --noX or
/// --no-X. A known option in a form it does not take (a switch given a value,
/// --status=1; an attempt that is not a number from 1 to MAX_ATTEMPT) is
/// refused: throws with the refused_argument message, before anything is
/// done. Prints the check-mode header when asked to.
ParsedArgs parseargv();

/// The refusal that parseargv would throw for `args` (a message naming the
/// option), or nothing when they are acceptable.
std::optional<std::string> refused_argument(const std::vector<std::string>& args);

/// The refusal of the first argument of `args` that is another spelling of
/// an option some part of the tool reads (the parser's, --help or -h,
/// --force, --hard, --from-systemd, --systemd-service=UNIT, --nostatus,
/// --ignore-unavailable, --html, --json, --skip-config-test): another case,
/// a number of dashes the option does not take, a prefix of three letters or
/// more, a value on a switch, or a typo of an option that chooses the
/// action (--status, --check, --stop, --reload, --restart, --graceful) at
/// most two edits away, a swap of neighbours counting as one; or a bare word that asks for a
/// query or the help (status, check, reload, help, in any case), an action
/// word in another case (STOP), or a word of three letters or more that is
/// the name of an option written without its dashes or within two edits of
/// one ("json", "jsno", "nostatus"); start, restart and stop stay acceptable. Such an argument would be passed over as
/// unknown and leave the default action, a restart. The message is "unknown
/// option ARG; did you mean OPTION?". Exempt: `service_word` (the service
/// named on the command line) and the action words of the service's class
/// (`class_actions`, as WORD or --WORD). Nothing when every argument is
/// acceptable; other unknown words pass through.
std::optional<std::string> unknown_form(const std::vector<std::string>& args, const std::string& service_word,
                                        const std::vector<std::string>& class_actions = {});

/// The action `args` ask for, as parseargv would decide it, in lower case
/// ("restart", "stop", "reload", "status", "check"); empty when parseargv
/// would refuse them. Reads nothing else and prints nothing.
std::string requested_action(const std::vector<std::string>& args);

/// The arguments of `args` that ask for a query (--status, --check, in any
/// accepted spelling), as written.
std::vector<std::string> query_options(const std::vector<std::string>& args);

/// Highest restart attempt accepted from the command line.
constexpr int MAX_ATTEMPT = 1000;
/// The attempt number of a --attempt value: digits only, 1 to MAX_ATTEMPT.
std::optional<int> parse_attempt(std::string_view text);

std::vector<std::string> _get_argv();
void _set_argv(std::vector<std::string> args);

/// Header printed before a check when RESTARTSRV_CHECKMODE_HEADER is true.
inline const char* CHECKMODE_HEADER = "Service health check:\n";

}  // namespace Halyard::RestartSrv
