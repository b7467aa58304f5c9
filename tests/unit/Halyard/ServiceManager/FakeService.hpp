#pragma once
// A service object driven by a scripted adapter: the seam between the
// service model and the init systems.

#include <chrono>
#include <functional>
#include <thread>
#include <optional>
#include <string>
#include <vector>

#include "Halyard/Exception.hpp"
#include "Halyard/Logger.hpp"
#include "Halyard/RestartSrv/Lock.hpp"
#include "Halyard/ServiceManager/Base.hpp"
#include "Halyard/Services/Enabled.hpp"
#include "Halyard/Chkservd/Tiny.hpp"
#include "Halyard/RestartSrv/Initd.hpp"
#include "Halyard/Rlimit.hpp"
#include "Halyard/RestartSrv/Systemd.hpp"
#include <sys/stat.h>
#include "TestUtil.hpp"

namespace halyard_test {

struct FakeAdapter : Halyard::ServiceManager::Adapter {
  bool up = false;
  bool start_ok = true;      // start brings the service up
  int starts_to_fail = 0;    // the first N starts fail
  bool stop_ok = true;
  bool by_systemd = false;
  bool offer_restart = false;
  bool offer_reload = false;
  bool settle = false;       // nothing watches the daemon but the tool (settle_after_start)
  bool stop_ends_it = true;  // a stop that reports success really ends the service
  bool startable = true;     // a start would have something to run (verify_startable)
  int status_timeouts = 0;        // the next N status queries run out of time, as a hanging systemctl's do,
  double status_timeout_after = 0;  // each after this many seconds
  std::string pid;           // shown in the status text when set
  std::string status_text;   // the status answer while up; empty: "NAME is running (fake)"
  std::optional<std::string> held;    // state that only a stop ends (needs_stop)
  std::optional<std::string> failed;  // the init system knows the start failed
  int status_asks = 0;
  std::vector<std::string> calls;
  std::function<void()> on_start;
  std::function<void()> on_stop;
  std::function<void()> on_restart;

  bool start(Halyard::ServiceManager::Base&) override {
    calls.push_back("start");
    if (on_start) on_start();
    if (starts_to_fail > 0) {
      --starts_to_fail;
      return false;
    }
    if (start_ok) up = true;
    return start_ok;
  }
  bool stop(Halyard::ServiceManager::Base&) override {
    calls.push_back("stop");
    if (on_stop) on_stop();
    if (stop_ok && stop_ends_it) {
      up = false;
      held.reset();
    }
    return stop_ok;
  }
  bool this_process_was_executed_by_systemd() const override { return by_systemd; }
  bool settle_after_start() const override { return settle; }
  bool offers(Halyard::ServiceManager::AdapterOp op) const override {
    using Op = Halyard::ServiceManager::AdapterOp;
    return op == Op::StatusHelper || op == Op::RestartAttempt || (op == Op::Restart && offer_restart) ||
           (op == Op::Reload && offer_reload);
  }
  std::string status_helper(Halyard::ServiceManager::Base& svc) override {
    ++status_asks;
    svc.debug("Asked for the status of", svc.service_name());
    if (status_timeouts > 0) {
      --status_timeouts;
      std::this_thread::sleep_for(std::chrono::duration<double>(status_timeout_after));
      throw Halyard::Exception::create("ProcessFailed::Timeout",
                                       {{"program", "systemctl is-active " + svc.service_name() + ".service"},
                                        {"timeout", "30"}});
    }
    if (!up) return "";
    if (!status_text.empty()) return status_text;
    return svc.service_name() + " is running (fake)" + (pid.empty() ? "" : " with PID " + pid) + "\n";
  }
  std::optional<std::string> needs_stop(Halyard::ServiceManager::Base&) override { return held; }
  void verify_startable(Halyard::ServiceManager::Base&) override {
    if (!startable) throw Halyard::Exception::create_raw("Generic", "nothing to start it with");
  }
  std::optional<std::string> start_has_failed(Halyard::ServiceManager::Base&) override { return failed; }
  bool restart_attempt(Halyard::ServiceManager::Base&, int attempt) override {
    calls.push_back("restart_attempt " + std::to_string(attempt));
    return true;
  }
  bool reload(Halyard::ServiceManager::Base&) override {
    calls.push_back("reload");
    return true;
  }
  bool restart(Halyard::ServiceManager::Base&) override {
    calls.push_back("restart");
    if (on_restart) on_restart();
    up = true;
    return true;
  }
};

/// Points every fixed path of the service model into a temporary directory.
struct Sandbox {
  TempDir dir;
  Sandbox() {
    Halyard::Logger::STD_LOG_FILE = dir / "error_log";
    Halyard::Logger::PANIC_LOG_FILE = dir / "panic_log";
    Halyard::Logger::clear_singleton_stash();
    Halyard::RestartSrv::Lock::LOCK_BASE = dir.path();
    Halyard::Chkservd::Tiny::service_suspend_dir = dir / "suspend";
    Halyard::Services::Enabled::DISABLE_DIR = dir / "disabled_";
    Halyard::RestartSrv::Systemd::SYSTEMCTL = no_systemd(dir);
    Halyard::RestartSrv::Initd::INIT_D_DIR = dir / "init.d";
    // A start lowers the process's memory limits; the test process keeps its own.
    Halyard::Rlimit::sys_setrlimit = [](std::string_view, rlim_t, rlim_t) { return true; };
  }
  /// A systemctl that knows no unit.
  static std::string no_systemd(const TempDir& d) {
    std::string path = d / "systemctl";
    spew(path, "#!/bin/sh\necho LoadState=not-found\nexit 0\n");
    ::chmod(path.c_str(), 0755);
    return path;
  }
};

}  // namespace halyard_test
