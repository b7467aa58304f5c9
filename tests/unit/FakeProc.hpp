#pragma once
// A fixture /proc tree under a temporary directory. While alive,
// PsParser::PROC_PATH (and getbin's second location) point into it.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <utility>
#include <string>

#include "Halyard/Proc/Bin.hpp"
#include "Halyard/PsParser.hpp"
#include "TestUtil.hpp"

namespace halyard_test {

struct FakeProcess {
  int pid = 0;
  std::string cmdline;        // NUL-separated, as the kernel writes it
  std::string comm = "proc";  // short name
  char state = 'S';
  int ppid = 1;
  int pgrp = -1;  // -1 = same as pid; 0 marks a kernel thread
  long utime = 0, stime = 0, nice = 0;
  unsigned long long starttime = 0;
  std::optional<std::string> exe;  // link target; none = unreadable
  std::optional<uid_t> uid;        // chown the directory (root only)
  std::string statm = "100 25 10 1 0 20 0\n";
  std::optional<std::string> raw_stat;  // whole stat text instead of the built one
  /// Real and effective user written to a status file; none = no status file.
  std::optional<std::pair<uid_t, uid_t>> users;
};

class FakeProc {
 public:
  FakeProc()
      : saved_(Halyard::PsParser::PROC_PATH),
        saved_second_(Halyard::Proc::Bin::SECOND_PROC_PATH),
        saved_read_(Halyard::PsParser::READ_PROC) {
    Halyard::PsParser::PROC_PATH = dir_.path();
    Halyard::Proc::Bin::SECOND_PROC_PATH = dir_.path() + "/nowhere";
    spew(dir_ / "uptime", "1000.00 1500.00\n");
    spew(dir_ / "meminfo", "MemTotal:        1024000 kB\nMemFree:          512000 kB\n");
  }
  ~FakeProc() {
    Halyard::PsParser::PROC_PATH = saved_;
    Halyard::Proc::Bin::SECOND_PROC_PATH = saved_second_;
    Halyard::PsParser::READ_PROC = saved_read_;
  }
  FakeProc(const FakeProc&) = delete;
  FakeProc& operator=(const FakeProc&) = delete;

  const TempDir& dir() const { return dir_; }
  std::string path() const { return dir_.path(); }

  void add(const FakeProcess& p) {
    std::string d = dir_ / std::to_string(p.pid);
    std::filesystem::create_directories(d);
    spew(d + "/cmdline", p.cmdline);
    spew(d + "/statm", p.statm);
    if (p.raw_stat) {
      spew(d + "/stat", *p.raw_stat);
    } else {
      std::string stat = std::to_string(p.pid) + " (" + p.comm + ") " + p.state + " " + std::to_string(p.ppid) + " " +
                         std::to_string(p.pgrp >= 0 ? p.pgrp : p.pid) + " 0 0 -1 4194304 0 0 0 0 " +
                         std::to_string(p.utime) + " " + std::to_string(p.stime) + " 0 0 20 " +
                         std::to_string(p.nice) + " 1 0 " + std::to_string(p.starttime) + " 1000000 25 0\n";
      spew(d + "/stat", stat);
    }
    if (p.exe) std::filesystem::create_symlink(*p.exe, d + "/exe");
    if (p.users) {
      const std::string r = std::to_string(p.users->first), e = std::to_string(p.users->second);
      spew(d + "/status", "Name:\t" + p.comm + "\nTgid:\t" + std::to_string(p.pid) + "\nUid:\t" + r + "\t" + e + "\t" +
                              e + "\t" + e + "\n");
    }
    if (p.uid) {
      if (::chown(d.c_str(), *p.uid, static_cast<gid_t>(-1)) != 0) throw std::runtime_error("chown failed");
    }
  }

  void remove_probe() { std::filesystem::remove(dir_ / "uptime"); }

 private:
  TempDir dir_;
  std::string saved_;
  std::string saved_second_;
  bool saved_read_;
};

}  // namespace halyard_test
