#include "Halyard/RestartSrv/RunRecord.hpp"

#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "Halyard/Exception.hpp"
#include "Halyard/Output.hpp"
#include "Halyard/Proc/PidNumber.hpp"
#include "Halyard/Regex.hpp"
#include "Halyard/RestartSrv/Interruption.hpp"
#include "Halyard/RestartSrv/Systemd.hpp"
#include "Halyard/ServiceManager/Base.hpp"
#include "Halyard/ServiceManager/Manager/Initd.hpp"
#include "Halyard/ServiceManager/Manager/Systemd.hpp"
#include "Halyard/Sys/Signals.hpp"
#include "Halyard/Sys/UserOutput.hpp"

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

// The record a TERM or an INT writes, made ready before the signal comes:
// the handler may only write(2). One record per signal (exit status and
// wording differ), each in two buffers, so that the handler always finds a
// complete one while the other is being made; the seconds go between `split`
// and the rest.
constexpr size_t kTermCapacity = 32 * 1024;
struct TermLine {
  char text[kTermCapacity];
  size_t length;
  size_t split;
};
struct Ending {
  int signal;
  int exit_status;
  const char* name;
};
constexpr Ending kEndings[] = {{SIGTERM, 143, "SIGTERM"}, {SIGINT, 130, "SIGINT"}};
constexpr int kEndingCount = sizeof kEndings / sizeof kEndings[0];
TermLine g_term_lines[kEndingCount][2];
volatile sig_atomic_t g_term_ready[kEndingCount] = {-1, -1};  // the buffer to write, or -1: none
volatile sig_atomic_t g_term_fd = 1;
volatile sig_atomic_t g_record_out = 0;  // the record is written (or being written)
struct timespec g_term_started {};

bool write_all(int fd, const char* p, size_t n) noexcept { return Sys::UserOutput::write(fd, std::string_view(p, n)); }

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
      {"warnings", r.warnings},
  };
}

std::string render(const Record& r) {
  return escape_del_and_c1(to_json(r).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)) + "\n";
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
        {"Services::ConfigInvalid", "config-invalid"},
        {"Services::NoSuchService", "no-such-service"},
    };
    for (const auto& [kind, word] : kWords)
      if (e->isa(kind)) return word;
    return exit_status == 0 ? "ok" : "failed";
  }
  if (refused) return "refused";
  return exit_status == 0 ? "ok" : "failed";
}

Failure failure_of(const Exception& e) {
  Failure f{e.full_kind(), e.to_string_no_id(), e.id()};
  while (!f.message.empty() && f.message.back() == '\n') f.message.pop_back();
  return f;
}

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
  reset();
  state().active = true;
  state().fd = fd;
  state().started = monotonic_now();
  ::clock_gettime(CLOCK_MONOTONIC, &g_term_started);
  g_term_fd = fd;
  arm();
}

void finish(int exit_status) {
  State& s = state();
  if (!s.active || s.written || g_record_out) return;
  // From here on the TERM handler writes nothing: this record is the one.
  sigset_t term, old;
  sigemptyset(&term);
  Sys::add_ending_signals(term);
  const bool held = ::sigprocmask(SIG_BLOCK, &term, &old) == 0;
  s.written = true;
  g_record_out = 1;
  s.record.exit_status = exit_status;
  s.record.seconds = static_cast<double>(static_cast<long long>((monotonic_now() - s.started) * 1000)) / 1000;
  write_record_line(s.fd, render(s.record));
  if (held) ::sigprocmask(SIG_SETMASK, &old, nullptr);
}

void arm() {
  State& s = state();
  if (!s.active || s.written) return;
  for (int e = 0; e < kEndingCount; ++e) {
    Record r = s.record;
    // A TERM after the outcome is known keeps it (a failure and its XID,
    // already shown); before, the run was simply ended, and says what it
    // left behind when that is a stopped service.
    if (!r.failure) {
      r.result = TERMINATED;
      r.failure = Failure{"terminated",
                          Interruption::record_message(kEndings[e].signal)
                              .value_or(std::string("The run was ended by ") + kEndings[e].name + "."),
                          std::nullopt};
    }
    r.exit_status = kEndings[e].exit_status;
    r.seconds = 0;
    std::string line;
    size_t at = std::string::npos;
    // Whatever does not fit is left out, the start-up log first.
    for (int attempt = 0; attempt < 2 && at == std::string::npos; ++attempt) {
      if (attempt == 1) r.startup_log.reset();
      line = render(r);
      // Keys are written in order and strings escape their quotes, so this
      // is the key's own place.
      static const std::string kSeconds = ",\"seconds\":0.0,";
      at = line.find(kSeconds);
      if (at != std::string::npos && line.size() > kTermCapacity) at = std::string::npos;
      if (at != std::string::npos) at += kSeconds.size() - 4;  // just after the colon
    }
    if (at == std::string::npos) continue;  // the one made before stays
    const int next = g_term_ready[e] == 0 ? 1 : 0;
    TermLine& t = g_term_lines[e][next];
    std::memcpy(t.text, line.data(), line.size());
    t.length = line.size();
    t.split = at;
    g_term_ready[e] = next;
  }
}

void write_terminated(int sig) noexcept {
  int e = 0;
  while (e < kEndingCount && kEndings[e].signal != sig) ++e;
  if (e == kEndingCount) return;
  const int ready = g_term_ready[e];
  if (ready < 0 || g_record_out) return;
  g_record_out = 1;
  const TermLine& t = g_term_lines[e][ready];
  struct timespec now {};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  long long ms = (static_cast<long long>(now.tv_sec) - g_term_started.tv_sec) * 1000 +
                 (now.tv_nsec - g_term_started.tv_nsec) / 1000000;
  if (ms < 0) ms = 0;
  // "S.mmm", written backwards.
  char digits[32];
  size_t n = 0;
  for (int i = 0; i < 3; ++i, ms /= 10) digits[n++] = static_cast<char>('0' + ms % 10);
  digits[n++] = '.';
  do {
    digits[n++] = static_cast<char>('0' + ms % 10);
    ms /= 10;
  } while (ms > 0);
  char seconds[32];
  for (size_t i = 0; i < n; ++i) seconds[i] = digits[n - 1 - i];
  const int fd = g_term_fd;
  // The prepared text holds a placeholder "0.0" after the split.
  if (write_all(fd, t.text, t.split) && write_all(fd, seconds, n))
    write_all(fd, t.text + t.split + 3, t.length - t.split - 3);
}

void reset() {
  for (auto& ready : g_term_ready) ready = -1;
  g_record_out = 0;
  g_term_fd = 1;
  state() = State{};
}

}  // namespace Halyard::RestartSrv::RunRecord
