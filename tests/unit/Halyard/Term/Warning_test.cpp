#include "Halyard/Term/Warning.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <functional>

#include "Halyard/Chkservd/Tiny.hpp"
#include "Halyard/Exception.hpp"
#include "Halyard/Output/Formatted/Plain.hpp"
#include "Halyard/Term/PendingLine.hpp"
#include "TestUtil.hpp"

namespace {

// Standard output and standard error on one file, as on a terminal, for the
// lifetime of the object.
class SharedTerminal {
 public:
  SharedTerminal() : out_(1), saved_err_(::dup(2)) { ::dup2(1, 2); }
  ~SharedTerminal() { restore(); }
  std::string finish() {
    restore();
    return out_.finish();
  }

 private:
  void restore() {
    if (saved_err_ < 0) return;
    ::dup2(saved_err_, 2);
    ::close(saved_err_);
    saved_err_ = -1;
  }
  halyard_test::CaptureFd out_;
  int saved_err_;
};

}  // namespace

// Regression: warnings written with fprintf(stderr) landed in the open
// progress line ("Stopping demowarning: failed to create ..." when the
// monitor's directory was a regular file).
TEST(TermWarning, EndsAnOpenProgressLineFirst) {
  halyard_test::TempDir dir;
  halyard_test::spew(dir / "chkservd", "a file where a directory belongs\n");
  const std::string saved_dir = Halyard::Chkservd::Tiny::service_suspend_dir;
  Halyard::Chkservd::Tiny::service_suspend_dir = dir / "chkservd/suspend";
  struct Case {
    const char* name;
    std::function<void(Halyard::Output&)> warn;
    std::string line;
  } cases[] = {
      {"suspension directory", [](Halyard::Output&) { Halyard::Chkservd::Tiny::suspend_service("demo", 5); },
       "warning: failed to create the directory \"" + dir / "chkservd/suspend" +
           "\": " + Halyard::errno_text(ENOTDIR)},
      {"indentation below zero", [](Halyard::Output& o) { (void)o.decrease_indent_level(); },
       "Warning: the indentation level cannot go below zero."},
  };
  for (const Case& c : cases) {
    std::string text;
    {
      SharedTerminal terminal;
      Halyard::Output::Formatted::Plain output({.filehandle = 1});
      output.out("Stopping demo…", nullptr, Halyard::Output::PARTIAL_MESSAGE);
      c.warn(output);
      output.out("…", nullptr, Halyard::Output::PARTIAL_MESSAGE);
      output.out("done");
      text = terminal.finish();
    }
    EXPECT_EQ(text, "Stopping demo…\n" + c.line + "\n…done\n") << c.name;
  }
  Halyard::Chkservd::Tiny::service_suspend_dir = saved_dir;
}

// A warning quotes paths and names that others chose: one line, shown.
TEST(TermWarning, ShowsControlCharactersOnOneLine) {
  halyard_test::CaptureFd err(2);
  errno = EAGAIN;
  Halyard::Term::warning("warning: failed to check \"/etc/x\x1b]0;owned\a\ny\r\": No such file");
  EXPECT_EQ(errno, EAGAIN);
  EXPECT_EQ(err.finish(), "warning: failed to check \"/etc/x^[]0;owned^G^Jy^M\": No such file\n");
}
