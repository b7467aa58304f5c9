#pragma once
// Reduces a command word to the program name that process matching compares.

#include <string>
#include <string_view>

namespace Halyard::Proc::Basename {

/// Program name of a command word: the part before the first white space;
/// for an absolute path its last non-empty component, otherwise the word as
/// it stands (a relative path such as bin/foo keeps its directories, so it
/// never matches a bare name by accident). Empty for an empty word or one that
/// starts with white space.
std::string getbasename(std::string_view word);

}  // namespace Halyard::Proc::Basename
