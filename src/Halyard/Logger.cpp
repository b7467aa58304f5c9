// Interim implementation: echo-free file lines to standard error. Replaced by
// the full logger.
#include "Halyard/Logger.hpp"

#include <unistd.h>

#include <map>

#include "Halyard/Exception.hpp"

namespace Halyard {

struct Logger::Impl {
  LoggerOptions options;
  int fd = 2;
  int cloned = 0;
};

namespace {
std::map<std::string, std::shared_ptr<Logger>>& stash() {
  static std::map<std::string, std::shared_ptr<Logger>> s;
  return s;
}
}  // namespace

std::shared_ptr<Logger> Logger::get(const LoggerOptions& options) {
  if (options.open_now && options.use_no_files)
    throw Exception::create("InvalidArgument", {{"message", "open_now and use_no_files cannot be combined"}});
  auto& s = stash()["default"];
  if (!s || options.no_load_from_cache) return s = std::make_shared<Logger>(options);
  return s;
}
void Logger::clear_singleton_stash() { stash().clear(); }
Logger::Logger(const LoggerOptions& options) : impl_(std::make_unique<Impl>()) { impl_->options = options; }
Logger::~Logger() = default;
bool Logger::info(std::string_view m) { return logger({std::string(m), "info"}); }
bool Logger::warn(std::string_view m) { return logger({std::string(m), "warn"}); }
bool Logger::error(std::string_view m) { return logger({std::string(m), "error"}); }
void Logger::die(std::string_view m) {
  logger({std::string(m), "die"});
  throw Exception::create("Generic", {{"message", std::string(m)}});
}
void Logger::panic(std::string_view m) {
  logger({std::string(m), "panic"});
  throw Exception::create("Generic", {{"message", std::string(m)}});
}
bool Logger::invalid(std::string_view m) { return logger({std::string(m), "invalid"}); }
bool Logger::deprecated(std::string_view m) { return logger({std::string(m), "deprecated"}); }
bool Logger::raw(std::string_view m) { return ::write(impl_->fd, m.data(), m.size()) == static_cast<ssize_t>(m.size()); }
std::optional<LogRecord> Logger::debug(std::string_view, const DebugSettings&) { return std::nullopt; }
bool Logger::logger(LogRecord r) {
  std::string line = "[" + r.level + "] " + r.message + "\n";
  return ::write(impl_->fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
}
bool Logger::get_backtrace() const { return false; }
std::string Logger::backtrace(std::string_view m) const { return std::string(m); }
int Logger::get_fh() const { return impl_->fd; }
void Logger::set_fh(int fd) { impl_->fd = fd; }
bool Logger::usingstderr() const { return impl_->fd == 2; }
int Logger::cloned() const { return impl_->cloned; }
const LoggerOptions& Logger::options() const { return impl_->options; }
std::string Logger::find_progname() { return "restartsrv"; }
bool Logger::redirect_stderr_to_error_log() { return false; }

}  // namespace Halyard
