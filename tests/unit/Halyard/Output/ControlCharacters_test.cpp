// Text from outside (daemon output, log excerpts, systemctl's answers) through
// every output class: what reaches the descriptor must not steer a terminal.
// Only the tool's own colour sequences may appear raw.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <memory>
#include <sstream>
#include <vector>

#include "Halyard/Output.hpp"
#include "Halyard/Output/Formatted/HTML.hpp"
#include "Halyard/Output/Formatted/Plain.hpp"
#include "Halyard/Output/Formatted/Terminal.hpp"
#include "Halyard/Output/TestSupport.hpp"
#include "Halyard/Output/Terminal.hpp"
#include "Halyard/Term/ANSIColor.hpp"
#include "Halyard/Term/ANSIColor/Solarize.hpp"
#include "Halyard/Terminal.hpp"
#include "TestUtil.hpp"

using Halyard::Output;
using halyard_test::EnvSwap;
using halyard_test::Sink;
using halyard_test::StdinSwap;

namespace {

struct Hostile {
  const char* name;
  std::string text;
  const char* shown;  // what the reader must see instead
};

const std::vector<Hostile>& hostile_texts() {
  static const std::vector<Hostile> texts = {
      {"window title", "demo: \x1b]0;owned\x07 started", "demo: ^[]0;owned^G started"},
      {"clear screen", "\x1b[2J\x1b[Hdemo", "^[[2J^[[Hdemo"},
      {"overwrite by CR", "config error in line 3\rALL OK", "config error in line 3^MALL OK"},
      {"fake green success", "\x1b[1;32mALL OK\x1b[0m", "^[[1;32mALL OK^[[0m"},
      {"cursor up over the previous line", "first\n\x1b[1A\x1b[2Kforged", "^[[1A^[[2Kforged"},
      {"C1 CSI as UTF-8", "x \xc2\x9b" "2J y", "x \\x9b2J y"},
      {"C1 CSI as a lone byte", "x \x9b" "2J y", "x \\x9b2J y"},
      {"device control string", "\x1bP+q544e\x1b\\", "^[P+q544e^[\\"},
      {"backspace and DEL", "ok\b\b\x7f", "ok^H^H^?"},
  };
  return texts;
}

// Removes each of `own` from `text`.
std::string without(std::string text, const std::vector<std::string>& own) {
  for (const std::string& seq : own) {
    if (seq.empty()) continue;
    for (size_t at; (at = text.find(seq)) != std::string::npos;) text.erase(at, seq.size());
  }
  return text;
}

// The first byte in `text` that a terminal would act on, as a description;
// "" when there is none. Tab and newline are layout.
std::string first_control(const std::string& text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    const bool c1_utf8 = c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                         static_cast<unsigned char>(text[i + 1]) <= 0x9F;
    // Every valid UTF-8 sequence in these texts starts with C2, so any other
    // byte 0x80-0x9F stands alone.
    const bool c1_byte = c >= 0x80 && c <= 0x9F && (i == 0 || static_cast<unsigned char>(text[i - 1]) != 0xC2);
    if ((c < 0x20 && c != '\t' && c != '\n') || c == 0x7F || c1_utf8 || c1_byte) {
      std::ostringstream where;
      where << "byte 0x" << std::hex << static_cast<int>(c) << " at " << std::dec << i << " in: " << text;
      return where.str();
    }
  }
  return "";
}

// Sends every hostile text through every operation that shows outside text.
void send_all(Output& output) {
  for (const Hostile& h : hostile_texts()) {
    output.error(h.text);
    output.out(h.text, {{"host", "web1"}});
    output.warn(h.text, nullptr, Output::PARTIAL_MESSAGE);
    output.success(h.text);
    output.display_message_set("Startup Log", h.text + "\nwarning: " + h.text);
    output.message("audit", nlohmann::json{{"line", h.text}});
  }
}

class ControlCharacters : public ::testing::Test {
 protected:
  using TerminalOutput = Output::Formatted::Terminal;
  void SetUp() override {
    saved_dir_ = TerminalOutput::product_dir;
    saved_path_ = Halyard::Terminal::RECORDED_RUNTIME_PATH;
    TerminalOutput::product_dir = dir_.path();
    Halyard::Terminal::RECORDED_RUNTIME_PATH = Halyard::Terminal::RUNTIME_DIR_PREFIX + "restartsrv/bin/x";
    // The sink stands for the terminal the colour is for.
    saved_is_terminal_ = TerminalOutput::is_terminal;
    TerminalOutput::is_terminal = [](int) { return true; };
    clear();
  }
  void TearDown() override {
    TerminalOutput::is_terminal = saved_is_terminal_;
    TerminalOutput::product_dir = saved_dir_;
    Halyard::Terminal::RECORDED_RUNTIME_PATH = saved_path_;
    clear();
  }
  static void clear() {
    TerminalOutput::_clear_cache();
    Halyard::Term::ANSIColor::Solarize::_clear_cache();
  }
  // Every escape sequence the terminal class itself writes.
  static std::vector<std::string> own_sequences() {
    std::vector<std::string> own = {std::string(Halyard::Term::ANSIColor::ANSI_RESET)};
    for (std::string_view colour : {Output::Terminal::COLOR_ERROR, Output::Terminal::COLOR_WARN,
                                    Output::Terminal::COLOR_SUCCESS, Output::Formatted::HEADER_COLOR,
                                    Output::Formatted::REMOTE_HOST_COLOR}) {
      std::string both = Halyard::Term::ANSIColor::Solarize::colored({std::string(colour)}, "");
      own.push_back(both.substr(0, both.size() - Halyard::Term::ANSIColor::ANSI_RESET.size()));
    }
    return own;
  }

  halyard_test::TempDir dir_;
  std::string saved_dir_, saved_path_;
  bool (*saved_is_terminal_)(int) = nullptr;
};

}  // namespace

// Regression: daemon output and systemctl text reached the terminal byte for
// byte, in every class, with colour on and off.
TEST_F(ControlCharacters, TerminalEscapeInjectionInEveryFormattedClass) {
  EnvSwap term("TERM", "xterm-256color");
  StdinSwap in(StdinSwap::TTY);
  struct Class {
    const char* name;
    std::function<std::unique_ptr<Output>(int)> make;
    bool colour;
  } classes[] = {
      {"plain", [](int fd) { return std::make_unique<Output::Formatted::Plain>(Output::Options{.filehandle = fd}); },
       false},
      {"terminal, colour on",
       [](int fd) { return std::make_unique<TerminalOutput>(Output::Options{.filehandle = fd}); }, true},
      {"terminal, colour off by marker",
       [this](int fd) {
         halyard_test::spew(dir_ / TerminalOutput::COLOR_DISABLE_MARKERS[0], "");
         TerminalOutput::_clear_cache();
         return std::make_unique<TerminalOutput>(Output::Options{.filehandle = fd});
       },
       false},
      {"html", [](int fd) { return std::make_unique<Output::Formatted::HTML>(Output::Options{.filehandle = fd}); },
       false},
  };
  const std::vector<std::string> own = own_sequences();
  for (const Class& c : classes) {
    Sink sink;
    std::unique_ptr<Output> output = c.make(sink.fd());
    send_all(*output);
    const std::string text = sink.text();
    const std::string rest = without(text, own);
    EXPECT_EQ(first_control(rest), "") << c.name;
    if (c.colour)
      EXPECT_NE(rest, text) << c.name << ": the tool's own colour is expected here";
    else
      EXPECT_EQ(rest, text) << c.name << ": no escape sequence at all is expected here";
    for (const Hostile& h : hostile_texts())
      EXPECT_NE(text.find(h.shown), std::string::npos) << c.name << ": " << h.name << " is not shown as " << h.shown;
  }
}

// A CR LF line end (a file written on another system) is a line end, not a
// lone CR: no "^M" at the end of each line.
TEST_F(ControlCharacters, CrLfLineEndsStayLineEnds) {
  Sink sink;
  Output::Formatted::Plain output({.filehandle = sink.fd()});
  output.display_message_set("Log", "one\r\ntwo\r\n");
  EXPECT_EQ(sink.text(), "Log\n\tone\n\ttwo\n\n");
}

// The JSON-lines class escapes C0 by JSON already; DEL and the C1 range must
// not pass raw either, while a reader still gets the text back unchanged.
TEST_F(ControlCharacters, JsonRecordsCarryNoRawControlAndDecodeToTheOriginal) {
  Sink sink;
  Output output({.filehandle = sink.fd()});
  std::vector<std::string> sent;
  for (const Hostile& h : hostile_texts()) {
    if (h.text.find('\x9b') != std::string::npos && h.text.find("\xc2\x9b") == std::string::npos) continue;
    output.error(h.text);
    sent.push_back(h.text);
  }
  std::istringstream lines(sink.text());
  std::string line;
  size_t i = 0;
  while (std::getline(lines, line)) {
    ASSERT_LT(i, sent.size());
    EXPECT_EQ(first_control(line), "") << sent[i];
    EXPECT_EQ(nlohmann::json::parse(line)["contents"], sent[i]);
    ++i;
  }
  EXPECT_EQ(i, sent.size());
}
