#pragma once

// What an env file may hold. The native services' JVMs (started as root) and the
// compose containers take every variable of their env files: a variable that changes
// what the JVM or the dynamic loader runs would get past the JVM flags' allow-list, so
// such variables are refused when an env file is saved and left out when a service starts.

#include <optional>
#include <string>
#include <string_view>

namespace zentrix::config {

// Variables that change what runs: the JVM's own option variables, and those of the
// dynamic loader and the C library that load code or configure the loader. Matched without
// regard to case (a name in another case does nothing, and is refused all the same).
inline constexpr std::string_view kRefusedEnvNames[] = {
    "JAVA_TOOL_OPTIONS", "JDK_JAVA_OPTIONS", "_JAVA_OPTIONS", "JDK_AOT_VM_OPTIONS", "GCONV_PATH", "GLIBC_TUNABLES",
};
inline constexpr std::string_view kRefusedEnvPrefix = "LD_";

// The name a line of an env file sets, read as both this program's reader and the compose
// tool read it: leading blanks and a leading "export " are passed over, the name ends at
// "=" (or ":", the YAML form) and loses blanks and quotes around it. None for a blank
// line or a comment.
[[nodiscard]] std::optional<std::string_view> env_line_name(std::string_view line);

// `name` (as env_line_name gives it) changes what a JVM or the loader runs.
[[nodiscard]] bool is_refused_env_name(std::string_view name);

// Why `text` may not be saved as an env file, or none: "line {n}: {NAME} changes what the
// JVM or the dynamic loader runs; it is not taken in an env file". Lines end at "\n" and
// at "\r" alone, as the compose tool ends them.
[[nodiscard]] std::optional<std::string> env_text_problem(std::string_view text);

// A value as an env file line holds it ("NAME=" + this), so that this program's reader
// and the compose tool read back exactly `value`: as it stands when it reads back so,
// else in single quotes with "\\" and "\'" escaped (blanks at either end, a quote at
// the start, a "#", a "$"). The compose tool keeps both backslashes of "\\" in single
// quotes: a value that needs quotes and holds a backslash reads back otherwise there.
[[nodiscard]] std::string env_value_text(std::string_view value);
// The value of a line's text after its "=": a value in single or double quotes is what
// the quotes hold ("\\" and the quote escaped); any other is trimmed.
[[nodiscard]] std::string env_value_from_text(std::string_view text);

}  // namespace zentrix::config
