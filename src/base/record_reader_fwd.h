#pragma once

// Light declarations for headers that expose readers without pulling in the JSON library.

#include <expected>
#include <string>

namespace zentrix::base {

template <class T>
using ReadResult = std::expected<T, std::string>;

}  // namespace zentrix::base
