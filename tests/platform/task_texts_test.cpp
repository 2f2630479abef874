#include <gtest/gtest.h>

#include "platform/task_xml.h"

namespace zentrix::platform {
namespace {

TEST(TaskXml, BootTaskIsByteExactAndEscapesInOrder) {
  const std::string xml = boot_task_xml(R"(C:\A&amp; B\<x>"it's".exe)");
  const std::string expected = R"(<?xml version="1.0" encoding="UTF-16"?>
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
      <Command>C:\A&amp;amp; B\&lt;x&gt;&quot;it's&quot;.exe</Command>
      <Arguments>daemon</Arguments>
    </Exec>
  </Actions>
</Task>
)";
  EXPECT_EQ(xml, expected);

  const std::string gui = gui_task_xml("C:\\z.exe");
  EXPECT_NE(gui.find("    <LogonTrigger><Enabled>true</Enabled><Delay>PT30S</Delay></LogonTrigger>\n"), std::string::npos);
  EXPECT_NE(gui.find("      <GroupId>S-1-5-4</GroupId>\n      <RunLevel>LeastPrivilege</RunLevel>\n"), std::string::npos);
  EXPECT_NE(gui.find("      <Command>C:\\z.exe</Command>\n      <Arguments>--minimized</Arguments>\n"), std::string::npos);

  const std::string bytes = utf16le_with_bom("<a>—\U0001F600");
  EXPECT_EQ(bytes, std::string("\xFF\xFE<\0a\0>\0\x14\x20\x3D\xD8\x00\xDE", 14));
}

TEST(Defender, MarkersDecideTheOutcome) {
  const std::string exe = R"(C:\Zelv\zelv-zentrix.exe)";
  const std::string hand = "Add them by hand: Windows Security > Virus & threat protection > Manage settings > Exclusions > "
                           "Add or remove exclusions.";
  const std::string tail = " Until then Defender may quarantine zelv-zentrix.exe and its boot task, which silently stops the daemon.";
  struct Case {
    std::string output;
    DefenderOutcome outcome;
  };
  const std::vector<Case> cases = {
      {"DEFENDER=ABSENT\n", {DefenderKind::NotActive, {}}},
      {"DEFENDER=DISABLED\nREADBACK=DENIED\n", {DefenderKind::NotActive, {}}},
      {"TAMPER=False\nPROC=OK\nPATH=OK\n", {DefenderKind::Registered, {}}},
      {"TAMPER=False\nREADBACK=DENIED\nPROC=OK\nPATH=OK",
       {DefenderKind::Warning,
        "Could not read Defender exclusions — zelv-zentrix must be installed from an elevated prompt. Without a process "
        "exclusion Defender may quarantine zelv-zentrix.exe as Behavior:Win32/Persistence.A!ml."}},
      {"TAMPER=True\nPROC=FAIL\nPATH=OK\n",
       {DefenderKind::Warning, "Defender did not accept the process exclusion for " + exe +
                                   ". Tamper Protection is ON, which refuses exclusion changes from the command line. " +
                                   hand + tail}},
      {"PROC=OK\nPATH=FAIL\n", {DefenderKind::Warning, "Defender did not accept the folder exclusion for " + exe + ". " + hand + tail}},
      {"", {DefenderKind::Warning, "Defender did not accept process and folder exclusions for " + exe + ". " + hand + tail}},
  };
  for (const auto& c : cases) EXPECT_EQ(defender_outcome_from_output(c.output, exe), c.outcome) << c.output;
  EXPECT_EQ(defender_message({DefenderKind::Warning, "x"}), "WARNING: x");
  EXPECT_EQ(defender_message(register_defender_exclusions()), "Microsoft Defender not active — no exclusions needed.");
  EXPECT_FALSE(check_defender_quarantine());

  const std::string script = defender_exclusion_script(R"(C:\It's\z.exe)", R"(C:\It's)");
  EXPECT_NE(script.find("$exe = 'C:\\It''s\\z.exe'\n$dir = 'C:\\It''s'\n"), std::string::npos);
  EXPECT_NE(script.find("Write-Output \"TAMPER=$($status.IsTamperProtected)\"\n\ntry { Add-MpPreference -ExclusionProcess"),
            std::string::npos);
  EXPECT_NE(script.find("-like '*Must be an administrator*'"), std::string::npos);
  EXPECT_TRUE(script.ends_with("else { Write-Output 'PATH=FAIL' }\n"));
}

TEST(Defender, QuarantineNotice) {
  const auto notice = [](const std::string& time, const std::string& id) {
    return "Microsoft Defender quarantined zelv-zentrix at " + time + " (threat id " + id +
           "). This removes zelv-zentrix.exe, its shortcuts and the ZelvZentrix boot task, which stops the daemon without "
           "any error in the app's own logs. Restore the binary and register a Defender process exclusion for it.";
  };
  EXPECT_EQ(quarantine_notice_from_output("noise\nDETECTED= 3/1/2026 10:00:00 AM|2147735503 \r\n"),
            notice("3/1/2026 10:00:00 AM", "2147735503"));
  EXPECT_EQ(quarantine_notice_from_output("DETECTED=yesterday"), notice("yesterday", ""));
  EXPECT_FALSE(quarantine_notice_from_output("nothing here\n DETECTED=x|1"));
  EXPECT_FALSE(quarantine_notice_from_output(""));
  EXPECT_FALSE(defender_quarantine_script().ends_with("\n"));
}

}  // namespace
}  // namespace zentrix::platform
