/*
 * Builds and prints the restart tool's usage text. The service word is passed through
 * Term::visible_line, or the placeholder SERVICE is used when none is given, and the result is
 * spliced into each invoked form and option line. The wrapped list of built-in service words goes
 * at the end, and the whole text goes out in one write to standard output.
 */
#include "Halyard/RestartSrv/Help.hpp"

#include <unistd.h>

#include "Halyard/ServiceManager/Builtin.hpp"
#include "Halyard/Sys/UserOutput.hpp"
#include "Halyard/Term/Visible.hpp"

namespace Halyard::RestartSrv::Help {

namespace {

// The services the program knows without a site definition, wrapped.
std::string builtin_services() {
  std::string text = "Services with a built-in definition (a site definition of the same name replaces one):\n";
  std::string line = " ";
  for (const auto& w : ServiceManager::Builtin::service_words()) {
    // Flush before the word would push the line past 77 columns: the word adds a blank plus its
    // length, and the +2 keeps one column spare. For example, a 70-character line and a 7-letter
    // word give 79 > 78, so the word starts a new line; at 69 it fits, making 77.
    if (line.size() + w.size() + 2 > 78) {
      text += line + "\n";
      line = " ";
    }
    line += " " + w;
  }
  // The last, partly filled line is always added; with no built-in words it is a lone blank.
  return text + line + "\n";
}

}  // namespace

int usage(const std::string& service) {
  // The word may be the first argument given (see the entry): shown, never obeyed.
  const std::string s = service.empty() ? "SERVICE" : Term::visible_line(service);
  const std::string text =
      "Usage: restartsrv_" + s + " [options]\n"
      "       start" + s + " [options]\n"
      "       stop" + s + " [options]\n"
      "\n"
      "Restarts the service " + s + " (the default), or:\n"
      "  --stop                 stop it (as stop" + s + " does)\n"
      "  --reload               reload its configuration, when the service supports that\n"
      "  --status               print its status; exit 255 when it is down\n"
      "  --check                check that it is up and healthy\n"
      "  --graceful, --hard     prefer or refuse a graceful restart\n"
      "  --attempt N            make exactly one start attempt, numbered N\n"
      "  --skip-config-test     restart or reload without the service's configuration\n"
      "                         tests (which otherwise run first and, unless they\n"
      "                         pass, leave the running service alone)\n"
      "  --force                start even while the product is being installed\n"
      "  --ignore-unavailable   exit 0 when the service is not configured or not installed\n"
      "  --verbose, --debug     more output; --debug also writes every step on stderr\n"
      "  --json                 JSON on standard output: one record per message, then\n"
      "                         one record of the run (schema/run-record.schema.json)\n"
      "  --list-actions         list the service's custom action words (for completion)\n"
      "  -h, --help             this text\n"
      "\n"
      "Runs as root only. A non-empty NO_COLOR turns colour off.\n"
      "Exit status: 0 success, 255 failure, 143 terminated, 130 interrupted (Ctrl-C).\n"
      "\n" + builtin_services();
  Sys::UserOutput::write(1, text);
  return 0;
}

}  // namespace Halyard::RestartSrv::Help
