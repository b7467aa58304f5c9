/*
 * Checks should_ignore_this_command against a table of command lines, each paired with whether it
 * must be ignored. The trailing notes group the cases by the rule they exercise, with near misses
 * beside each group showing where a match stops.
 */
#include "Halyard/Services/Command.hpp"

#include <gtest/gtest.h>

using Halyard::Services::Command::should_ignore_this_command;

TEST(ShouldIgnoreThisCommand, Rules) {
  // One table row: a process command line and the verdict it must get.
  struct Case {
    const char* line;
    bool ignored;
  } cases[] = {
      {"tailwatchd - ChkServd", true},                       // rule 1
      {"tailwatchd -Chk", false},
      {"tailwatchd-x", false},
      {"dovecot/imap-login", true},                           // "\b" holds before the hyphen
      {"dovecot/auth worker", true},                          // rule 2
      {"dovecot/config", true},
      {"dovecot -F", false},
      {"dovecot/imapx", false},
      {"startnamed --x", true},                               // rule 3, at the start
      {"/usr/local/halyard/scripts2/stopexim", true},         // rule 3, after a slash
      {"exim -bd start", false},                              // the word alone, after a blank
      {"exim start x", false},
      {"/usr/sbin/restartsrv_exim", true},                    // rule 4
      {"/usr/bin/perl /usr/local/halyard/libexec/queueprocd", true},   // rule 5
      {"perl -w /root/scripts/x", true},
      {"/usr/local/halyard/3rdparty/perl/536/bin/perl /usr/local/halyard/3rdparty/bin/spamd", false},
      {"tail -f /var/log/exim_mainlog", true},                // rule 6
      {"/usr/sbin/exim -bd -q1h", false},
      {"/usr/sbin/named -u named", false},
  };
  // Each failure prints the offending line, so a broken case is named in the output.
  for (const auto& c : cases) EXPECT_EQ(should_ignore_this_command(c.line), c.ignored) << c.line;
}
