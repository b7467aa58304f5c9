// restartsrv_base: installed as restartsrv_SERVICE, startSERVICE and
// stopSERVICE. Writes the invocation trace, then runs the entry.
#include <cstdio>
#include <string>
#include <vector>

#include "Halyard/Global.hpp"
#include "Halyard/RestartSrv/Entry.hpp"

int main(int argc, char** argv) {
  Halyard::Global::init(argc, argv);
  const std::string program = argc > 0 && argv[0] ? argv[0] : "";
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  Halyard::RestartSrv::Entry::write_invocation_trace(program, args);
  int status = Halyard::RestartSrv::Entry::run(program, args);
  // Destroying the service object releases the run lock.
  Halyard::RestartSrv::Entry::clear_current_service();
  std::fflush(nullptr);
  return status;
}
