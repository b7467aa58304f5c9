#include "Halyard/RestartSrv/RunRecord.hpp"

#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "Halyard/Exception.hpp"
#include "Halyard/Proc/PidNumber.hpp"
#include "Halyard/Regex.hpp"
#include "Halyard/RestartSrv/Systemd.hpp"
#include "Halyard/ServiceManager/Base.hpp"
#include "Halyard/ServiceManager/Manager/Initd.hpp"
#include "Halyard/ServiceManager/Manager/Systemd.hpp"

namespace Halyard::RestartSrv::RunRecord {
namespace {

struct State {
  bool active = false;
  bool written = false;
  int fd = 1;
  double started = 0;
  Record record;
};
State& state() {
  static State s;
  return s;
}

double monotonic_now() {
  struct timespec ts {};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

template <class T>
nlohmann::json or_null(const std::optional<T>& v) {
  return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

}  // namespace

nlohmann::json to_json(const Record& r) {
  nlohmann::json failure = nullptr;
  if (r.failure)
    failure = {{"kind", r.failure->kind}, {"message", r.failure->message}, {"xid", or_null(r.failure->xid)}};
  return {
      {"service", or_null(r.service)},
      {"action", or_null(r.action)},
      {"result", r.result},
      {"exit_status", r.exit_status},
      {"failure", failure},
      {"adapter",
       {{"kind", or_null(r.adapter.kind)},
        {"unit", or_null(r.adapter.unit)},
        {"fragment_path", or_null(r.adapter.fragment_path)},
        {"init_script", or_null(r.adapter.init_script)},
        {"binary", or_null(r.adapter.binary)}}},
      {"main_pid_before", r.main_pid_before ? nlohmann::json(static_cast<long>(*r.main_pid_before)) : nullptr},
      {"main_pid_after", r.main_pid_after ? nlohmann::json(static_cast<long>(*r.main_pid_after)) : nullptr},
      {"seconds", r.seconds},
      {"startup_log", or_null(r.startup_log)},
  };
}

std::string result_for(int exit_status, const Exception* e, bool refused) {
  if (e) {
    // The kinds a caller acts on differently get their own word; every
    // other failure is "failed".
    static const std::pair<const char*, const char*> kWords[] = {
        {"Services::Down", "down"},
        {"Services::Disabled", "disabled"},
        {"Services::NotInstalled", "not-installed"},
        {"Services::NotConfigured", "not-configured"},
        {"Services::RoleNotEnabled", "role-not-enabled"},
        {"Services::NoSuchService", "no-such-service"},
    };
    for (const auto& [kind, word] : kWords)
      if (e->isa(kind)) return word;
    return exit_status == 0 ? "ok" : "failed";
  }
  if (refused) return "refused";
  return exit_status == 0 ? "ok" : "failed";
}

Failure failure_of(const Exception& e) { return {e.full_kind(), e.to_string_no_id(), e.id()}; }

Adapter describe_adapter(ServiceManager::Base& svc) noexcept {
  Adapter a;
  try {
    ServiceManager::Adapter& mgr = svc.service_manager();
    if (auto* sd = dynamic_cast<ServiceManager::Manager::Systemd*>(&mgr)) {
      a.kind = "systemd";
      a.unit = sd->service() + ".service";
      const auto& props = sd->service_via_systemd();
      if (auto it = props.find("FragmentPath"); it != props.end() && !it->second.empty()) a.fragment_path = it->second;
    } else if (auto* initd = dynamic_cast<ServiceManager::Manager::Initd*>(&mgr)) {
      if (initd->init_script()) {
        a.kind = "init-script";
        a.init_script = *initd->init_script();
      } else if (svc.service_binary() && !svc.service_binary()->empty()) {
        a.kind = "binary";
      }
    }
    if (svc.service_binary() && !svc.service_binary()->empty()) a.binary = *svc.service_binary();
  } catch (...) {
  }
  return a;
}

std::optional<pid_t> pid_in_status(const std::string& status) {
  static const Regex with_pid(R"(\bwith PID (\d+)\b)");
  auto m = with_pid.search(status);
  if (!m) return std::nullopt;
  return Proc::parse_pid(m->group(1));
}

std::optional<pid_t> main_pid(ServiceManager::Base& svc) noexcept {
  try {
    if (auto* sd = dynamic_cast<ServiceManager::Manager::Systemd*>(&svc.service_manager()))
      return Systemd::get_pid_via_systemd(sd->service());
    return pid_in_status(svc.get_status_string());
  } catch (...) {
    return std::nullopt;
  }
}

bool active() { return state().active; }
Record& current() { return state().record; }
int output_fd() { return state().active ? state().fd : 1; }

void begin(int fd) {
  state() = State{};
  state().active = true;
  state().fd = fd;
  state().started = monotonic_now();
}

void finish(int exit_status) {
  State& s = state();
  if (!s.active || s.written) return;
  s.written = true;
  s.record.exit_status = exit_status;
  s.record.seconds = static_cast<double>(static_cast<long long>((monotonic_now() - s.started) * 1000)) / 1000;
  std::string line = to_json(s.record).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  std::string_view rest(line);
  while (!rest.empty()) {
    ssize_t n = ::write(s.fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

void reset() { state() = State{}; }

}  // namespace Halyard::RestartSrv::RunRecord
