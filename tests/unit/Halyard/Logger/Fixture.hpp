#pragma once
// Shared set-up of the logger tests: every path the logger knows points into
// a private directory, and standard input, output and error are replaced by
// pseudo-terminals or files for the length of a test.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <string>

#include "Halyard/Debug.hpp"
#include "Halyard/Global.hpp"
#include "Halyard/Logger.hpp"
#include "Halyard/Server/Utils.hpp"
#include "Halyard/Time/Local.hpp"
#include "TestUtil.hpp"

namespace halyard_test {

/// Replaces descriptors 0, 1 and 2 until restore() or destruction. Standard
/// input and output are pseudo-terminals or not, as asked; standard error
/// and a non-terminal standard output go to files.
class StdioRig {
 public:
  StdioRig(const TempDir& dir, bool stdin_tty, bool stdout_tty)
      : out_path_(dir / ("stdout." + std::to_string(++serial()))), err_path_(dir / ("stderr." + std::to_string(serial()))) {
    for (int fd = 0; fd < 3; ++fd) saved_[fd] = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
    if (stdin_tty) {
      int slave = open_pty(&in_master_);
      ::dup2(slave, 0);
      ::close(slave);
    } else {
      int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      ::dup2(null, 0);
      ::close(null);
    }
    if (stdout_tty) {
      int slave = open_pty(&out_master_);
      ::dup2(slave, 1);
      ::close(slave);
    } else {
      redirect_to_file(1, out_path_);
    }
    redirect_to_file(2, err_path_);
  }
  ~StdioRig() { restore(); }
  StdioRig(const StdioRig&) = delete;
  StdioRig& operator=(const StdioRig&) = delete;

  /// Everything written to standard output so far.
  std::string out() {
    if (out_master_ < 0) return slurp(out_path_);
    // The terminal passes data on asynchronously; wait until it is quiet.
    pollfd p{out_master_, POLLIN, 0};
    char buf[4096];
    while (::poll(&p, 1, 150) == 1) {
      ssize_t n = ::read(out_master_, buf, sizeof buf);
      if (n <= 0) break;
      out_tty_.append(buf, static_cast<size_t>(n));
    }
    return out_tty_;
  }
  std::string err() const { return slurp(err_path_); }

  void restore() {
    if (restored_) return;
    out();  // drain before the terminal goes away
    for (int fd = 0; fd < 3; ++fd) {
      ::dup2(saved_[fd], fd);
      ::close(saved_[fd]);
    }
    if (in_master_ >= 0) ::close(in_master_);
    if (out_master_ >= 0) ::close(out_master_);
    restored_ = true;
  }

 private:
  static int open_pty(int* master) {
    *master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (*master < 0 || ::grantpt(*master) != 0 || ::unlockpt(*master) != 0) throw std::runtime_error("no pty");
    int slave = ::open(::ptsname(*master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave < 0) throw std::runtime_error("no pty slave");
    termios t{};
    ::tcgetattr(slave, &t);
    ::cfmakeraw(&t);  // no "\r\n" for "\n"
    ::tcsetattr(slave, TCSANOW, &t);
    return slave;
  }
  static void redirect_to_file(int target, const std::string& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    ::dup2(fd, target);
    ::close(fd);
  }

  static int& serial() {
    static int n = 0;
    return n;
  }

  std::string out_path_;
  std::string err_path_;
  int saved_[3] = {-1, -1, -1};
  int in_master_ = -1;
  int out_master_ = -1;
  std::string out_tty_;
  bool restored_ = false;
};

/// Points every fixed path of the logger into a private directory and
/// resets the process-wide state before and after each test.
class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    using Halyard::Logger;
    Logger::STD_LOG_FILE = dir_ / "error_log";
    Logger::PANIC_LOG_FILE = dir_ / "panic_log";
    Logger::TRACE_TOUCH_FILE = dir_ / "log_stack_traces";
    Logger::DEV_SANDBOX_FILE = dir_ / "dev_sandbox";
    Logger::DEV_SANDBOX_NO_INVALID_NOTIFY_FILE = dir_ / "dev_sandbox_no_invalid_notify";
    ::mkdir((dir_ / "proc").c_str(), 0700);
    Halyard::Server::Utils::PROC_ROOT = dir_ / "proc";
    Halyard::Time::Local::LOCALTIME_FILE = dir_ / "localtime";
    reset_state();
    Halyard::Global::program_name() = "some/dir/restartsrv_exim.real";
  }
  void TearDown() override {
    reset_state();
    Halyard::Server::Utils::PROC_ROOT = "/proc";
  }
  static void reset_state() {
    using Halyard::Logger;
    Logger::clear_singleton_stash();
    Logger::forget_process_caches();
    Logger::ENABLE_BACKTRACE.reset();
    Logger::DISABLE_OUTPUT = false;
    Logger::ALWAYS_OUTPUT_TO_STDERR = false;
    Halyard::Debug::set_level(0);
    Halyard::Global::reset();
    Halyard::Time::Local::clear_cache();
  }
  std::string log() const { return slurp(dir_ / "error_log"); }
  std::string panic_log() const { return slurp(dir_ / "panic_log"); }
  bool exists(const std::string& name) const {
    struct stat st {};
    return ::lstat((dir_ / name).c_str(), &st) == 0;
  }

  TempDir dir_;
};

}  // namespace halyard_test
