#pragma once
// Temporarily running with a less privileged effective user and group.
//
// While a ReducedPrivs guard lives, the process's effective ids are the
// given user's; the real ids stay root, so the privileges can be regained.
// The simple capture calls refuse to run then, and the command runner starts
// children through fork so that it can regain root, start a new session and
// drop to the reduced ids for good in the child.

#include <sys/types.h>

namespace Halyard::AccessIds {

class ReducedPrivs {
 public:
  /// Switches the effective group, then the effective user; throws
  /// SystemCallFailed (and leaves the ids unchanged) on failure.
  ReducedPrivs(uid_t uid, gid_t gid);
  /// Regains the saved effective ids.
  ~ReducedPrivs();
  ReducedPrivs(const ReducedPrivs&) = delete;
  ReducedPrivs& operator=(const ReducedPrivs&) = delete;

  /// True while any guard is alive in this process.
  static bool active();

 private:
  uid_t saved_uid_;
  gid_t saved_gid_;
};

}  // namespace Halyard::AccessIds
