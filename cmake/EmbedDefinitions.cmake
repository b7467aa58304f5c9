# Writes a C++ source that holds the text of every built-in service
# definition (DIR/<service word>.json), so that the installed program reads
# none of them at run time.
#
#   cmake -DDIR=<definitions> -DOUT=<generated .cpp> -P EmbedDefinitions.cmake
set(delim "hy_def")
file(GLOB files LIST_DIRECTORIES false "${DIR}/*.json")
list(SORT files)
set(body "")
foreach(f IN LISTS files)
  get_filename_component(word "${f}" NAME_WLE)
  if(NOT word MATCHES "^[a-z0-9][a-z0-9_.-]*$")
    message(FATAL_ERROR "${f}: a definition is named after its service word (lower case letters, digits, - _ .)")
  endif()
  file(READ "${f}" text)
  string(FIND "${text}" ")${delim}\"" clash)
  if(NOT clash EQUAL -1)
    message(FATAL_ERROR "${f}: holds the text that ends the embedded string")
  endif()
  string(APPEND body "    {\"${word}\", R\"${delim}(${text})${delim}\"},\n")
endforeach()
set(src "// Generated at build time from the definitions/ directory; edit those files instead.
#include \"Halyard/ServiceManager/Builtin.hpp\"

namespace Halyard::ServiceManager::Builtin {
namespace {
constexpr Definition kAll[] = {
${body}};
}  // namespace

std::span<const Definition> definitions() { return kAll; }

}  // namespace Halyard::ServiceManager::Builtin
")
file(WRITE "${OUT}.tmp" "${src}")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
