#pragma once
// Which script an interpreter runs, read from its command line. Its later
// words are data (positional parameters, file names), never a program name:
// `sh -s nginx` reads its script from standard input and is not nginx.

#include <optional>
#include <span>
#include <string_view>

namespace Halyard::PsParser {

/// The word naming the script that the interpreter `interpreter` (a known
/// interpreter's reduced name, version suffix allowed: "bash", "python3.11")
/// runs when started with the words `args` after its name: the first operand
/// after its options, python's "-m MODULE", php's and awk's "-f FILE".
/// Nothing when it runs no script file: inline code (-c of shells and
/// python, -e of perl, ruby, node and lua, -r of php, an awk program), a
/// script from standard input (-s of shells, a lone "-"), or no operand at
/// all. Options that take a value skip it. The letters mean what each
/// interpreter makes of them: -s is standard input to a shell only (python's
/// -s and perl's -s are unrelated switches).
std::optional<std::string_view> script_word(std::string_view interpreter, std::span<const std::string_view> args);

}  // namespace Halyard::PsParser
