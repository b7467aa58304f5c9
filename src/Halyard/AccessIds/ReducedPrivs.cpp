/*
 * Lowers the effective group, then the user, for a guard's lifetime and restores both on
 * destruction; a process-wide count, raised only after both switches succeed, answers active().
 */
#include "Halyard/AccessIds/ReducedPrivs.hpp"

#include <unistd.h>

#include <cerrno>

#include "Halyard/Exception.hpp"

namespace Halyard::AccessIds {
namespace {
int g_active = 0;
}

ReducedPrivs::ReducedPrivs(uid_t uid, gid_t gid) : saved_uid_(::geteuid()), saved_gid_(::getegid()) {
  if (::setegid(gid) != 0)
    throw Exception::create("SystemCallFailed", {{"call", "setegid"}, {"error", errno_text(errno)}});
  if (::seteuid(uid) != 0) {
    // errno is copied first because the rollback setegid below may overwrite it.
    int err = errno;
    (void)::setegid(saved_gid_);
    throw Exception::create("SystemCallFailed", {{"call", "seteuid"}, {"error", errno_text(err)}});
  }
  ++g_active;
}

ReducedPrivs::~ReducedPrivs() {
  // The user first: regaining root is what allows changing the group back.
  (void)::seteuid(saved_uid_);
  (void)::setegid(saved_gid_);
  --g_active;
}

bool ReducedPrivs::active() { return g_active > 0; }

}  // namespace Halyard::AccessIds
