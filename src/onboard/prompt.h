#pragma once

// Questions of the terminal wizard, drawn on standard error and answered on standard input.
// While asked: a yellow "?" before the question and "›" after it; once answered: a green
// "✔" and "·" before the answer; a red "✘" marks a rejected answer; a green "❯" marks the
// highlighted item of a choice. A question that cannot be asked or answered gives the
// prompt facility's error text; callers wrap it with `input_cancelled`.

#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace zentrix::onboard {

template <class T>
using Answer = std::expected<T, std::string>;

// The prompt facility's error texts.
inline constexpr std::string_view no_terminal_text = "standard input is not a terminal";
inline constexpr std::string_view interrupted_text = "interrupted with Ctrl-C";
inline constexpr std::string_view end_of_input_text = "end of input";

// "Input cancelled ({})".
[[nodiscard]] std::string input_cancelled(std::string_view error);

// The index of the chosen item; arrows or j/k move, Enter chooses.
[[nodiscard]] Answer<std::size_t> select(std::string_view question, const std::vector<std::string>& items,
                                         std::size_t highlighted = 0);

[[nodiscard]] Answer<bool> confirm(std::string_view question, bool default_answer);

// Success, or the text shown under the question before it is asked again.
using Validator = std::function<std::expected<void, std::string>(const std::string&)>;

// The typed answer, or `default_answer` for an empty one.
[[nodiscard]] Answer<std::string> input(std::string_view question, std::string_view default_answer = {},
                                        const Validator& validate = {});

// Nothing typed is echoed.
[[nodiscard]] Answer<std::string> hidden_input(std::string_view question);

// The terminal rows `text` takes on a terminal `width` columns wide: each line (an ending
// line feed adds none) takes its display width over the width, at least one; escape
// sequences take none. A prompt is redrawn over exactly the rows it took, also where a
// long line wrapped.
[[nodiscard]] std::size_t screen_rows(std::string_view text, std::size_t width);

}  // namespace zentrix::onboard
