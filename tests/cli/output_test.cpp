/*
 * Pins down the console output helpers: when colour is allowed, how a style wraps text, how many
 * columns a string takes, and how tables and errors are written. The table cases build on the two
 * checks before them, since borders line up only if cells are padded by columns and escape
 * sequences count for nothing. Console writes to streams the caller owns, so the tests pass string
 * streams and read back the exact text.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "cli/output.h"

namespace zentrix::cli {
namespace {

TEST(Output, ColourRule) {
  struct Case {
    bool terminal;
    std::optional<std::string> no_color, term;
    bool colour;
  };
  const Case cases[] = {
      {true, std::nullopt, "xterm", true},     {false, std::nullopt, "xterm", false},
      {true, "1", "xterm", false},             {true, "", "xterm", true},
      {true, std::nullopt, "dumb", false},     {true, std::nullopt, std::nullopt, true},
  };
  for (const auto& c : cases) EXPECT_EQ(colour_allowed(c.terminal, c.no_color, c.term), c.colour);
  EXPECT_EQ(paint("OK", green, true), "\x1b[32mOK\x1b[0m");
  EXPECT_EQ(paint("Error:", bold_red, true), "\x1b[1;31mError:\x1b[0m");
  EXPECT_EQ(paint("Tip:", dimmed, true), "\x1b[2mTip:\x1b[0m");
  EXPECT_EQ(paint("OK", green, false), "OK");
}

TEST(Output, DisplayWidthCountsColumnsNotBytes) {
  struct Case {
    const char* text;
    std::size_t width;
  };
  // "नमस्ते" is six code points, but two of them are marks that take no column, so it counts 4;
  // "病院" is two characters of two columns each.
  const Case cases[] = {
      {"abc", 3}, {"●", 1}, {"—", 1}, {"⊘ Not installed", 15}, {"病院", 4}, {"नमस्ते", 4}, {"", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(display_width(c.text), c.width) << c.text;
}

TEST(Output, TableBordersAlignmentAndWideCells) {
  Table table{{{"Name"}, {"Size", Colour::none, Align::right}, {"Mid", Colour::none, Align::centre}},
              {{{"病院"}, {"5", Colour::none, Align::right}, {"x", Colour::none, Align::centre}},
               {{"नमस्ते"}, {"1023", Colour::none, Align::right}, {"—", Colour::none, Align::centre}}}};
  EXPECT_EQ(render_table(table, false),
            "┌──────┬──────┬─────┐\n"
            "│ Name ┆ Size ┆ Mid │\n"
            "╞══════╪══════╪═════╡\n"
            "│ 病院 ┆    5 ┆  x  │\n"
            "│ नमस्ते ┆ 1023 ┆  —  │\n"
            "└──────┴──────┴─────┘\n");
  // Colour goes around the text only, so the borders stay where they are.
  Table coloured{{{"S"}}, {{{"OK", Colour::green}}}};
  // The cell is 2 columns wide although the coloured text is 11 bytes, so "S" gets one space of
  // padding.
  EXPECT_EQ(render_table(coloured, true),
            "┌────┐\n"
            "│ S  │\n"
            "╞════╡\n"
            "│ \x1b[32mOK\x1b[0m │\n"
            "└────┘\n");
}

TEST(Output, ErrorReportGoesToStandardErrorWithStatusOne) {
  std::ostringstream out, err;
  const Console c{out, err, false, true};
  // The return value can serve as the exit status of the command.
  EXPECT_EQ(c.error(AppError::not_found("web")), 1);
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(err.str(), "\x1b[1;31mError:\x1b[0m web not found\n");
}

}  // namespace
}  // namespace zentrix::cli
