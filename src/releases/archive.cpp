/*
 * Unpacks a tar or zip archive into an existing folder through libarchive, which is loaded on
 * first use into a table of function pointers. For each member, extract_archive checks the name
 * and any link target, rewrites the paths to lie under the resolved target folder, and then writes
 * header, data and end of entry in that order. Bytes are held against one UnpackBudget shared by
 * the whole run. Symbolic links are remembered while unpacking and looked at again after the
 * writer is closed, when the folders they pass through exist. The library has to be loaded before
 * a reader or writer handle is made, since their deleters call it too.
 */
#include "releases/archive.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "os/shared_library.h"

namespace zentrix::releases {

namespace fs = std::filesystem;

namespace {

// libarchive and the compression and XML libraries it needs are opened by the first unpack
// rather than at every start (os/shared_library.h).
struct ArchiveApi {
  // Each pointer takes its type from the libarchive header through decltype, which does not
  // evaluate the function, so nothing here makes the program link against the library. A new entry
  // needs both a field here and a bind call in load_archive_library.
  decltype(&archive_read_new) read_new = nullptr;
  decltype(&archive_read_free) read_free = nullptr;
  decltype(&archive_write_disk_new) write_disk_new = nullptr;
  decltype(&archive_write_free) write_free = nullptr;
  decltype(&archive_read_support_filter_all) read_support_filter_all = nullptr;
  decltype(&archive_read_support_format_tar) read_support_format_tar = nullptr;
  decltype(&archive_read_support_format_zip) read_support_format_zip = nullptr;
  decltype(&archive_write_disk_set_options) write_disk_set_options = nullptr;
  decltype(&archive_read_open_filename) read_open_filename = nullptr;
  decltype(&archive_read_next_header) read_next_header = nullptr;
  decltype(&archive_read_data_block) read_data_block = nullptr;
  decltype(&archive_write_data_block) write_data_block = nullptr;
  decltype(&archive_write_header) write_header = nullptr;
  decltype(&archive_write_finish_entry) write_finish_entry = nullptr;
  decltype(&archive_write_close) write_close = nullptr;
  decltype(&archive_error_string) error_string = nullptr;
  decltype(&archive_entry_pathname) entry_pathname = nullptr;
  decltype(&archive_entry_hardlink) entry_hardlink = nullptr;
  decltype(&archive_entry_set_hardlink) entry_set_hardlink = nullptr;
  decltype(&archive_entry_filetype) entry_filetype = nullptr;
  decltype(&archive_entry_symlink) entry_symlink = nullptr;
  decltype(&archive_entry_size_is_set) entry_size_is_set = nullptr;
  decltype(&archive_entry_size) entry_size = nullptr;
  decltype(&archive_entry_set_pathname) entry_set_pathname = nullptr;
  decltype(&archive_entry_set_perm) entry_set_perm = nullptr;
  decltype(&archive_entry_perm) entry_perm = nullptr;
};

// Opens the library and fills the table one symbol at a time. `missing` is passed through all the
// bind calls and looked at once at the end, so a table with a gap is returned as an error and its
// null pointers are never called.
TextResult<ArchiveApi> load_archive_library() {
  auto library = os::SharedLibrary::open("libarchive.so.13");
  if (!library) return std::unexpected(library.error());
  ArchiveApi api;
  std::string missing;
  library->bind(api.read_new, "archive_read_new", missing);
  library->bind(api.read_free, "archive_read_free", missing);
  library->bind(api.write_disk_new, "archive_write_disk_new", missing);
  library->bind(api.write_free, "archive_write_free", missing);
  library->bind(api.read_support_filter_all, "archive_read_support_filter_all", missing);
  library->bind(api.read_support_format_tar, "archive_read_support_format_tar", missing);
  library->bind(api.read_support_format_zip, "archive_read_support_format_zip", missing);
  library->bind(api.write_disk_set_options, "archive_write_disk_set_options", missing);
  library->bind(api.read_open_filename, "archive_read_open_filename", missing);
  library->bind(api.read_next_header, "archive_read_next_header", missing);
  library->bind(api.read_data_block, "archive_read_data_block", missing);
  library->bind(api.write_data_block, "archive_write_data_block", missing);
  library->bind(api.write_header, "archive_write_header", missing);
  library->bind(api.write_finish_entry, "archive_write_finish_entry", missing);
  library->bind(api.write_close, "archive_write_close", missing);
  library->bind(api.error_string, "archive_error_string", missing);
  library->bind(api.entry_pathname, "archive_entry_pathname", missing);
  library->bind(api.entry_hardlink, "archive_entry_hardlink", missing);
  library->bind(api.entry_set_hardlink, "archive_entry_set_hardlink", missing);
  library->bind(api.entry_filetype, "archive_entry_filetype", missing);
  library->bind(api.entry_symlink, "archive_entry_symlink", missing);
  library->bind(api.entry_size_is_set, "archive_entry_size_is_set", missing);
  library->bind(api.entry_size, "archive_entry_size", missing);
  library->bind(api.entry_set_pathname, "archive_entry_set_pathname", missing);
  library->bind(api.entry_set_perm, "archive_entry_set_perm", missing);
  library->bind(api.entry_perm, "archive_entry_perm", missing);
  if (!missing.empty()) return std::unexpected(missing);
  return api;
}

// The function-local static runs the load once, even when several threads arrive together. A
// failed load is kept as well: later calls get the same error without another try.
const TextResult<ArchiveApi>& loaded_archive_library() {
  static const TextResult<ArchiveApi> api = load_archive_library();
  return api;
}

// Only reached once extract_archive has found the library loaded.
const ArchiveApi& archive_lib() { return *loaded_archive_library(); }

// unique_ptr does not call its deleter for a null handle, so archive_lib() is reached here only
// for a handle that the loaded library itself made.
struct ReadFree {
  void operator()(struct archive* a) const { archive_lib().read_free(a); }
};
struct WriteFree {
  void operator()(struct archive* a) const { archive_lib().write_free(a); }
};
using ReaderPtr = std::unique_ptr<struct archive, ReadFree>;
using WriterPtr = std::unique_ptr<struct archive, WriteFree>;

// A member name that, joined to the target, stays inside it.
bool stays_inside(std::string_view name) {
  // Joining an absolute path to the target with `/` would throw the target away and keep only the
  // absolute path.
  if (name.starts_with('/')) return false;
  std::size_t start = 0;
  // Compares whole parts between slashes, so "a..b" passes while "a/../b" is refused, even though
  // it would end up inside. For "a/.." the parts are "a" and "..", and the second one refuses the
  // name. With `<=`, a trailing slash gives one last empty part, and the step to `end + 1` then
  // ends the loop.
  while (start <= name.size()) {
    std::size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    if (name.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}

// Takes a reader or a writer handle. The text belongs to the handle, so it is copied, and a handle
// with no recorded error gives a null pointer, which must not reach std::string.
std::string archive_text(struct archive* a) {
  const char* s = archive_lib().error_string(a);
  return s != nullptr ? std::string(s) : std::string("unknown archive error");
}

// Regular files, folders and symbolic links are unpacked. Hard links do not come through here;
// extract_archive handles them in an earlier branch.
bool kept_type(mode_t type) { return type == AE_IFREG || type == AE_IFDIR || type == AE_IFLNK; }

// A symbolic link member `name` whose `target`, read from the link's own folder, stays
// inside: no absolute target, and no ".." that climbs above the top.
bool link_stays_inside(std::string_view name, std::string_view target) {
  // Works on the text alone, treating each part as a plain folder. `parts` is the stack of folders
  // reached so far: the link's own folder is walked first and the target continues from there. For
  // the link "lib/a/link" the stack is lib, a; the target "../../x" pops both and pushes x, which
  // is inside, while "../../../x" meets an empty stack and is refused.
  if (target.empty() || target.starts_with('/')) return false;
  std::vector<std::string_view> parts;
  auto walk = [&](std::string_view path, bool last_is_link) {
    std::size_t start = 0;
    while (start <= path.size()) {
      std::size_t end = path.find('/', start);
      if (end == std::string_view::npos) end = path.size();
      const std::string_view part = path.substr(start, end - start);
      start = end + 1;
      if (last_is_link && end == path.size()) break;  // the link itself is not a folder
      if (part.empty() || part == ".") continue;
      if (part != "..") {
        parts.push_back(part);
      } else if (parts.empty()) {
        return false;
      } else {
        parts.pop_back();
      }
    }
    return true;
  };
  return walk(name, true) && walk(target, false);
}

// Purely lexical, so both paths must already be resolved. With root /srv/app, the path
// /srv/app/bin gives "bin" and passes, and /srv/other gives "../other" and fails. The root itself
// gives "." and passes. An empty result means no relative path exists, for example between an
// absolute and a relative one.
bool is_within(const fs::path& root, const fs::path& p) {
  const fs::path rel = p.lexically_relative(root);
  return !rel.empty() && *rel.begin() != "..";
}

// Links are checked once more when everything is in place: a link that looked harmless
// alone can lead outside through another link unpacked after it.
Status check_created_links(const fs::path& root, const std::vector<std::pair<std::string, fs::path>>& links) {
  for (const auto& [name, link] : links) {
    std::error_code ec;
    const fs::path points_to = fs::read_symlink(link, ec);
    // A relative target counts from the link's own folder, hence parent_path. weakly_canonical
    // follows the links that exist and tidies the rest as text, so a link to something that does
    // not exist can still be judged. A link that cannot be read or resolved is treated like one
    // that leads outside.
    const fs::path resolved = ec ? fs::path() : fs::weakly_canonical(link.parent_path() / points_to, ec);
    if (ec || !is_within(root, resolved)) {
      // Removes the link itself, not what it points to. A failure to remove it is ignored so that
      // the caller still gets the validation error.
      fs::remove(link, ec);
      return fail(AppError::validation(fmt::format("archive member `{}` links outside the target folder", name)));
    }
  }
  return {};
}

// Copies the member's data, counting it against the budget as it goes (sizes are not
// always known up front: zip members with a trailing descriptor).
Status copy_data(struct archive* in, struct archive* out, const std::string& name, UnpackBudget& budget) {
  const void* buffer = nullptr;
  std::size_t size = 0;
  la_int64_t offset = 0;
  std::uint64_t extent = 0;
  int rc = ARCHIVE_OK;
  while ((rc = archive_lib().read_data_block(in, &buffer, &size, &offset)) == ARCHIVE_OK) {
    // The extent is the furthest end of a block, not the sum of the block sizes, so holes in a
    // sparse file count too. Blocks of 4096 bytes at offsets 0 and 1048576 give an extent of
    // 1052672.
    extent = std::max(extent, static_cast<std::uint64_t>(offset) + size);
    // Checked before the block is written. The extent already covers the whole member so far, and
    // the budget holds only earlier members, so the member is spent once, after the loop; spending
    // per block would count its bytes twice.
    if (!budget.fits(extent)) return fail(budget.refusal(name));
    if (archive_lib().write_data_block(out, buffer, size, offset) < ARCHIVE_WARN) {
      return fail(AppError::io(fmt::format("{}: {}", name, archive_text(out))));
    }
  }
  // The loop ends on anything but ARCHIVE_OK, and only ARCHIVE_EOF means the data is complete.
  // Even a warning while reading data fails the member.
  if (rc != ARCHIVE_EOF) return fail(AppError::io(fmt::format("{}: {}", name, archive_text(in))));
  budget.spend(extent);
  return {};
}

// `name` without its first part; empty when nothing follows it.
std::string without_top_folder(std::string_view name) {
  while (name.starts_with("./")) name.remove_prefix(2);
  // "./app/bin/x" becomes "bin/x"; "app" and "app/" become empty, which the caller skips. Further
  // slashes after the first are dropped as well: "app//etc/x" would otherwise leave "/etc/x", an
  // absolute path that replaces the target when joined to it.
  const std::size_t slash = name.find('/');
  if (slash == std::string_view::npos) return {};
  name.remove_prefix(slash + 1);
  while (name.starts_with('/')) name.remove_prefix(1);
  return std::string(name);
}

}  // namespace

// The free space is read once, when the budget is made, and `available` is what an unprivileged
// process may use. With 3 GiB available and a 16 GiB limit the budget is 3 GiB and the refusal
// blames the disk; when the two are equal it names the limit.
Result<UnpackBudget> UnpackBudget::for_target(const fs::path& target, const UnpackLimits& limits) {
  std::error_code ec;
  const auto space = fs::space(target, ec);
  if (ec) return fail(AppError::io(ec));
  return UnpackBudget(std::min<std::uint64_t>(limits.max_bytes, space.available), space.available < limits.max_bytes,
                      target);
}

// The figure is the whole budget, not what was left for this member: 3221225472 bytes shifted
// right by 20 print as 3072 MB.
AppError UnpackBudget::refusal(std::string_view member) const {
  if (by_free_space_) {
    return AppError::validation(fmt::format("archive member `{}` needs more than the {} MB free on {}", member,
                                            bytes_ >> 20, target_.string()));
  }
  return AppError::validation(fmt::format("archive member `{}` unpacks beyond the limit of {} MB "
                                          "(archive_max_unpacked_mb)",
                                          member, bytes_ >> 20));
}

UnpackLimits unpack_limits(const config::ZentrixConfig& config) {
  // A shift by 20 turns MB into bytes, so the default of 16384 MB becomes 17179869184 bytes. Only
  // an unset value takes the default.
  return UnpackLimits{.max_bytes = config.archive_max_unpacked_mb.value_or(kDefaultMaxUnpackedMb) << 20};
}

Status extract_archive(const fs::path& archive, const fs::path& target, const UnpackLimits& limits,
                       const MemberRules& rules) {
  std::error_code ec;
  // Resolved once, so that the symbolic-link check below only ever looks at what the
  // archive itself creates.
  const fs::path root = fs::canonical(target, ec);
  if (ec) return fail(AppError::io(ec));
  auto budget = UnpackBudget::for_target(root, limits);
  if (!budget) return fail(budget.error());

  // Has to come before the first archive_lib() call, which dereferences the load result without
  // checking it.
  if (const auto& api = loaded_archive_library(); !api) return fail(AppError::io(api.error()));
  ReaderPtr in(archive_lib().read_new());
  WriterPtr out(archive_lib().write_disk_new());
  if (!in || !out) return fail(AppError::internal("cannot allocate the archive reader"));
  archive_lib().read_support_filter_all(in.get());
  archive_lib().read_support_format_tar(in.get());
  archive_lib().read_support_format_zip(in.get());
  // Owners are left out of the flags. ARCHIVE_EXTRACT_PERM applies a member's mode without the
  // umask, so the mask set on each entry below decides the final bits. Absolute paths are not
  // forbidden here because the loop gives each entry one, under the root.
  archive_lib().write_disk_set_options(out.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM |
                                                ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT);
  if (archive_lib().read_open_filename(in.get(), archive.c_str(), 64 * 1024) != ARCHIVE_OK) {
    return fail(AppError::io(fmt::format("cannot open {}: {}", archive.string(), archive_text(in.get()))));
  }

  std::vector<std::pair<std::string, fs::path>> links;
  for (;;) {
    struct archive_entry* entry = nullptr;
    int rc = archive_lib().read_next_header(in.get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    // libarchive's codes get more negative as they get worse, so `< ARCHIVE_WARN` stops on failed
    // and fatal results and lets warnings pass.
    if (rc < ARCHIVE_WARN) return fail(AppError::io(archive_text(in.get())));

    const char* raw_name = archive_lib().entry_pathname(entry);
    std::string name = raw_name != nullptr ? raw_name : "";
    if (name.empty()) continue;
    // The full name is checked before the top folder is dropped, so a ".." in the dropped part is
    // refused too. Dropping leading parts cannot add a new one.
    if (!stays_inside(name)) {
      if (rules.skip_escaping) continue;
      return fail(AppError::validation(fmt::format("archive member `{}` leaves the target folder", name)));
    }
    if (rules.strip_top_folder) {
      name = without_top_folder(name);
      if (name.empty()) continue;
    }
    if (const char* raw_link = archive_lib().entry_hardlink(entry)) {
      std::string link = raw_link;
      if (!stays_inside(link)) {
        if (rules.skip_escaping) continue;
        return fail(AppError::validation(fmt::format("archive member `{}` links to `{}` outside the target folder",
                                                     name, link)));
      }
      // A hard link names another member by its path in the archive, so it needs the same
      // stripping and the same root as that member's name. With root /srv/app, "top/bin/a" becomes
      // /srv/app/bin/a when stripping; left relative, it would be looked up from the process's
      // working directory.
      if (rules.strip_top_folder) link = without_top_folder(link);
      archive_lib().entry_set_hardlink(entry, (root / link).c_str());
    } else if (!kept_type(archive_lib().entry_filetype(entry))) {
      continue;
    }
    if (archive_lib().entry_filetype(entry) == AE_IFLNK) {
      const char* raw_target = archive_lib().entry_symlink(entry);
      const std::string link_target = raw_target != nullptr ? raw_target : "";
      // Uses the stripped name, since that fixes the link's depth on disk: with "top/" dropped,
      // "top/link" sits directly in the root and may no longer use "..". The target itself is
      // written unchanged.
      if (!link_stays_inside(name, link_target)) {
        if (rules.skip_escaping) continue;
        return fail(AppError::validation(fmt::format("archive member `{}` links to `{}` outside the target folder",
                                                     name, link_target)));
      }
      links.emplace_back(name, root / name);
    }
    // Refuses an oversized member before its file is created. This is only an early check on the
    // declared size; copy_data still counts the real bytes.
    if (archive_lib().entry_size_is_set(entry) && archive_lib().entry_size(entry) > 0 &&
        !budget->fits(static_cast<std::uint64_t>(archive_lib().entry_size(entry)))) {
      return fail(budget->refusal(name));
    }
    archive_lib().entry_set_pathname(entry, (root / name).c_str());
    // Unpacked code is never writable by anyone but its owner, whatever the archive says.
    archive_lib().entry_set_perm(entry, archive_lib().entry_perm(entry) & 0755);

    // The entry must carry its final path, link and mode by now, because the header call creates
    // the file from them. Data and finish_entry then belong to this entry until the next header.
    rc = archive_lib().write_header(out.get(), entry);
    if (rc < ARCHIVE_WARN) return fail(AppError::io(fmt::format("{}: {}", name, archive_text(out.get()))));
    if (auto copied = copy_data(in.get(), out.get(), name, *budget); !copied) return copied;
    if (archive_lib().write_finish_entry(out.get()) < ARCHIVE_WARN) {
      return fail(AppError::io(fmt::format("{}: {}", name, archive_text(out.get()))));
    }
  }
  // Closing applies the folder times and modes that libarchive holds back until the contents are
  // written, so its result matters. Here even a warning fails, and the link check has to wait
  // until this is done.
  if (archive_lib().write_close(out.get()) != ARCHIVE_OK) return fail(AppError::io(archive_text(out.get())));
  return check_created_links(root, links);
}

}  // namespace zentrix::releases
