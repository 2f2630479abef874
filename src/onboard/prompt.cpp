#include "onboard/prompt.h"

#include <optional>

#include <fmt/format.h>

#include "onboard/style.h"
#include "os/terminal.h"

namespace zentrix::onboard {

namespace {

enum class KeyKind { character, up, down, enter, backspace, interrupt, end_of_input, other };

struct Key {
  KeyKind kind = KeyKind::other;
  char ch = 0;
};

std::optional<char> read_byte() { return os::read_terminal_byte(0); }

Key read_key() {
  const auto c = read_byte();
  if (!c || *c == 0x04) return {KeyKind::end_of_input};
  switch (*c) {
    case 0x03: return {KeyKind::interrupt};
    case '\r':
    case '\n': return {KeyKind::enter};
    case 0x7f:
    case 0x08: return {KeyKind::backspace};
    case 0x1b: {
      const auto bracket = read_byte();
      if (!bracket) return {KeyKind::end_of_input};
      if (*bracket != '[' && *bracket != 'O') return {KeyKind::other};
      const auto code = read_byte();
      if (!code) return {KeyKind::end_of_input};
      if (*code == 'A') return {KeyKind::up};
      if (*code == 'B') return {KeyKind::down};
      return {KeyKind::other};
    }
    default: break;
  }
  if (static_cast<unsigned char>(*c) < 0x20) return {KeyKind::other};
  return {KeyKind::character, *c};
}

std::string key_error(KeyKind kind) {
  return std::string(kind == KeyKind::interrupt ? interrupted_text : end_of_input_text);
}

void write_err(std::string_view text) { os::write_terminal(2, text); }

struct Theme {
  bool colour = stream_allows_colour(2);
  [[nodiscard]] std::string asking(std::string_view question, std::string_view rest = {}) const {
    return fmt::format("{} {} {} {}", paint("?", yellow, colour), paint(question, bold, colour),
                       paint("›", dimmed, colour), rest);
  }
  [[nodiscard]] std::string answered(std::string_view question, std::string_view answer) const {
    return fmt::format("{} {} {} {}\n", paint("✔", green, colour), paint(question, bold, colour),
                       paint("·", dimmed, colour), paint(answer, green, colour));
  }
  [[nodiscard]] std::string rejected(std::string_view error) const {
    return fmt::format("{} {}\n", paint("✘", red, colour), paint(error, red, colour));
  }
};

constexpr std::string_view clear_line = "\r\x1b[2K";

// Removes the last UTF-8 character.
void pop_character(std::string& text) {
  while (!text.empty()) {
    const auto c = static_cast<unsigned char>(text.back());
    text.pop_back();
    if ((c & 0xC0) != 0x80) return;
  }
}

}  // namespace

std::string input_cancelled(std::string_view error) { return fmt::format("Input cancelled ({})", error); }

Answer<std::size_t> select(std::string_view question, const std::vector<std::string>& items, std::size_t highlighted) {
  os::RawTerminal raw(0);
  if (!raw.active()) return std::unexpected(std::string(no_terminal_text));
  const Theme theme;
  std::size_t current = highlighted < items.size() ? highlighted : 0;
  const auto draw = [&] {
    std::string screen = theme.asking(question) + "\n";
    for (std::size_t i = 0; i < items.size(); ++i) {
      screen += i == current ? fmt::format("{} {}\n", paint("❯", green, theme.colour), paint(items[i], green, theme.colour))
                             : fmt::format("  {}\n", items[i]);
    }
    write_err(screen);
  };
  const auto erase = [&] { write_err(fmt::format("\x1b[{}A\x1b[J", items.size() + 1)); };
  draw();
  for (;;) {
    const auto key = read_key();
    switch (key.kind) {
      case KeyKind::interrupt:
      case KeyKind::end_of_input:
        erase();
        return std::unexpected(key_error(key.kind));
      case KeyKind::enter:
        erase();
        write_err(theme.answered(question, items[current]));
        return current;
      case KeyKind::up: current = current == 0 ? items.size() - 1 : current - 1; break;
      case KeyKind::down: current = (current + 1) % items.size(); break;
      case KeyKind::character:
        if (key.ch == 'k') current = current == 0 ? items.size() - 1 : current - 1;
        if (key.ch == 'j') current = (current + 1) % items.size();
        break;
      default: continue;
    }
    erase();
    draw();
  }
}

Answer<bool> confirm(std::string_view question, bool default_answer) {
  os::RawTerminal raw(0);
  if (!raw.active()) return std::unexpected(std::string(no_terminal_text));
  const Theme theme;
  const auto hint = paint(default_answer ? "(Y/n)" : "(y/N)", dimmed, theme.colour);
  write_err(theme.asking(fmt::format("{} {}", question, hint)));
  for (;;) {
    const auto key = read_key();
    std::optional<bool> answer;
    if (key.kind == KeyKind::interrupt || key.kind == KeyKind::end_of_input) {
      write_err("\n");
      return std::unexpected(key_error(key.kind));
    }
    if (key.kind == KeyKind::enter) answer = default_answer;
    if (key.kind == KeyKind::character && (key.ch == 'y' || key.ch == 'Y')) answer = true;
    if (key.kind == KeyKind::character && (key.ch == 'n' || key.ch == 'N')) answer = false;
    if (!answer) continue;
    write_err(clear_line);
    write_err(theme.answered(question, *answer ? "yes" : "no"));
    return *answer;
  }
}

namespace {

// One line of typed text; `echo` off shows nothing of it.
Answer<std::string> read_line(const Theme& theme, std::string_view shown_question, bool echo) {
  std::string typed;
  write_err(theme.asking(shown_question));
  for (;;) {
    const auto key = read_key();
    switch (key.kind) {
      case KeyKind::interrupt:
      case KeyKind::end_of_input:
        write_err("\n");
        return std::unexpected(key_error(key.kind));
      case KeyKind::enter: return typed;
      case KeyKind::backspace: pop_character(typed); break;
      case KeyKind::character: typed += key.ch; break;
      default: continue;
    }
    if (echo) write_err(std::string(clear_line) + theme.asking(shown_question, typed));
  }
}

}  // namespace

Answer<std::string> input(std::string_view question, std::string_view default_answer, const Validator& validate) {
  os::RawTerminal raw(0);
  if (!raw.active()) return std::unexpected(std::string(no_terminal_text));
  const Theme theme;
  const auto shown = default_answer.empty()
                         ? std::string(question)
                         : fmt::format("{} {}", question, paint(fmt::format("[{}]", default_answer), dimmed, theme.colour));
  for (;;) {
    auto typed = read_line(theme, shown, true);
    if (!typed) return typed;
    std::string answer = typed->empty() ? std::string(default_answer) : *typed;
    write_err(clear_line);
    if (validate) {
      if (auto ok = validate(answer); !ok) {
        write_err(theme.rejected(ok.error()));
        continue;
      }
    }
    write_err(theme.answered(question, answer));
    return answer;
  }
}

Answer<std::string> hidden_input(std::string_view question) {
  os::RawTerminal raw(0);
  if (!raw.active()) return std::unexpected(std::string(no_terminal_text));
  const Theme theme;
  auto typed = read_line(theme, question, false);
  if (!typed) return typed;
  write_err(clear_line);
  write_err(theme.answered(question, "********"));
  return typed;
}

}  // namespace zentrix::onboard
