#pragma once

// Reading back what the program compresses and encodes: a gzip stream and Base64 text.

#include <string>
#include <string_view>

namespace zentrix::test {

// The whole text of a gzip stream; a test failure when it does not end cleanly.
std::string gunzip(std::string_view gz);
// Standard Base64 (with or without padding) back to bytes.
std::string unbase64(std::string_view text);

}  // namespace zentrix::test
