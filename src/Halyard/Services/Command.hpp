#pragma once
// Which command lines belong to the product's own tooling or to auxiliary
// processes, and so must never be taken for a service's own process.

#include <string_view>

namespace Halyard::Services::Command {

/// True when a process with this command line is to be ignored by service
/// checks. Rules, first hit wins: a tailwatchd driver ("tailwatchd - X"),
/// a dovecot helper process, a start/stop wrapper program, the product's
/// auxiliary programs, a product script run by perl (not the bundled spamd),
/// and processes that only watch or trace a service.
bool should_ignore_this_command(std::string_view cmdline);

}  // namespace Halyard::Services::Command
