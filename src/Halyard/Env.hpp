#pragma once
// The environment given to helper programs: only variables on a fixed list of
// harmless names pass from the tool to the programs it runs, so that nothing
// the caller's shell exported (LD_PRELOAD, PERL5LIB, BASH_ENV, ...) changes
// how systemctl, package tools or infocmp behave.

#include <string>
#include <string_view>
#include <vector>

namespace Halyard::Env {

/// Space-separated names that may pass to a child.
inline std::string PERMITTED_VARIABLES =
    "PATH LANG LANGUAGE LC_ALL LC_CTYPE LC_MESSAGES LC_COLLATE LC_NUMERIC LC_TIME TZ TERM "
    "TMP TEMP TMPDIR HALYARD_BASE_INSTALL RESTARTSRV";

/// True when `name` is on PERMITTED_VARIABLES.
bool is_permitted(std::string_view name);

/// "NAME=value" for every permitted variable set in this process.
std::vector<std::string> permitted_environment();

/// Removes every variable of this process that is not permitted. Meant for a
/// freshly forked child just before it runs a program.
void cleanse_environment();
/// Removes every variable that is neither permitted nor named in `keep`.
void clean_env(const std::vector<std::string>& keep);

/// The fixed PATH of programs the product starts.
inline std::string SAFE_PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
/// Sets PATH to SAFE_PATH.
void set_safe_path();

}  // namespace Halyard::Env
