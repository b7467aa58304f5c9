#pragma once
// Classic init scripts.

#include <string>
#include <string_view>

namespace Halyard::RestartSrv::Initd {

/// The system's init-script directory.
inline std::string INIT_D_DIR = "/etc/init.d";
inline const std::string& init_d_dir() { return INIT_D_DIR; }

/// 1 when INIT_D_DIR holds an executable regular file of exactly that name.
/// Throws Validation for a name that is not a single file-system node name.
int has_service_via_initd(std::string_view name);

}  // namespace Halyard::RestartSrv::Initd
