/*
 * Maps signal names to numbers and back. number_of upper-cases ASCII letters, strips one leading
 * SIG and looks the key up in SIGNAL_NUMBER. name_of walks a fixed list of names in order and
 * answers the first whose number matches, so names that share a number always come back as the
 * same one.
 */
#include "Halyard/Signal/Numbers.hpp"

#include <csignal>

namespace Halyard::Signal::Numbers {

// Several keys may share a number (CLD and CHLD here), so the map is not one-to-one; reverse
// lookups go through name_of's own ordered list.
const std::map<std::string, int> SIGNAL_NUMBER = {
    {"HUP", SIGHUP},     {"INT", SIGINT},       {"QUIT", SIGQUIT},   {"ILL", SIGILL},     {"TRAP", SIGTRAP},
    {"ABRT", SIGABRT},   {"IOT", SIGIOT},       {"BUS", SIGBUS},     {"FPE", SIGFPE},     {"KILL", SIGKILL},
    {"USR1", SIGUSR1},   {"SEGV", SIGSEGV},     {"USR2", SIGUSR2},   {"PIPE", SIGPIPE},   {"ALRM", SIGALRM},
    {"TERM", SIGTERM},   {"STKFLT", SIGSTKFLT}, {"CHLD", SIGCHLD},   {"CLD", SIGCHLD},    {"CONT", SIGCONT},
    {"STOP", SIGSTOP},   {"TSTP", SIGTSTP},     {"TTIN", SIGTTIN},   {"TTOU", SIGTTOU},   {"URG", SIGURG},
    {"XCPU", SIGXCPU},   {"XFSZ", SIGXFSZ},     {"VTALRM", SIGVTALRM}, {"PROF", SIGPROF}, {"WINCH", SIGWINCH},
    {"IO", SIGIO},       {"POLL", SIGPOLL},     {"PWR", SIGPWR},     {"SYS", SIGSYS},
};

std::optional<int> number_of(const std::string& name) {
  std::string key;
  // Only ASCII a to z are upper-cased; other bytes pass unchanged, so "sigterm" becomes "SIGTERM".
  for (char c : name) key += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  // rfind at position 0 is a prefix test, and only one SIG is removed: "SIGSIGTERM" leaves
  // "SIGTERM", which is not a key.
  if (key.rfind("SIG", 0) == 0) key.erase(0, 3);
  auto it = SIGNAL_NUMBER.find(key);
  if (it == SIGNAL_NUMBER.end()) return std::nullopt;
  return it->second;
}

std::string name_of(int number) {
  // The order decides which alias wins. IOT, CLD and POLL are not listed, so their numbers answer
  // the listed name. STKFLT is not listed either, so its number falls back to digits.
  static const char* const preferred[] = {"HUP",  "INT",  "QUIT", "ILL",  "TRAP", "ABRT", "BUS",  "FPE",
                                          "KILL", "USR1", "SEGV", "USR2", "PIPE", "ALRM", "TERM", "CHLD",
                                          "CONT", "STOP", "TSTP", "TTIN", "TTOU", "URG",  "XCPU", "XFSZ",
                                          "VTALRM", "PROF", "WINCH", "IO", "PWR", "SYS"};
  // at() finds every name in this list, as each is a key of SIGNAL_NUMBER.
  for (const char* n : preferred)
    if (SIGNAL_NUMBER.at(n) == number) return n;
  // Numbers no listed name has, 0 and negatives included, come back as decimal text: 99 gives
  // "99".
  return std::to_string(number);
}

}  // namespace Halyard::Signal::Numbers
