#pragma once

#include <map>
#include <optional>
#include <string>

namespace Halyard::RestartSrv::Systemd {
std::optional<std::map<std::string, std::string>> has_service_via_systemd(const std::string& service);
}
