#include "Halyard/Sys/Signals.hpp"

namespace Halyard::Sys {

ScopedSignal::ScopedSignal(int sig, sighandler_t handler) : sig_(sig) {
  struct sigaction sa {};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  active_ = ::sigaction(sig_, &sa, &saved_) == 0;
}

ScopedSignal::~ScopedSignal() {
  if (active_) ::sigaction(sig_, &saved_, nullptr);
}

}  // namespace Halyard::Sys
