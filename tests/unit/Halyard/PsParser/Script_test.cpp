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
      // Options whose value is the next word: the value is no script. `perl
      // -I /opt/x -e CODE` was taken for a process named x.
      {"perl", "-I /opt/x -e sleep", nullptr},
      {"perl", "-I /opt/lib /usr/sbin/demo", "/usr/sbin/demo"},
      {"perl", "-I/opt/lib -Mstrict -mwarnings /usr/sbin/demo", "/usr/sbin/demo"},
      {"perl", "-x /usr/sbin/demo", "/usr/sbin/demo"},  // -x takes only what is attached
      {"perl", "-i.bak -p /usr/sbin/demo", "/usr/sbin/demo"},
      {"python3", "-X dev -W error /usr/bin/demo", "/usr/bin/demo"},
      {"python3", "-X importtime -c demo", nullptr},
      {"python3", "--check-hash-based-pycs never /usr/bin/demo", "/usr/bin/demo"},
      {"python3", "-m", nullptr},
      {"ruby", "-r json /opt/demo.rb", "/opt/demo.rb"},
      {"ruby", "-I /opt/x -e sleep", nullptr},
      {"ruby", "-C /srv -E UTF-8 /opt/demo.rb", "/opt/demo.rb"},
      {"ruby", "-l /opt/demo.rb", "/opt/demo.rb"},  // -l is a switch
      {"ruby", "-x /opt/demo.rb", "/opt/demo.rb"},  // -x takes only what is attached
      {"ruby", "-W0 /opt/demo.rb", "/opt/demo.rb"},
      {"node", "--require dotenv/config /srv/demo.js", "/srv/demo.js"},
      {"node", "--require=dotenv/config /srv/demo.js", "/srv/demo.js"},
      {"node", "-r /opt/x -e demo", nullptr},
      {"node", "--import /opt/x --eval=demo", nullptr},
      {"nodejs", "--title demo /srv/app.js", "/srv/app.js"},
      {"php", "-c /etc/php.ini /srv/demo.php", "/srv/demo.php"},
      {"php", "-d memory_limit=1G -r demo", nullptr},
      {"php", "-f /srv/demo.php -- x", "/srv/demo.php"},
      {"php", "--php-ini /etc/php.ini --file /srv/demo.php", "/srv/demo.php"},
      {"php", "-S 127.0.0.1:8000 -t /srv/www /srv/router.php", "/srv/router.php"},
      {"php", "-B x -F /srv/demo.php", nullptr},  // -B is code
      {"php", "-F /srv/demo.php", "/srv/demo.php"},
      {"bash", "-o posix -O extglob -c demo", nullptr},
      {"bash", "-eo pipefail /usr/sbin/demo", "/usr/sbin/demo"},
      {"bash", "+O extglob /usr/sbin/demo", "/usr/sbin/demo"},
      {"sh", "-o", nullptr},
      {"awk", "-F : -v x=1 {print} demo", nullptr},
      {"gawk", "-F: -f /opt/demo.awk data", "/opt/demo.awk"},
      {"gawk", "--file=/opt/demo.awk", "/opt/demo.awk"},
      {"gawk", "-i inc -E /opt/demo.awk x", "/opt/demo.awk"},
      {"gawk", "-e {print} demo", nullptr},
      {"lua", "-l socket /opt/demo.lua", "/opt/demo.lua"},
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
