/*
 * Asks questions on standard error by putting standard input into raw mode, decoding key presses
 * byte by byte and redrawing until a key settles the answer. Each public question opens its own
 * RawTerminal, gives an error text when that isn't active, and gets its keys from read_key. What
 * was last drawn is kept as a string, because its row count tells how far the cursor must go up
 * before the old text is cleared. A settled question is replaced by a short summary.
 */
#include "onboard/prompt.h"

#include <optional>

#include <fmt/format.h>

#include "base/utf8.h"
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

// Reads up to three bytes for one key. Up arrives as ESC [ A, or as ESC O A from terminals in
// application cursor mode, so both second bytes are accepted; input that ends inside such a
// sequence counts as end of input.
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
  // The cast matters where char is signed: the bytes of "é" (C3 A9) would compare as negative and
  // be dropped as control bytes. With it they pass as two character keys, one per byte.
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

// The columns of standard error's terminal, read once per question.
std::size_t terminal_columns() {
  const auto width = os::terminal_width(2);
  return width && *width > 0 ? static_cast<std::size_t>(*width) : 80;
}

// Clears what `drawn` took on the screen, the cursor being at its end, and leaves the
// cursor at the start of its first row.
std::string clear_drawn(std::string_view drawn, std::size_t width) {
  const std::size_t rows = screen_rows(drawn, width);
  std::string out = "\r";
  // One row needs no move, and the sequence must then be left out because terminals read a count
  // of 0 as 1. Text of three rows moves up two.
  if (rows > 1) out += fmt::format("\x1b[{}A", rows - 1);
  return out + "\x1b[J";
}

// Removes the last UTF-8 character.
void pop_character(std::string& text) {
  while (!text.empty()) {
    const auto c = static_cast<unsigned char>(text.back());
    text.pop_back();
    // Continuation bytes (10xxxxxx) are dropped until the lead byte has gone too: for "é" A9 goes
    // and the loop runs on, then C3 goes and it stops.
    if ((c & 0xC0) != 0x80) return;
  }
}

}  // namespace

std::size_t screen_rows(std::string_view text, std::size_t width) {
  if (width == 0) width = 1;
  std::size_t rows = 0;
  while (!text.empty()) {
    const auto end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    // Escape sequences (colours) take no columns: ESC [ parameters, then one final byte.
    std::string visible;
    for (std::size_t i = 0; i < line.size(); ++i) {
      if (line[i] == '\x1b' && i + 1 < line.size() && line[i + 1] == '[') {
        i += 2;
        while (i < line.size() && !(line[i] >= 0x40 && line[i] <= 0x7e)) ++i;
        continue;
      }
      visible += line[i];
    }
    const std::size_t columns = base::display_width(visible);
    // Rounded up: at width 80, 80 columns take one row, 81 take two and 200 take three. An empty
    // line gives 0 in the division but still occupies a row.
    rows += columns == 0 ? 1 : (columns + width - 1) / width;
    // Needed before the next line: npos + 1 wraps to 0, so nothing would be removed and the loop
    // wouldn't end.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return rows;
}

std::string input_cancelled(std::string_view error) { return fmt::format("Input cancelled ({})", error); }

// `items` must hold at least one entry, since moving wraps by its size; a `highlighted` out of
// range starts at the first.
Answer<std::size_t> select(std::string_view question, const std::vector<std::string>& items, std::size_t highlighted) {
  os::RawTerminal raw(0);
  if (!raw.active()) return std::unexpected(std::string(no_terminal_text));
  const Theme theme;
  std::size_t current = highlighted < items.size() ? highlighted : 0;
  const std::size_t width = terminal_columns();
  std::string screen;
  const auto draw = [&] {
    screen = theme.asking(question) + "\n";
    for (std::size_t i = 0; i < items.size(); ++i) {
      screen += i == current ? fmt::format("{} {}\n", paint("❯", green, theme.colour), paint(items[i], green, theme.colour))
                             : fmt::format("  {}\n", items[i]);
    }
    write_err(screen);
  };
  // `screen` ends with a line feed, so the cursor stands one row below it and goes up by the full
  // count, not by one less as in clear_drawn. A question with three items, none wrapped, goes up
  // four rows.
  const auto erase = [&] { write_err(fmt::format("\r\x1b[{}A\x1b[J", screen_rows(screen, width))); };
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
  const std::string asked = theme.asking(fmt::format("{} {}", question, hint));
  write_err(asked);
  for (;;) {
    const auto key = read_key();
    std::optional<bool> answer;
    if (key.kind == KeyKind::interrupt || key.kind == KeyKind::end_of_input) {
      // The question stays on the screen when cancelled; the line feed puts later output below it.
      write_err("\n");
      return std::unexpected(key_error(key.kind));
    }
    if (key.kind == KeyKind::enter) answer = default_answer;
    if (key.kind == KeyKind::character && (key.ch == 'y' || key.ch == 'Y')) answer = true;
    if (key.kind == KeyKind::character && (key.ch == 'n' || key.ch == 'N')) answer = false;
    if (!answer) continue;
    write_err(clear_drawn(asked, terminal_columns()));
    write_err(theme.answered(question, *answer ? "yes" : "no"));
    return *answer;
  }
}

namespace {

// One line of typed text; `echo` off shows nothing of it. The question with what was
// typed is cleared once the line is read.
Answer<std::string> read_line(const Theme& theme, std::string_view shown_question, bool echo) {
  const std::size_t width = terminal_columns();
  std::string typed;
  std::string drawn = theme.asking(shown_question);
  write_err(drawn);
  for (;;) {
    const auto key = read_key();
    switch (key.kind) {
      case KeyKind::interrupt:
      case KeyKind::end_of_input:
        write_err("\n");
        return std::unexpected(key_error(key.kind));
      case KeyKind::enter: write_err(clear_drawn(drawn, width)); return typed;
      case KeyKind::backspace: pop_character(typed); break;
      case KeyKind::character: typed += key.ch; break;
      default: continue;
    }
    // Without echo `drawn` stays the bare question, so the final clearing counts the rows really
    // on the screen.
    if (!echo) continue;
    const std::string next = theme.asking(shown_question, typed);
    write_err(clear_drawn(drawn, width) + next);
    drawn = next;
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
    // The default stands in before validation, so it has to pass `validate` as well.
    std::string answer = typed->empty() ? std::string(default_answer) : *typed;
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
  // The mask has a fixed length, so it doesn't show how long the typed text was.
  write_err(theme.answered(question, "********"));
  return typed;
}

}  // namespace zentrix::onboard
