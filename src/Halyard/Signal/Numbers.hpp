#pragma once
// The standard table of signal names and numbers.

#include <map>
#include <optional>
#include <string>

namespace Halyard::Signal::Numbers {

/// Signal name without the "SIG" prefix ("TERM") to number.
extern const std::map<std::string, int> SIGNAL_NUMBER;

/// Number of a signal given by name, with or without "SIG", in any case;
/// nothing for an unknown name.
std::optional<int> number_of(const std::string& name);

/// Name of a signal number without "SIG" ("TERM"), or the number as text.
std::string name_of(int number);

}  // namespace Halyard::Signal::Numbers
