/*
 * Installs temporary dispositions with sigaction and puts the saved ones back in destructors.
 * IgnoredForChildren also blocks its signal and later restores the whole previous mask, not just
 * that signal.
 */
#include "Halyard/Sys/Signals.hpp"

namespace Halyard::Sys {

void add_ending_signals(sigset_t& set) noexcept {
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
}

ScopedSignal::ScopedSignal(int sig, sighandler_t handler) : sig_(sig) {
  struct sigaction sa {};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  // active_ says whether saved_ holds the old disposition; after a failed install the destructor
  // restores nothing.
  active_ = ::sigaction(sig_, &sa, &saved_) == 0;
}

ScopedSignal::~ScopedSignal() {
  if (active_) ::sigaction(sig_, &saved_, nullptr);
}

IgnoredForChildren::IgnoredForChildren(int sig) noexcept : sig_(sig) {
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig_);
  ::sigprocmask(SIG_BLOCK, &one, &saved_mask_);
  struct sigaction sa {};
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  active_ = ::sigaction(sig_, &sa, &saved_) == 0;
}

IgnoredForChildren::~IgnoredForChildren() {
  // The disposition is restored before the mask, so a held-back instance, once unblocked, meets
  // the original handler rather than SIG_IGN.
  if (active_) ::sigaction(sig_, &saved_, nullptr);
  ::sigprocmask(SIG_SETMASK, &saved_mask_, nullptr);
}

}  // namespace Halyard::Sys
