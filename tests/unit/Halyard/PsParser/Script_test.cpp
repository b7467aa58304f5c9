// The script an interpreter runs, from the words after its name.

#include "Halyard/PsParser/Script.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using Halyard::PsParser::script_word;

namespace {

std::vector<std::string> words(const std::string& line) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < line.size()) {
    size_t j = line.find(' ', i);
    if (j == std::string::npos) j = line.size();
    out.push_back(line.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

}  // namespace

TEST(ScriptWord, Table) {
  struct {
    const char* interpreter;
    const char* args;
    const char* script;  // nullptr: runs no script file
  } cases[] = {
      // Shells: -c is inline code, -s the script from standard input, in any cluster.
      {"sh", "-s demo", nullptr},
      {"bash", "-s demo --fork", nullptr},
      {"dash", "-xs demo", nullptr},
      {"sh", "-c demo", nullptr},
      {"bash", "-lc demo demo", nullptr},
      {"sh", "", nullptr},
      {"bash", "-i", nullptr},
      {"sh", "- demo", nullptr},
      {"sh", "/etc/init.d/demo start", "/etc/init.d/demo"},
      {"bash", "-e -u /usr/sbin/demo", "/usr/sbin/demo"},
      {"bash", "-o pipefail /usr/sbin/demo", "/usr/sbin/demo"},
      {"bash", "+o posix -O extglob /usr/sbin/demo", "/usr/sbin/demo"},
      {"bash", "--rcfile /etc/rc --norc /usr/sbin/demo", "/usr/sbin/demo"},
      {"sh", "-- demo", "demo"},
      {"zsh", "-o", nullptr},
      // python: -c inline, -m a module, -s and -u plain switches, -W a value.
      {"python3", "-c demo", nullptr},
      {"python3.11", "-u -s /usr/bin/demo", "/usr/bin/demo"},
      {"python3", "-sP /usr/bin/demo", "/usr/bin/demo"},
      {"python3", "-m demo --x", "demo"},
      {"python3", "-mdemo", "demo"},
      {"python3", "-W ignore /usr/bin/demo", "/usr/bin/demo"},
      {"python3", "-Wignore /usr/bin/demo", "/usr/bin/demo"},
      {"python3", "- demo", nullptr},
      // perl: -e inline; its value letters take only the rest of their word.
      {"perl", "-e sleep demo", nullptr},
      {"perl", "-le print demo", nullptr},
      {"perl", "-l -e 1", nullptr},
      {"perl", "-T -w /usr/sbin/spamd --pidfile x", "/usr/sbin/spamd"},
      {"perl", "-s /usr/sbin/demo -x", "/usr/sbin/demo"},
      {"perl", "-Ilib -MDemo /usr/sbin/demo", "/usr/sbin/demo"},
      {"perl5.36", "-l012 /usr/sbin/demo", "/usr/sbin/demo"},
      // Others.
      {"ruby", "-e demo", nullptr},
      {"ruby", "-I lib /opt/demo.rb", "/opt/demo.rb"},
      {"node", "--eval demo", nullptr},
      {"node", "-p demo", nullptr},
      {"node", "-r dotenv /srv/demo.js", "/srv/demo.js"},
      {"php", "-r demo", nullptr},
      {"php", "-d x=1 -f /srv/demo.php", "/srv/demo.php"},
      {"awk", "{print} demo", nullptr},  // the first operand is program text
      {"gawk", "-v x=1 -f /opt/demo.awk", "/opt/demo.awk"},
      {"tclsh", "/opt/demo.tcl", "/opt/demo.tcl"},
  };
  for (const auto& c : cases) {
    const std::vector<std::string> owned = words(c.args);
    const std::vector<std::string_view> args(owned.begin(), owned.end());
    const auto got = script_word(c.interpreter, args);
    const std::string shown = std::string(c.interpreter) + " " + c.args;
    if (c.script) {
      ASSERT_TRUE(got.has_value()) << shown;
      EXPECT_EQ(*got, c.script) << shown;
    } else {
      EXPECT_FALSE(got.has_value()) << shown << " -> " << got.value_or("");
    }
  }
}
