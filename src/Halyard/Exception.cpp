/*
 * Builds Halyard exceptions from kinds registered in ExceptionKinds. create fills the kind's
 * message template with named parameters. Every exception gets a random six-character identifier,
 * plus a demangled stack trace unless a StackTraceSuppressor is alive. Kind names are accepted
 * with or without the "Halyard::Exception::" prefix, and isa walks the registry's parent chain.
 */
#include "Halyard/Exception.hpp"

#include <cxxabi.h>
#include <execinfo.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <random>

#include "Halyard/Exception/Kinds.hpp"

namespace Halyard {
namespace {

constexpr std::string_view kPrefix = "Halyard::Exception";

// Number of live StackTraceSuppressor objects; while it is non-zero, constructors skip stack
// capture, and nested suppressors simply add up.
int g_suppressors = 0;

// "Halyard::Exception::X" gives "X" and the bare prefix gives "". "Halyard::ExceptionX" stays
// whole because "::" must follow the prefix.
std::string relative_kind(std::string_view full) {
  if (full == kPrefix) return "";
  if (full.starts_with(kPrefix) && full.substr(kPrefix.size()).starts_with("::"))
    return std::string(full.substr(kPrefix.size() + 2));
  return std::string(full);
}

// Strings appear raw, null as nothing, and arrays are joined recursively with ", "; anything else
// is its JSON text, so ["a",1] gives "a, 1".
std::string param_text(const nlohmann::json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "";
  if (v.is_array()) {
    std::string out;
    for (const auto& e : v) {
      if (!out.empty()) out += ", ";
      out += param_text(e);
    }
    return out;
  }
  return v.dump();
}

// "{name}" becomes the first parameter of that name, or nothing when none matches; a '{' with no
// later '}' is copied as is. For example, "File {path}" with path "/x" gives "File /x".
std::string fill_template(std::string_view tmpl, const Exception::Params& params) {
  std::string out;
  for (size_t i = 0; i < tmpl.size();) {
    if (tmpl[i] == '{') {
      size_t close = tmpl.find('}', i);
      if (close != std::string_view::npos) {
        std::string_view name = tmpl.substr(i + 1, close - i - 1);
        for (const auto& [k, v] : params)
          if (k == name) {
            out += param_text(v);
            break;
          }
        i = close + 1;
        continue;
      }
    }
    out += tmpl[i++];
  }
  return out;
}

// Short random identifier, so that a message shown to a user can be found in
// the log.
std::string make_id() {
  static constexpr char kAlphabet[] = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
  static std::mt19937_64 rng;
  static pid_t seeded_in = 0;
  // A forked child inherits the generator's state: reseeded in every new
  // process, or parent and children would hand out the same identifiers.
  if (const pid_t self = ::getpid(); seeded_in != self) {
    rng.seed(std::random_device{}() ^ (static_cast<uint64_t>(self) << 32));
    seeded_in = self;
  }
  std::string id;
  // The alphabet has 32 symbols, which divide 2^64 evenly, so the modulo favours none of them.
  for (int i = 0; i < 6; ++i) id += kAlphabet[rng() % (sizeof(kAlphabet) - 1)];
  return id;
}

}  // namespace

// The loop starts at skip + 1 so that capture_stack's own frame is always dropped; at most 64
// frames are taken.
std::vector<std::string> capture_stack(int skip) {
  std::array<void*, 64> frames{};
  int n = ::backtrace(frames.data(), static_cast<int>(frames.size()));
  std::vector<std::string> out;
  char** symbols = ::backtrace_symbols(frames.data(), n);
  if (!symbols) return out;
  for (int i = skip + 1; i < n; ++i) {
    std::string line = symbols[i];
    // "binary(mangled+0x12) [0xaddr]": demangle the function name when present.
    auto open = line.find('(');
    auto plus = line.find('+', open == std::string::npos ? 0 : open);
    // Requires a non-empty name between '(' and '+'; lines of any other shape are kept unchanged.
    if (open != std::string::npos && plus != std::string::npos && plus > open + 1) {
      std::string mangled = line.substr(open + 1, plus - open - 1);
      int status = 0;
      char* demangled = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
      if (status == 0 && demangled) {
        line = std::string(demangled) + " at " + line.substr(0, open);
      }
      std::free(demangled);
    }
    out.push_back(std::move(line));
  }
  std::free(symbols);
  return out;
}

std::string errno_text(int err) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in buf.
  return std::string(::strerror_r(err, buf, sizeof buf));
}

// capture_stack(2) drops capture_stack, this constructor and its immediate caller.
Exception::Exception(std::string kind, Params params, std::string message)
    : kind_(std::move(kind)), params_(std::move(params)), message_(std::move(message)), id_(make_id()) {
  what_ = message_;
  if (g_suppressors == 0) stack_ = capture_stack(2);
}

Exception Exception::create(std::string_view kind, Params params) {
  const auto* k = ExceptionKinds::find(relative_kind(kind));
  if (!k) {
    // Built directly rather than through create, which would look the kind up again.
    throw Exception("ProgrammingError", {{"message", "unknown exception kind \"" + std::string(kind) + "\""}},
                    "Programming error: unknown exception kind \"" + std::string(kind) + "\"");
  }
  std::string message = fill_template(k->message, params);
  return Exception(std::string(k->name), std::move(params), std::move(message));
}

Exception Exception::create_raw(std::string_view kind, std::string text) {
  const auto* k = ExceptionKinds::find(relative_kind(kind));
  // create with an unknown kind throws the ProgrammingError.
  if (!k) return create(kind);  // throws the programming error
  return Exception(std::string(k->name), {}, std::move(text));
}

std::string Exception::get_string(const std::exception& e) {
  if (auto* h = dynamic_cast<const Exception*>(&e)) return h->get_string();
  return e.what();
}

// A null pointer gives "", and a thrown object that is not a std::exception gives "unknown error".
std::string Exception::get_string(const std::exception_ptr& e) {
  if (!e) return "";
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return get_string(ex);
  } catch (...) {
    return "unknown error";
  }
}

Exception::StackTraceSuppressor::StackTraceSuppressor() { ++g_suppressors; }
Exception::StackTraceSuppressor::~StackTraceSuppressor() { --g_suppressors; }

std::unique_ptr<Exception::StackTraceSuppressor> Exception::get_stack_trace_suppressor() {
  return std::make_unique<StackTraceSuppressor>();
}

// Climbs from this kind through parent_of until a match is found. A kind whose parent is "" or is
// unknown ends the search with false.
bool Exception::isa(std::string_view full_kind) const {
  std::string want = relative_kind(full_kind);
  if (want.empty()) return true;  // every kind derives from Halyard::Exception
  std::string k = kind_;
  while (!k.empty()) {
    if (k == want) return true;
    auto parent = parent_of(k);
    if (!parent) return false;
    k = *parent;
  }
  return false;
}

std::string Exception::full_kind() const { return std::string(kPrefix) + "::" + kind_; }

std::optional<nlohmann::json> Exception::get(std::string_view name) const {
  for (const auto& [k, v] : params_)
    if (k == name) return v;
  return std::nullopt;
}

// A missing parameter yields an empty string, the same as a null one.
std::string Exception::get_text(std::string_view name) const {
  auto v = get(name);
  return v ? param_text(*v) : std::string();
}

// The XID lets a message shown to a user be matched with the log.
std::string Exception::to_string() const { return message_ + " (XID " + id_ + ")"; }

// Appends each frame on its own tab-indented line; when the trace was suppressed, only the message
// remains.
std::string Exception::longmess() const {
  std::string out = message_;
  for (const auto& frame : stack_) out += "\n\t" + frame;
  return out;
}

bool Exception::kind_exists(std::string_view kind) {
  return ExceptionKinds::find(relative_kind(kind)) != nullptr;
}

// nullopt for an unknown kind; a known kind may still return an empty parent.
std::optional<std::string> Exception::parent_of(std::string_view kind) {
  const auto* k = ExceptionKinds::find(relative_kind(kind));
  if (!k) return std::nullopt;
  return std::string(k->parent);
}

}  // namespace Halyard
