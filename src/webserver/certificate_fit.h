#pragma once

// Whether the server certificate in place still fits what it serves.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/time_text.h"

namespace zentrix::webserver {

// Why the certificate at `cert` does not fit, or nothing: it cannot be read, it has expired
// (or is not valid yet), it does not name `server_ip` (when one is set), the address the
// staff PCs reach the server by, or the key at `key` is not its own (checked when this
// process may read the key).
[[nodiscard]] std::vector<std::string> certificate_problems(const std::filesystem::path& cert,
                                                            const std::filesystem::path& key,
                                                            std::string_view server_ip, base::SysTime now);

}  // namespace zentrix::webserver
