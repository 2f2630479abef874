#pragma once

// Light declarations for headers that expose readers without pulling in the JSON library.

#include "error/app_error.h"

namespace zentrix::base {

// The reader's message is a plain text; see error/app_error.h for when each shape is used.
template <class T>
using ReadResult = TextResult<T>;

}  // namespace zentrix::base
