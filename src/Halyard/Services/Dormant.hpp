#pragma once
// The dormancy policy of a product daemon that may go to sleep after a while
// without connections: whether dormancy is switched on for it, how long it
// must be idle first, and the idle time-out of its connections. The daemons
// keep one object each; this tool carries it for them and never calls it.

#include <cstddef>
#include <ctime>
#include <functional>
#include <optional>
#include <string>

namespace Halyard::Services {

class Dormant {
 public:
  /// Suffix of a daemon's switch file in ConfigFiles::DORMANT_SERVICES_DIR.
  static inline const std::string ENABLE_FILE_SUFFIX = "_dormant";
  /// Marker in the same directory: every daemon uses short test times.
  static inline const std::string FAST_TEST_MARKER = "fast_dormant_test";
  /// The switch file's minutes are clamped to this range (one week at most).
  static inline const long MAX_SWITCH_MINUTES = 7 * 24 * 60;
  /// Bytes read from the start of the switch file (the number is on its
  /// first line).
  static inline const size_t SWITCH_READ_BYTES = 4096;

  struct Options {
    std::string service;                        ///< required
    std::optional<double> minimum_idle_timeout;  ///< seconds the daemon's children may stay idle
    std::function<time_t()> clock;              ///< the current time; default: time()
  };

  /// Throws (Generic) without a service. With a minimum idle time-out longer
  /// than the idle minutes, warns and raises the minutes to it, so that going
  /// dormant never cuts off a child that may still be idle.
  explicit Dormant(Options options);

  /// Records now as the time of the last connection.
  void got_an_active_connection() { last_connection_ = now(); }
  time_t get_last_connection() const { return last_connection_; }
  /// Whether the switch file existed when the object was made.
  bool is_enabled() const { return can_go_dormant_; }
  /// The idle time-out of the daemon's connections, in the daemon's own unit.
  int idle_timeout();
  /// Minutes without a connection before the daemon goes dormant (the table
  /// value, or one less than the switch file's number when that is above 1).
  /// A switch file that cannot be read gives the table value and a warning.
  double go_dormant_in_n_minutes();
  /// Enabled, and at least go_dormant_in_n_minutes since the last connection.
  bool should_go_dormant();

  const std::string& service() const { return service_; }
  const std::string& enable_file() const { return enable_file_; }

 private:
  time_t now() const { return clock_ ? clock_() : ::time(nullptr); }

  std::string service_;
  std::string enable_file_;
  std::function<time_t()> clock_;
  bool can_go_dormant_ = false;
  time_t last_connection_ = 0;
  int idle_timeout_ = 0;
  std::optional<double> dormant_in_n_minutes_;
};

}  // namespace Halyard::Services
