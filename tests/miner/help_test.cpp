// The --help of every program: folded within 80 columns, the synopsis first on
// standard output, the pointer to the manual last, and the platform's own
// words (the Windows text is built here too, from the same builder).
#include "miner/cli.h"
#include "miner/help_text.h"
#include "tests/support/process.h"
#include "tools/velquor-wallet/wallet_help.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

// Tests the help at three levels: the folding and layout primitives on small literal inputs, the
// miner and wallet texts built in-process for both platforms, and four real executables run with
// each help flag. The in-process texts and the programs' captured output go through the same width
// check, which splits them into lines first. Splitting drops the line feeds, so a final line feed
// adds no empty last line.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Every line within the width, in columns (UTF-8 characters), with no blank
// at its end.
void expect_fits(const std::string& text, size_t width, const std::string& what) {
  for (const std::string& line : lines_of(text)) {
    size_t columns = 0;
    // UTF-8 continuation bytes have the top bits 10 and are not counted, so "ä" (two bytes) adds
    // one column.
    for (const char c : line) columns += (static_cast<unsigned char>(c) & 0xc0) != 0x80;
    EXPECT_LE(columns, width) << what << ": " << line;
    // The empty test comes first because back() on an empty string is undefined.
    EXPECT_TRUE(line.empty() || line.back() != ' ') << what << " ends in a blank: '" << line << "'";
  }
}

TEST(FoldWords, BreaksAtBlanksCutsOnlyWhatCannotFitAndKeepsLineFeeds) {
  struct Case {
    std::string text;
    size_t width;
    // The prefixes count towards the width: "- one two" fills exactly 9 columns, so "three" starts
    // the next line behind rest.
    std::string first, rest, want;
  };
  // A run of blanks survives inside a line but vanishes at a break, as "aa  bb" shows at 80 and at
  // 4. With a two-blank prefix and width 6, a cut word gets 4 columns per line. Empty lines take
  // no prefix, since that would leave blanks at their end.
  const std::vector<Case> cases = {
      {"aa bb cc", 5, "", "", "aa bb\ncc\n"},
      {"aa bb cc", 8, "", "", "aa bb cc\n"},
      {"aa  bb", 80, "", "", "aa  bb\n"},
      {"aa  bb", 4, "", "", "aa\nbb\n"},
      {"one two three", 9, "- ", "  ", "- one two\n  three\n"},
      // A word wider than the line is cut, the rest continues below.
      {"abcdefghij", 4, "", "", "abcd\nefgh\nij\n"},
      {"x abcdefghij", 6, "", "  ", "x\n  abcd\n  efgh\n  ij\n"},
      // A line feed in the text ends a line; an empty line stays empty.
      {"aa\n\nbb", 80, "", "  ", "aa\n\n  bb\n"},
      // Columns are characters, not bytes.
      {"ääää ää", 7, "", "", "ääää ää\n"},
      {"", 80, "  ", "  ", "\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fold_words(c.text, c.width, c.first, c.rest), c.want) << "'" << c.text << "' at " << c.width;
  }
}

TEST(HelpTextLayout, RowsHangUnderTheirColumnAndAWideTermTakesALineOfItsOwn) {
  HelpText help(40);
  help.set_column(12);
  // The first line fills all 40 columns: 12 up to the description, then 28 of text.
  help.row("--short", "a description long enough to need a second line");
  // Indent and term take 22 columns, past column 12, so the description starts on the next line.
  help.row("--a-very-long-term X", "goes below");
  EXPECT_EQ(help.str(),
            "  --short   a description long enough to\n"
            "            need a second line\n"
            "  --a-very-long-term X\n"
            "            goes below\n");
  HelpText synopsis(40);
  // "[--three C]" would end at column 41, one too many. "[--three" alone would still fit, so this
  // also shows that a bracketed group is not split at its inner blank.
  synopsis.synopsis("prog", "--one A [--two B] [--three C] [--four D]");
  EXPECT_EQ(synopsis.str(),
            "usage: prog --one A [--two B]\n"
            "            [--three C] [--four D]\n");
}

TEST(MinerHelpText, FitsAndSpeaksThePlatformsWords) {
  const std::string posix = miner_help("/usr/bin/velquor-miner", HelpPlatform::Posix);
  const std::string windows = miner_help("C:\\Program Files\\Velquor\\velquor-miner.exe", HelpPlatform::Windows);
  for (const std::string* text : {&posix, &windows}) {
    expect_fits(*text, 80, "miner help");
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    EXPECT_EQ(text->rfind("usage: velquor-miner", 0), 0u) << *text;
    // These are looked for in both texts, so wording that belongs to one platform goes in the
    // separate checks below.
    for (const char* described :
         {"--wallet WALLET", "--wallet-dir DIR", "--wallet-password-env VAR", "--wallet-password-file PATH",
          "--nodes URL,URL,...", "--threads N", "--output auto|terminal|log", "--status-interval SECONDS",
          "--cpu-priority 0..5", "--cpu-affinity LIST", "--api HOST:PORT", "--api-token-env VAR",
          "--api-token-file PATH", "--version", "-h, --help", "HOME, USERPROFILE", "VELQUOR_SIMD",
          "VELQUOR_COMPILED", "Exit status:", "Keys while mining", "p, r"}) {
      EXPECT_NE(text->find(described), std::string::npos) << described << " is not described:\n" << *text;
    }
  }
  EXPECT_NE(posix.find("$HOME/.tessamar"), std::string::npos);
  EXPECT_NE(posix.find("130"), std::string::npos);
  EXPECT_NE(posix.find("143 by SIGTERM"), std::string::npos);
  // Starting at size() - 2 skips the final line feed and finds the one before the last line.
  EXPECT_EQ(posix.substr(posix.rfind('\n', posix.size() - 2) + 1), "The whole manual: man velquor-miner\n");

  EXPECT_NE(windows.find("%USERPROFILE%\\.tessamar"), std::string::npos) << windows;
  // The same 32 bits as 0xC000013A below, read as a signed number.
  EXPECT_NE(windows.find("-1073741510"), std::string::npos);
  EXPECT_NE(windows.find("0xC000013A"), std::string::npos);
  EXPECT_NE(windows.find("README-windows.txt"), std::string::npos);
  // These match as substrings, so a longer word or number containing one, such as 1300, fails too.
  // "HOME, USERPROFILE" passes because only "$HOME" is banned.
  for (const char* unix_word : {"$HOME", "SIGINT", "SIGTERM", "130", "143", "nice", "man velquor", "group or others"}) {
    EXPECT_EQ(windows.find(unix_word), std::string::npos) << unix_word << " in the Windows help:\n" << windows;
  }
}

TEST(WalletHelpText, FitsAndSpeaksThePlatformsWords) {
  const std::string posix = wallet_help(HelpPlatform::Posix);
  const std::string windows = wallet_help(HelpPlatform::Windows);
  for (const std::string* text : {&posix, &windows}) {
    expect_fits(*text, 80, "wallet help");
    EXPECT_EQ(text->rfind(wallet_usage(), 0), 0u) << *text;
  }
  EXPECT_NE(posix.find("$HOME/.tessamar"), std::string::npos);
  EXPECT_NE(posix.find("man velquor-wallet"), std::string::npos);
  EXPECT_NE(windows.find("%USERPROFILE%\\.tessamar"), std::string::npos);
  EXPECT_EQ(windows.find("$HOME"), std::string::npos);
  EXPECT_NE(windows.find("README-windows.txt"), std::string::npos);
}

// The programs themselves: `--help | less` shows the synopsis first, nothing
// goes to standard error, and no line is wider than a terminal of 80 columns.
TEST(ProgramHelp, EveryProgramsHelpFitsStartsWithItsSynopsisAndEndsAtTheManual) {
  struct Program {
    std::string path, name;
  };
  const std::vector<Program> programs = {
      {VELQUOR_MINER_EXE, "velquor-miner"},
      {VELQUOR_WALLET_EXE, "velquor-wallet"},
      {VELQUOR_BENCH_EXE, "velquor-bench"},
      {VELQUOR_TESTNODE_EXE, "velquor-testnode"},
  };
  for (const Program& p : programs) {
    for (const char* flag : {"--help", "-h"}) {
      const test_support::ProcessResult r = test_support::run_process({p.path, flag});
      EXPECT_EQ(r.exit_status, 0) << p.name << " " << flag;
      EXPECT_EQ(r.err, "") << p.name;
      // The blank after the name makes the whole name match, not just its beginning.
      EXPECT_EQ(r.out.rfind("usage: " + p.name + " ", 0), 0u) << p.name << ":\n" << r.out;
      expect_fits(r.out, 80, p.name);
      const std::vector<std::string> lines = lines_of(r.out);
      // Stops the test here, because back() on an empty vector is undefined.
      ASSERT_FALSE(lines.empty());
      EXPECT_EQ(lines.back(), "The whole manual: man " + p.name) << p.name;
    }
  }
}

}  // namespace
