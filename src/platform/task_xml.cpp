#include "platform/task_xml.h"

#include <fmt/format.h>

#include "base/text.h"
#include "base/utf8.h"

namespace zentrix::platform {

namespace {

std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t at = 0;
  for (auto hit = text.find(from); hit != std::string_view::npos; hit = text.find(from, at)) {
    out.append(text.substr(at, hit - at)).append(to);
    at = hit + from.size();
  }
  return out.append(text.substr(at));
}

constexpr std::string_view kBootTaskTemplate = R"(<?xml version="1.0" encoding="UTF-16"?>
<Task version="1.2" xmlns="http://schemas.microsoft.com/windows/2004/02/mit/task">
  <RegistrationInfo>
    <Description>Zelv Zentrix background daemon (heartbeat, commands, backups).</Description>
  </RegistrationInfo>
  <Triggers>
    <BootTrigger><Enabled>true</Enabled></BootTrigger>
  </Triggers>
  <Principals>
    <Principal id="Author">
      <UserId>S-1-5-18</UserId>
      <RunLevel>HighestAvailable</RunLevel>
    </Principal>
  </Principals>
  <Settings>
    <MultipleInstancesPolicy>IgnoreNew</MultipleInstancesPolicy>
    <DisallowStartIfOnBatteries>false</DisallowStartIfOnBatteries>
    <StopIfGoingOnBatteries>false</StopIfGoingOnBatteries>
    <AllowHardTerminate>true</AllowHardTerminate>
    <StartWhenAvailable>true</StartWhenAvailable>
    <RunOnlyIfNetworkAvailable>false</RunOnlyIfNetworkAvailable>
    <IdleSettings>
      <StopOnIdleEnd>false</StopOnIdleEnd>
      <RestartOnIdle>false</RestartOnIdle>
    </IdleSettings>
    <AllowStartOnDemand>true</AllowStartOnDemand>
    <Enabled>true</Enabled>
    <Hidden>false</Hidden>
    <RunOnlyIfIdle>false</RunOnlyIfIdle>
    <RestartOnFailure>
      <Interval>PT1M</Interval>
      <Count>999</Count>
    </RestartOnFailure>
    <ExecutionTimeLimit>PT0S</ExecutionTimeLimit>
    <Priority>7</Priority>
  </Settings>
  <Actions Context="Author">
    <Exec>
      <Command>@COMMAND@</Command>
      <Arguments>daemon</Arguments>
    </Exec>
  </Actions>
</Task>
)";

constexpr std::string_view kGuiTaskTemplate = R"(<?xml version="1.0" encoding="UTF-16"?>
<Task version="1.2" xmlns="http://schemas.microsoft.com/windows/2004/02/mit/task">
  <RegistrationInfo>
    <Description>Zelv Zentrix tray/GUI — starts minimized at logon (delayed so the notification area is ready).</Description>
  </RegistrationInfo>
  <Triggers>
    <LogonTrigger><Enabled>true</Enabled><Delay>PT30S</Delay></LogonTrigger>
  </Triggers>
  <Principals>
    <Principal id="Author">
      <GroupId>S-1-5-4</GroupId>
      <RunLevel>LeastPrivilege</RunLevel>
    </Principal>
  </Principals>
  <Settings>
    <MultipleInstancesPolicy>IgnoreNew</MultipleInstancesPolicy>
    <DisallowStartIfOnBatteries>false</DisallowStartIfOnBatteries>
    <StopIfGoingOnBatteries>false</StopIfGoingOnBatteries>
    <StartWhenAvailable>true</StartWhenAvailable>
    <ExecutionTimeLimit>PT0S</ExecutionTimeLimit>
    <Enabled>true</Enabled>
  </Settings>
  <Actions Context="Author">
    <Exec>
      <Command>@COMMAND@</Command>
      <Arguments>--minimized</Arguments>
    </Exec>
  </Actions>
</Task>
)";

std::string fill_command(std::string_view templ, std::string_view exe_path) {
  std::string text(templ);
  const auto at = text.find("@COMMAND@");
  text.replace(at, 9, xml_escape(exe_path));
  return text;
}

std::string quote_powershell(std::string_view text) { return replace_all(text, "'", "''"); }

constexpr std::string_view kHandAdvice =
    "Add them by hand: Windows Security > Virus & threat protection > Manage settings > Exclusions > Add or remove "
    "exclusions.";

}  // namespace

std::string xml_escape(std::string_view text) {
  std::string out = replace_all(text, "&", "&amp;");
  out = replace_all(out, "<", "&lt;");
  out = replace_all(out, ">", "&gt;");
  return replace_all(out, "\"", "&quot;");
}

std::string boot_task_xml(std::string_view exe_path) { return fill_command(kBootTaskTemplate, exe_path); }
std::string gui_task_xml(std::string_view exe_path) { return fill_command(kGuiTaskTemplate, exe_path); }

std::string utf16le_with_bom(std::string_view utf8) {
  std::string out("\xFF\xFE", 2);
  auto unit = [&](char16_t u) {
    out += static_cast<char>(u & 0xFF);
    out += static_cast<char>(u >> 8);
  };
  std::size_t pos = 0;
  while (pos < utf8.size()) {
    const char32_t c = base::next_code_point(utf8, pos);
    if (c >= 0x10000) {
      unit(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
      unit(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
    } else {
      unit(static_cast<char16_t>(c));
    }
  }
  return out;
}

std::string defender_message(const DefenderOutcome& outcome) {
  switch (outcome.kind) {
    case DefenderKind::Registered:
      return "Defender exclusions registered for zelv-zentrix.";
    case DefenderKind::NotActive:
      return "Microsoft Defender not active — no exclusions needed.";
    case DefenderKind::Warning:
      break;
  }
  return "WARNING: " + outcome.warning;
}

std::string defender_exclusion_script(std::string_view exe_path, std::string_view folder) {
  std::string s;
  auto line = [&](std::string_view l) {
    s += l;
    s += '\n';
  };
  line("$ErrorActionPreference = 'SilentlyContinue'");
  line(fmt::format("$exe = '{}'", quote_powershell(exe_path)));
  line(fmt::format("$dir = '{}'", quote_powershell(folder)));
  line("if (-not (Get-Command Get-MpComputerStatus -ErrorAction SilentlyContinue)) {");
  line("    Write-Output 'DEFENDER=ABSENT'");
  line("    exit");
  line("}");
  line("$status = Get-MpComputerStatus");
  line("if ($null -eq $status) { Write-Output 'DEFENDER=ABSENT'; exit }");
  line("if (-not $status.AntivirusEnabled) { Write-Output 'DEFENDER=DISABLED'; exit }");
  line("Write-Output \"TAMPER=$($status.IsTamperProtected)\"");
  line("");
  line("try { Add-MpPreference -ExclusionProcess $exe -ErrorAction Stop } catch { }");
  line("try { Add-MpPreference -ExclusionPath    $dir -ErrorAction Stop } catch { }");
  line("");
  line("$pref = Get-MpPreference");
  line("if ($null -eq $pref) { Write-Output 'READBACK=DENIED'; exit }");
  line("$procList = @($pref.ExclusionProcess)");
  line("$pathList = @($pref.ExclusionPath)");
  line("if (($procList -join ' ') -like '*Must be an administrator*') { Write-Output 'READBACK=DENIED'; exit }");
  line("if ($procList -contains $exe) { Write-Output 'PROC=OK' } else { Write-Output 'PROC=FAIL' }");
  line("if ($pathList -contains $dir) { Write-Output 'PATH=OK' } else { Write-Output 'PATH=FAIL' }");
  return s;
}

DefenderOutcome defender_outcome_from_output(std::string_view out, std::string_view exe_path) {
  auto has = [&](std::string_view marker) { return out.find(marker) != std::string_view::npos; };
  if (has("DEFENDER=ABSENT") || has("DEFENDER=DISABLED")) return {DefenderKind::NotActive, {}};
  if (has("READBACK=DENIED")) {
    return {DefenderKind::Warning,
            "Could not read Defender exclusions — zelv-zentrix must be installed from an elevated prompt. Without a "
            "process exclusion Defender may quarantine zelv-zentrix.exe as Behavior:Win32/Persistence.A!ml."};
  }
  const bool proc = has("PROC=OK");
  const bool path = has("PATH=OK");
  if (proc && path) return {DefenderKind::Registered, {}};
  const std::string_view missing = !proc && !path ? "process and folder exclusions"
                                   : path         ? "the process exclusion"
                                                  : "the folder exclusion";
  const std::string advice =
      has("TAMPER=True")
          ? fmt::format("Tamper Protection is ON, which refuses exclusion changes from the command line. {}", kHandAdvice)
          : std::string(kHandAdvice);
  return {DefenderKind::Warning,
          fmt::format("Defender did not accept {} for {}. {} Until then Defender may quarantine zelv-zentrix.exe and its "
                      "boot task, which silently stops the daemon.",
                      missing, exe_path, advice)};
}

std::string defender_quarantine_script() {
  return "$ErrorActionPreference='SilentlyContinue'\n"
         "Get-MpThreatDetection |\n"
         "  Where-Object { ($_.Resources -join ';') -like '*zelv-zentrix*' -or ($_.Resources -join ';') -like "
         "'*ZelvZentrix*' -or ($_.Resources -join ';') -like '*zelv-vx*' } |\n"
         "  Sort-Object InitialDetectionTime -Descending |\n"
         "  Select-Object -First 1 |\n"
         "  ForEach-Object { Write-Output \"DETECTED=$($_.InitialDetectionTime)|$($_.ThreatID)\" }";
}

std::optional<std::string> quarantine_notice_from_output(std::string_view output) {
  while (!output.empty()) {
    const auto nl = output.find('\n');
    std::string_view line = output.substr(0, nl);
    output = nl == std::string_view::npos ? std::string_view() : output.substr(nl + 1);
    if (!line.starts_with("DETECTED=")) continue;
    const std::string_view rest = base::trim(line.substr(9));
    const auto bar = rest.find('|');
    const std::string_view time = rest.substr(0, bar);
    const std::string_view id = bar == std::string_view::npos ? std::string_view() : rest.substr(bar + 1);
    return fmt::format(
        "Microsoft Defender quarantined zelv-zentrix at {} (threat id {}). This removes zelv-zentrix.exe, its shortcuts "
        "and the ZelvZentrix boot task, which stops the daemon without any error in the app's own logs. Restore the "
        "binary and register a Defender process exclusion for it.",
        time, id);
  }
  return std::nullopt;
}

DefenderOutcome register_defender_exclusions() { return {DefenderKind::NotActive, {}}; }
std::optional<std::string> check_defender_quarantine() { return std::nullopt; }

}  // namespace zentrix::platform
