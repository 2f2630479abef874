/*
 * Turns the exit code and raw output of a failed installer into a message for the user. For an
 * MSI, msi_failure_text joins a hint chosen by exit code with an excerpt that
 * relevant_msi_log_lines cuts from the log; for other programs, installer_failure_text quotes the
 * end of their output. Callers pass the log's bytes in, and the path is only printed. Both routes
 * bring the bytes to valid UTF-8 before splitting them into lines.
 */
#include "installer/installer_failure.h"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "base/text.h"
#include "base/utf8.h"

namespace zentrix::installer {

namespace {

// The ellipsis comes on top: its 3 UTF-8 bytes make a cut line at most 243 bytes long.
constexpr std::size_t kMaxLineBytes = 240;
constexpr std::size_t kLinesBefore = 15;
constexpr std::size_t kLinesAfter = 3;  // exclusive end: the line and two after it
constexpr std::size_t kLastOutputLines = 10;

// The rest of a UTF-16LE text after its byte order mark; broken surrogates become U+FFFD.
std::string utf16le_to_utf8(std::string_view bytes) {
  std::string out;
  auto unit = [&](std::size_t i) {
    return static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                 (static_cast<unsigned char>(bytes[i + 1]) << 8));
  };
  std::size_t i = 0;
  while (i + 1 < bytes.size()) {
    const char16_t u = unit(i);
    i += 2;
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 1 < bytes.size()) {
        const char16_t low = unit(i);
        if (low >= 0xDC00 && low <= 0xDFFF) {
          i += 2;
          // Joins the two halves: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
          base::append_utf8(out, 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (low - 0xDC00));
          continue;
        }
      }
      // Only the high surrogate is used up; the unit after it is decoded by itself in the next
      // round.
      base::append_utf8(out, base::kReplacementChar);
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      base::append_utf8(out, base::kReplacementChar);
    } else {
      base::append_utf8(out, u);
    }
  }
  if (i < bytes.size()) base::append_utf8(out, base::kReplacementChar);
  return out;
}

// The lines are views into `text`, which must outlive them. A final newline adds no empty line,
// and a carriage return stays on its line until the callers trim it.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// The longest prefix of at most kMaxLineBytes that ends on a character boundary.
std::string cut_line(std::string_view line) {
  if (line.size() <= kMaxLineBytes) return std::string(line);
  // line[cut] is in range because the line is longer than the limit. The loop steps back over
  // continuation bytes: a three-byte character at bytes 239 to 241 moves the cut from 240 to 239
  // and is dropped whole.
  std::size_t cut = kMaxLineBytes;
  while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
  return std::string(line.substr(0, cut)) + "…";
}

std::string hint_for(int code) {
  switch (code) {
    case 1603:
      return "MySQL installer failed with error 1603 (\"Fatal error during installation\"). Common causes: (a) the "
             "Microsoft Visual C++ 2019 x64 Redistributable is not installed (grab it from "
             "https://aka.ms/vs/17/release/vc_redist.x64.exe and re-run); (b) a previous MySQL install left leftovers "
             "in the registry / Program Files — uninstall MySQL from Windows \"Apps & features\" and delete "
             "C:\\Program Files\\MySQL; (c) msiexec isn't running elevated even though we thought it was.";
    case 1618:
      return "Another MSI install is already running on this machine. Wait for it to finish (or reboot) and retry.";
    case 1619:
      return "msiexec could not open the downloaded MSI. Re-run \"Install Manually\" to fetch a fresh copy to your "
             "Downloads folder and run it by hand.";
    case 1625:
    case 1638:
      return "Windows policy blocks this MSI, or a conflicting version is already installed. Uninstall the existing "
             "MySQL and retry.";
    default:
      return fmt::format("MySQL installer exited with code {}. Fix: use the Setup screen's \"Install Manually\" button "
                         "to save the MSI to your Downloads folder, then run it by hand — the interactive installer "
                         "will show the real error dialog.",
                         code);
  }
}

}  // namespace

std::string relevant_msi_log_lines(std::string_view log_bytes) {
  std::string text;
  // The byte order mark is what selects UTF-16LE, and it is removed before decoding. Bytes that
  // are neither this nor valid UTF-8 give an empty excerpt, and msi_failure_text then leaves the
  // log section out.
  if (log_bytes.find('\0') != std::string_view::npos && log_bytes.starts_with("\xFF\xFE")) {
    text = utf16le_to_utf8(log_bytes.substr(2));
  } else if (base::is_valid_utf8(log_bytes)) {
    text = std::string(log_bytes);
  } else {
    return {};
  }
  const auto lines = split_lines(text);
  // Windows Installer writes "Return value 3" for an action that failed. The first one is taken,
  // since enclosing actions report the same failure again further down.
  const auto hit = std::find_if(lines.begin(), lines.end(),
                                [](std::string_view l) { return l.find("Return value 3") != std::string_view::npos; });
  if (hit == lines.end()) return {};
  const std::size_t i = static_cast<std::size_t>(hit - lines.begin());
  const std::size_t from = i >= kLinesBefore ? i - kLinesBefore : 0;
  const std::size_t to = std::min(i + kLinesAfter, lines.size());
  std::string out;
  for (std::size_t k = from; k < to; ++k) {
    const std::string_view line = base::trim(lines[k]);
    if (line.empty()) continue;
    out += cut_line(line) + "\n";
  }
  return out;
}

std::string msi_failure_text(int exit_code, const std::filesystem::path& log_path, std::string_view log_bytes) {
  std::string text = fmt::format(
      "{}\n\nAs a workaround, click \"Install Manually\" on the Setup screen — it downloads the MSI to your Downloads "
      "folder so you can run the interactive installer yourself.\n\nFull msiexec log: {}",
      hint_for(exit_code), log_path.string());
  const std::string lines = relevant_msi_log_lines(log_bytes);
  if (!lines.empty()) text += "\n\nRelevant log lines:\n" + lines;
  return text;
}

std::string installer_failure_text(std::string_view program, int exit_code, std::string_view output) {
  const std::string text = base::to_valid_utf8(output);
  auto lines = split_lines(text);
  std::vector<std::string_view> kept;
  for (auto l : lines) {
    l = base::trim(l);
    if (!l.empty()) kept.push_back(l);
  }
  // Blank lines are already gone, so they do not use up the quota: of 12 kept lines the first 2
  // are erased. The size test also keeps end() - 10 inside the vector.
  if (kept.size() > kLastOutputLines) kept.erase(kept.begin(), kept.end() - kLastOutputLines);
  std::string last;
  for (auto l : kept) {
    if (!last.empty()) last += "\n";
    last += l;
  }
  return fmt::format("{} exited with code {}: {}", program, exit_code, last);
}

}  // namespace zentrix::installer
