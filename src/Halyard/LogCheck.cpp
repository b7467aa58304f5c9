/*
 * Throws a Generic exception naming the program when the directory of Logger::STD_LOG_FILE is
 * missing or is not a directory.
 */
#include "Halyard/LogCheck.hpp"

#include <sys/stat.h>

#include <string>

#include "Halyard/Exception.hpp"
#include "Halyard/Logger.hpp"

namespace Halyard::LogCheck {

void logcheck(std::string_view program) {
  const std::string& file = Logger::STD_LOG_FILE;
  auto slash = file.rfind('/');
  // A path without a slash means ".", and "/x" gives "/".
  std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : file.substr(0, slash));
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    throw Exception::create_raw("Generic", "The log directory \"" + dir + "\" of \"" + std::string(program) +
                                               "\" does not exist.");
  }
}

}  // namespace Halyard::LogCheck
