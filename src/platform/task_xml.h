#pragma once

// The task definitions of the boot task and the GUI's logon task in the scheduler's XML
// form (UTF-16 little-endian with a byte-order mark), and the texts around Microsoft
// Defender: the exclusion script, what its output means, and a quarantine notice. This
// platform registers neither (it has a service manager and XDG autostart instead), but
// the texts stay one tested definition for the platform that does.

#include <optional>
#include <string>
#include <string_view>

namespace zentrix::platform {

// "&" first, then "<", ">" and the double quote; the apostrophe stays.
[[nodiscard]] std::string xml_escape(std::string_view text);
[[nodiscard]] std::string boot_task_xml(std::string_view exe_path);
[[nodiscard]] std::string gui_task_xml(std::string_view exe_path);
// Byte-order mark FF FE, then the text as UTF-16 little-endian.
[[nodiscard]] std::string utf16le_with_bom(std::string_view utf8);

enum class DefenderKind { Registered, NotActive, Warning };
struct DefenderOutcome {
  DefenderKind kind = DefenderKind::NotActive;
  std::string warning;  // for Warning
  friend bool operator==(const DefenderOutcome&, const DefenderOutcome&) = default;
};
[[nodiscard]] std::string defender_message(const DefenderOutcome& outcome);

[[nodiscard]] std::string defender_exclusion_script(std::string_view exe_path, std::string_view folder);
[[nodiscard]] DefenderOutcome defender_outcome_from_output(std::string_view output, std::string_view exe_path);
[[nodiscard]] std::string defender_quarantine_script();
[[nodiscard]] std::optional<std::string> quarantine_notice_from_output(std::string_view output);

// This platform has no Defender: nothing to exclude, nothing quarantined.
[[nodiscard]] DefenderOutcome register_defender_exclusions();
[[nodiscard]] std::optional<std::string> check_defender_quarantine();

}  // namespace zentrix::platform
