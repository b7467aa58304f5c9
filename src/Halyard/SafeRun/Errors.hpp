#pragma once
// The simple capture calls in two forms each: the captured text, or its
// lines. Status handling as in Halyard::SafeRun::Simple.

#include <optional>
#include <string>
#include <vector>

#include "Halyard/SafeRun/Simple.hpp"

namespace Halyard::SafeRun::Errors {

/// Text forms.
std::optional<std::string> saferunallerrors(const std::vector<std::string>& command);
std::optional<std::string> saferunnoerror(const std::vector<std::string>& command);
std::optional<std::string> saferunonlyerrors(const std::vector<std::string>& command);
/// Line forms: the text split on "\n", trailing empty lines dropped.
std::vector<std::string> saferunallerrors_lines(const std::vector<std::string>& command);
std::vector<std::string> saferunnoerror_lines(const std::vector<std::string>& command);
std::vector<std::string> saferunonlyerrors_lines(const std::vector<std::string>& command);

}  // namespace Halyard::SafeRun::Errors
