// restartsrv_base: installed as restartsrv_SERVICE, startSERVICE and
// stopSERVICE. Writes the invocation trace, then runs the entry.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "Halyard/Global.hpp"
#include "Halyard/RestartSrv/Entry.hpp"
#include "Halyard/Sys/StdFds.hpp"

int main(int argc, char** argv) {
  // A caller's file-size limit must not kill the run at its first log line:
  // ignored, a write past the limit fails with EFBIG and is warned about like
  // any other failed write. Children start with the default again.
  ::signal(SIGXFSZ, SIG_IGN);
  // Nor a hang-up or a closed output, least of all between the stop and the
  // start of a restart.
  Halyard::RestartSrv::Entry::outlive_the_caller();
  // Before anything is opened: a closed standard descriptor would be taken
  // by the lock file or a log, and the user's output would land in it.
  if (Halyard::Sys::open_closed_std_descriptors() != 0) return 255;
  Halyard::Global::init(argc, argv);
  const std::string program = argc > 0 && argv[0] ? argv[0] : "";
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  // Another user than root: refused before the trace or anything else.
  if (auto status = Halyard::RestartSrv::Entry::run_unprivileged(::geteuid(), program, args)) {
    std::fflush(nullptr);
    return *status;
  }
  Halyard::RestartSrv::Entry::write_invocation_trace(program, args);
  int status = Halyard::RestartSrv::Entry::run(program, args);
  // Destroying the service object releases the run lock.
  Halyard::RestartSrv::Entry::clear_current_service();
  std::fflush(nullptr);
  return status;
}
