// A .env file as the compose tool reads it: each row is a file and what the tool gives its
// services from it (the rules of the tool's documented .env syntax).

#include "config/dotenv.h"

#include <gtest/gtest.h>

#include "config/env_text.h"

namespace zentrix::config {
namespace {

struct Row {
  const char* what;
  std::string text;
  EnvValues values;
  std::vector<std::string> left_out = {};
  std::optional<std::string> problem = std::nullopt;
};

TEST(DotEnv, ReadsWhatTheComposeToolReads) {
  // This process's environment, which the tool looks in before the file.
  const EnvValues outside = {{"SHELL_ONLY", "from-shell"}, {"PW_BASE", "Shell"}};
  const Row rows[] = {
      {"inline comment after a space", "DB_PASSWORD=Db-pass-73 # rotated in March\n", {{"DB_PASSWORD", "Db-pass-73"}}},
      {"single quotes", "DB_PASSWORD='Sq-pass-73'\n", {{"DB_PASSWORD", "Sq-pass-73"}}},
      {"double quotes", "DB_PASSWORD=\"Dq-pass-73\"\n", {{"DB_PASSWORD", "Dq-pass-73"}}},
      {"a placeholder of an earlier line", "BASE=Nb\nDB_PASSWORD=${BASE}-pass-73\n",
       {{"BASE", "Nb"}, {"DB_PASSWORD", "Nb-pass-73"}}},
      {"the environment before the file", "PW_BASE=Nb\nDB_PASSWORD=$PW_BASE-pass\n",
       {{"PW_BASE", "Nb"}, {"DB_PASSWORD", "Shell-pass"}}},
      {"export", "export DB_PASSWORD=Ex-pass-73\n", {{"DB_PASSWORD", "Ex-pass-73"}}},
      {"export with a tab, indented", "  export\tA=1\n", {{"A", "1"}}},
      {"a name beginning with export", "exported=1\n", {{"exported", "1"}}},
      {"# without a space before it", "VAR=VAL# not a comment\n", {{"VAR", "VAL# not a comment"}}},
      {"# after a tab", "VAR=VAL\t# kept\n", {{"VAR", "VAL\t# kept"}}},
      {"# inside double quotes", "VAR=\"VAL # not a comment\"\n", {{"VAR", "VAL # not a comment"}}},
      {"comment after the closing quote", "VAR=\"VAL\" # comment\nB='x'#c\n", {{"VAR", "VAL"}, {"B", "x"}}},
      {"single quotes are literal", "VAR='$OTHER'\nW='${OTHER}'\n", {{"VAR", "$OTHER"}, {"W", "${OTHER}"}}},
      {"escaped single quote", "VAR='Let\\'s go!'\n", {{"VAR", "Let's go!"}}},
      {"escaped double quotes", "VAR=\"{\\\"hello\\\": \\\"json\\\"}\"\n", {{"VAR", "{\"hello\": \"json\"}"}}},
      {"escapes in double quotes", "VAR=\"some\\tvalue\\n\\\\end\\q\"\n", {{"VAR", "some\tvalue\n\\end\\q"}}},
      {"no escapes in single quotes", "VAR='some\\tvalue\\\\'\n", {{"VAR", "some\\tvalue\\\\"}}},
      {"no escapes unquoted", "VAR=some\\tvalue\n", {{"VAR", "some\\tvalue"}}},
      {"octal escape", "VAR=\"\\0101\\0789\"\n", {{"VAR", "A\\0789"}}},
      {"dollar escaped or doubled", "VAR=\"\\$HOME\"\nW=$$HOME\nX=\"$$\"\n", {{"VAR", "$HOME"}, {"W", "$HOME"}, {"X", "$"}}},
      {"quoted value over lines", "VAR='SOME\nVALUE'\nNEXT=1\n", {{"VAR", "SOME\nVALUE"}, {"NEXT", "1"}}},
      {"placeholder in double quotes", "A=x\nB=\"${A:-d} ${UNSET_HERE:-dflt}\"\n", {{"A", "x"}, {"B", "x dflt"}}},
      {"blanks around the equals sign", "A = spaced  \n", {{"A", "spaced"}}},
      {"blanks inside an unquoted value", "A=two words\n", {{"A", "two words"}}},
      {"YAML form", "A: b\n", {{"A", "b"}}},
      {"empty values", "A=\nB=''\nC=\"\"\n", {{"A", ""}, {"B", ""}, {"C", ""}}},
      {"a later line wins", "A=1\nA=2\n", {{"A", "2"}}},
      {"another statement after a closing quote", "A='x' B=y\n", {{"A", "x"}, {"B", "y"}}},
      {"CRLF line ends", "A=b\r\nB='c'\r\n", {{"A", "b"}, {"B", "c"}}},
      {"byte order mark", "\xEF\xBB\xBF" "A=1\n", {{"A", "1"}}},
      {"comments and blank lines", "# A=1\n\n   # B=2\nC=3", {{"C", "3"}}},
      {"dots and dashes in names", "spring.datasource.password=p\nmy-var=v\n",
       {{"spring.datasource.password", "p"}, {"my-var", "v"}}},
      {"a name alone takes the environment", "SHELL_ONLY\nNOT_SET_ANYWHERE\n", {{"SHELL_ONLY", "from-shell"}}},
      // The tool puts an empty text for a variable that is not set; this reader does not
      // guess: the name is left out, and so is every value that depends on it.
      {"a variable that is not set", "A=${NOT_SET_ANYWHERE}-x\nB=${A}\nC=${A:-d}\nD=ok\n", {{"D", "ok"}},
       {"A", "B", "C"}},
      {"a later line of a left-out name", "A=$NOT_SET_ANYWHERE\nA=fixed\n", {{"A", "fixed"}}},
      {"a lone dollar", "A=cost $\n", {}, {"A"}},
      {"an unparsable placeholder", "A=${B\n", {}, {"A"}},
      // The tool refuses these files as a whole: nothing of them is taken.
      {"unterminated quote", "OK=1\nA=\"open\nB=2\n", {}, {}, "line 2: unterminated quoted value"},
      {"blank in a name", "OK=1\nA B=1\n", {}, {}, "line 2: a variable's name holds a blank"},
      {"odd character in a name", "A$=1\n", {}, {}, "line 1: a variable's name holds '$'"},
      {"no name", "=x\n", {}, {}, "line 1: a value without a name"},
  };
  for (const auto& row : rows) {
    const auto env = read_dotenv(row.text, outside);
    EXPECT_EQ(env.values, row.values) << row.what;
    EXPECT_EQ(env.left_out, row.left_out) << row.what;
    EXPECT_EQ(env.problem, row.problem) << row.what;
  }
}

// The names a file sets, statement by statement, are what the rule on loader and JVM
// variables looks at: one hidden after a closing quote or inside a quoted value's lines
// is found on the line it starts on.
TEST(DotEnv, EveryStatementsNameIsCheckedByTheEnvFileRule) {
  const auto names = read_dotenv("A='x' LD_PRELOAD=/tmp/e.so\nB=\"1\n2\" JAVA_TOOL_OPTIONS=-x\n", {}).names;
  EXPECT_EQ(names, (std::vector<std::pair<std::size_t, std::string>>{
                       {1, "A"}, {1, "LD_PRELOAD"}, {2, "B"}, {3, "JAVA_TOOL_OPTIONS"}}));
  EXPECT_EQ(env_text_problem("A='x' LD_PRELOAD=/tmp/e.so\n"),
            "line 1: LD_PRELOAD changes what the JVM or the dynamic loader runs; it is not taken in an env file");
  EXPECT_EQ(env_text_problem("B=\"1\n2\" JAVA_TOOL_OPTIONS=-x\n"),
            "line 2: JAVA_TOOL_OPTIONS changes what the JVM or the dynamic loader runs; it is not taken in an env file");
  EXPECT_EQ(env_text_problem("A='x' B=y\n"), std::nullopt);
}

// What this program writes into an env file reads back as written, by the compose tool's
// reader and by this program's own (services' env files); a "$" is no placeholder.
TEST(DotEnv, ValuesThisProgramWritesReadBackTheSame) {
  for (const std::string value : {"plain", "pa$s", "$$", "${X}", "a b ", " lead", "x#y", "a #b", "a\\b", "'q", "it's #",
                                  "\"dq", ""}) {
    const std::string text = env_value_text(value);
    const auto read = read_dotenv("K=" + text + "\n", {});
    EXPECT_EQ(read.values, (EnvValues{{"K", value}})) << text;
    EXPECT_EQ(env_value_from_text(text), value) << text;
  }
}

// Placeholders nested in defaults resolve to a depth no file needs; a file nested deeper
// (200,000 levels here) is left out, never read into a stack overflow or for hours.
TEST(DotEnv, DeeplyNestedDefaultsAreLeftOut) {
  const auto nested = [](int depth) {
    std::string v;
    for (int i = 0; i < depth; ++i) v += "${A:-";
    v += "x";
    for (int i = 0; i < depth; ++i) v += "}";
    return v;
  };
  EXPECT_EQ(read_dotenv("B=" + nested(16) + "\n", {}).values, (EnvValues{{"B", "x"}}));
  const auto deep = read_dotenv("B=" + nested(200000) + "\nC=" + nested(17) + "\n", {});
  EXPECT_TRUE(deep.values.empty());
  EXPECT_EQ(deep.left_out, (std::vector<std::string>{"B", "C"}));
}

}  // namespace
}  // namespace zentrix::config
