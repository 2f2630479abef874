#pragma once

// In-process unpacking of the archives the release bucket ships (.zip, .tar, .tar.gz).

#include <filesystem>

#include "error/app_error.h"

namespace zentrix::releases {

// Unpacks `archive` into the existing folder `target`. Every member must stay inside
// `target`: an absolute name, a ".." part, or a hard link to outside fails the whole
// extraction (Validation, naming the member), and nothing is written through a symbolic
// link. Owners are not restored, devices, FIFOs and sockets are skipped, and the
// set-user-ID, set-group-ID and sticky bits are dropped. A damaged archive or a failed
// write is Io with libarchive's text. What was written before a failure stays.
[[nodiscard]] Status extract_archive(const std::filesystem::path& archive, const std::filesystem::path& target);

}  // namespace zentrix::releases
