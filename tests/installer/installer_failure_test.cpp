/*
 * Checks the texts built when an installer fails: which lines of an msiexec log are kept, how they
 * are placed in a message, and how the tail of another program's output is shown. The excerpt from
 * relevant_msi_log_lines has the form msi_failure_text takes as its third argument, but the two
 * are tested apart, with small generated logs.
 */
#include <gtest/gtest.h>

#include <string>

#include "installer/installer_failure.h"

namespace zentrix::installer {
namespace {

// Starts with the little-endian byte order mark, then writes the low byte of each unit first:
// U+00E9 becomes E9 00.
std::string utf16le(const std::u16string& text) {
  std::string out = "\xFF\xFE";
  for (char16_t c : text) {
    out += static_cast<char>(c & 0xFF);
    out += static_cast<char>(c >> 8);
  }
  return out;
}

std::string numbered_lines(int from, int to) {
  std::string out;
  for (int i = from; i <= to; ++i) out += "line " + std::to_string(i) + "\n";
  return out;
}

// Blank lines use up places in the window before they are dropped. The fifteen lines before the
// failure are 7 to 20 plus the blank one; the two after it are "after 1" and an empty line, so
// "after 2" is left out. The later failure opens no second window.
TEST(MsiLog, KeepsFifteenLinesBeforeTheFirstFailureAndTwoAfter) {
  const std::string log = numbered_lines(1, 20) + "   \nAction ended: Return value 3.\r\nafter 1\n\nafter 2\nafter 3\n" +
                          "again: Return value 3\n";
  // The blank lines in the window are dropped, the others trimmed (the CR too).
  std::string expected = numbered_lines(7, 20) + "Action ended: Return value 3.\nafter 1\n";
  EXPECT_EQ(relevant_msi_log_lines(log), expected);
}

TEST(MsiLog, ReadsUtf16WithItsMarkAndRefusesBrokenUtf8) {
  const std::string log = utf16le(u"Install start\r\nCustomAction failed \u00e9\r\nReturn value 3\r\nend\r\n");
  EXPECT_EQ(relevant_msi_log_lines(log), "Install start\nCustomAction failed \u00e9\nReturn value 3\nend\n");
  // C3 without its continuation byte empties the whole result, although the line before it
  // matches.
  EXPECT_EQ(relevant_msi_log_lines("Return value 3\n\xC3("), "");
  EXPECT_EQ(relevant_msi_log_lines("no failure here\n"), "");
  EXPECT_EQ(relevant_msi_log_lines(""), "");
}

TEST(MsiLog, CutsALongLineBeforeTheCharacterThatCrossesByte240) {
  // 239 ASCII bytes, then a two-byte character over bytes 239 and 240.
  const std::string line = std::string(239, 'a') + "\u00e9" + std::string(59, 'b') + " Return value 3";
  // The two-byte character would end past byte 240, so the cut falls back to 239. "Return value 3"
  // lies in the part cut off, so lines must be matched before they are shortened.
  const std::string kept = relevant_msi_log_lines(line + "\n");
  EXPECT_EQ(kept, std::string(239, 'a') + "…\n");
}

TEST(MsiLog, FailureTextCarriesTheHintTheLogPathAndTheLines) {
  const std::string text = msi_failure_text(1618, "/tmp/x.log", "a\nReturn value 3\n");
  EXPECT_EQ(text,
            "Another MSI install is already running on this machine. Wait for it to finish (or reboot) and retry."
            "\n\nAs a workaround, click \"Install Manually\" on the Setup screen — it downloads the MSI to your "
            "Downloads folder so you can run the interactive installer yourself.\n\nFull msiexec log: /tmp/x.log"
            "\n\nRelevant log lines:\na\nReturn value 3\n");
  EXPECT_TRUE(msi_failure_text(1603, "l", "").starts_with("MySQL installer failed with error 1603"));
  EXPECT_TRUE(msi_failure_text(1625, "l", "").starts_with("Windows policy blocks this MSI"));
  EXPECT_TRUE(msi_failure_text(42, "l", "").starts_with("MySQL installer exited with code 42. Fix:"));
  // With no excerpt the section of log lines is left out and the log path ends the text.
  EXPECT_TRUE(msi_failure_text(42, "l", "").ends_with("Full msiexec log: l"));
}

TEST(InstallerFailure, NamesTheProgramTheCodeAndItsLastLines) {
  // Of twelve numbered lines the last ten remain, 3 to 12; the blank lines around them do not
  // count and no newline is left at the end.
  EXPECT_EQ(installer_failure_text("dpkg", 1, "\n" + numbered_lines(1, 12) + "  \n"),
            "dpkg exited with code 1: line 3\nline 4\nline 5\nline 6\nline 7\nline 8\nline 9\nline 10\nline 11\nline 12");
  EXPECT_EQ(installer_failure_text("dpkg", 2, ""), "dpkg exited with code 2: ");
}

}  // namespace
}  // namespace zentrix::installer
