#include "releases/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace zentrix::releases {

namespace fs = std::filesystem;

namespace {

using ReaderPtr = std::unique_ptr<struct archive, decltype(&archive_read_free)>;
using WriterPtr = std::unique_ptr<struct archive, decltype(&archive_write_free)>;

// A member name that, joined to the target, stays inside it.
bool stays_inside(std::string_view name) {
  if (name.starts_with('/')) return false;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    if (name.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}

std::string archive_text(struct archive* a) {
  const char* s = archive_error_string(a);
  return s != nullptr ? std::string(s) : std::string("unknown archive error");
}

bool kept_type(mode_t type) { return type == AE_IFREG || type == AE_IFDIR || type == AE_IFLNK; }

}  // namespace

Status extract_archive(const fs::path& archive, const fs::path& target) {
  std::error_code ec;
  // Resolved once, so that the symbolic-link check below only ever looks at what the
  // archive itself creates.
  const fs::path root = fs::canonical(target, ec);
  if (ec) return fail(AppError::io(ec));

  ReaderPtr in(archive_read_new(), &archive_read_free);
  WriterPtr out(archive_write_disk_new(), &archive_write_free);
  if (!in || !out) return fail(AppError::internal("cannot allocate the archive reader"));
  archive_read_support_filter_all(in.get());
  archive_read_support_format_tar(in.get());
  archive_read_support_format_zip(in.get());
  archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM |
                                                ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT);
  if (archive_read_open_filename(in.get(), archive.c_str(), 64 * 1024) != ARCHIVE_OK) {
    return fail(AppError::io(fmt::format("cannot open {}: {}", archive.string(), archive_text(in.get()))));
  }

  for (;;) {
    struct archive_entry* entry = nullptr;
    int rc = archive_read_next_header(in.get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    if (rc < ARCHIVE_WARN) return fail(AppError::io(archive_text(in.get())));

    const char* raw_name = archive_entry_pathname(entry);
    const std::string name = raw_name != nullptr ? raw_name : "";
    if (name.empty()) continue;
    if (!stays_inside(name)) {
      return fail(AppError::validation(fmt::format("archive member `{}` leaves the target folder", name)));
    }
    if (const char* link = archive_entry_hardlink(entry)) {
      if (!stays_inside(link)) {
        return fail(AppError::validation(fmt::format("archive member `{}` links to `{}` outside the target folder",
                                                     name, link)));
      }
      archive_entry_set_hardlink(entry, (root / link).c_str());
    } else if (!kept_type(archive_entry_filetype(entry))) {
      continue;
    }
    archive_entry_set_pathname(entry, (root / name).c_str());
    archive_entry_set_perm(entry, archive_entry_perm(entry) & 0777);

    rc = archive_write_header(out.get(), entry);
    if (rc < ARCHIVE_WARN) return fail(AppError::io(fmt::format("{}: {}", name, archive_text(out.get()))));
    // Sizes are not always known up front (zip members with a trailing descriptor): read to the end.
    const void* buffer = nullptr;
    std::size_t size = 0;
    la_int64_t offset = 0;
    while ((rc = archive_read_data_block(in.get(), &buffer, &size, &offset)) == ARCHIVE_OK) {
      if (archive_write_data_block(out.get(), buffer, size, offset) < ARCHIVE_WARN) {
        return fail(AppError::io(fmt::format("{}: {}", name, archive_text(out.get()))));
      }
    }
    if (rc != ARCHIVE_EOF) return fail(AppError::io(fmt::format("{}: {}", name, archive_text(in.get()))));
    if (archive_write_finish_entry(out.get()) < ARCHIVE_WARN) {
      return fail(AppError::io(fmt::format("{}: {}", name, archive_text(out.get()))));
    }
  }
  if (archive_write_close(out.get()) != ARCHIVE_OK) return fail(AppError::io(archive_text(out.get())));
  return {};
}

}  // namespace zentrix::releases
