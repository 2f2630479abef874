#pragma once

// Small text helpers of HTTP: header names compared without case, and the percent
// encoding of URL path segments and query values.

#include <string>
#include <string_view>

namespace zentrix::base {

// Equal when they differ only in the case of ASCII letters.
[[nodiscard]] bool iequals(std::string_view a, std::string_view b);

// Percent-encodes everything but letters, digits and "-._~", so that a value can be
// one URL path segment or query value and nothing more.
[[nodiscard]] std::string percent_encode(std::string_view value);

// A DNS host name: dot-separated labels of 1 to 63 letters, digits and hyphens that
// neither start nor end with a hyphen, at most 253 characters; a trailing dot is allowed.
[[nodiscard]] bool is_host_name(std::string_view text);

// Reverses percent_encode; a "%" without two hex digits stays as it is. With
// `plus_is_space` (query strings) "+" reads as a space.
[[nodiscard]] std::string percent_decode(std::string_view text, bool plus_is_space);

}  // namespace zentrix::base
