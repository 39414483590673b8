#include "miner/cli.h"
#include "wallet/wallet_directory.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace {

// Puts a program name in front, as main would receive it, and counts it in argc. argv only points
// into args, so args must stay alive and unchanged during the call.
ParsedCommandLine parse(std::vector<std::string> args, int default_threads = 6) {
  std::vector<const char*> argv = {"velquor-miner"};
  for (const std::string& a : args) argv.push_back(a.c_str());
  return parse_command_line(static_cast<int>(argv.size()), argv.data(), default_threads);
}

TEST(ParseCommandLine, OutcomesAndValues) {
  struct Case {
    std::vector<std::string> args;
    ParseOutcome outcome;
    std::string argument;  // for unknown arguments and bad thread counts
    std::string wallet = "";
  } cases[] = {
      {{}, ParseOutcome::proceed, "", ""},
      {{"--wallet", "w"}, ParseOutcome::proceed, "", "w"},
      {{"--wallet"}, ParseOutcome::missing_value, ""},
      {{"--wallet", "w", "--nodes"}, ParseOutcome::missing_value, ""},
      {{"-h"}, ParseOutcome::help, ""},
      {{"--help"}, ParseOutcome::help, ""},
      {{"--wallet", "w", "-h", "--bogus"}, ParseOutcome::help, ""},
      {{"--wallet", "w", "--threads", "4", "--help", "--threads"}, ParseOutcome::help, ""},
      // A value is whatever follows its option, dashes and emptiness included.
      {{"--wallet", "--help"}, ParseOutcome::proceed, "", "--help"},
      {{"--wallet", "-h"}, ParseOutcome::proceed, "", "-h"},
      {{"--wallet", ""}, ParseOutcome::proceed, "", ""},
      {{"--wallet", "a", "--wallet", "b"}, ParseOutcome::proceed, "", "b"},
      // Whole-string, case-sensitive option names; no joined or short forms.
      {{"--wallet=w"}, ParseOutcome::unknown_argument, "--wallet=w"},
      {{"-w", "w"}, ParseOutcome::unknown_argument, "-w"},
      {{"--WALLET", "w"}, ParseOutcome::unknown_argument, "--WALLET"},
      {{"--wall", "w"}, ParseOutcome::unknown_argument, "--wall"},
      {{"-H"}, ParseOutcome::unknown_argument, "-H"},
      {{""}, ParseOutcome::unknown_argument, ""},
      {{"--wallet", "w", "stray"}, ParseOutcome::unknown_argument, "stray"},
      {{"--wallet", "w", "--bogus", "-h"}, ParseOutcome::unknown_argument, "--bogus"},
      {{"--threads", "abc", "--wallet", "w"}, ParseOutcome::bad_thread_count, "abc"},
      {{"--threads", "", "--wallet", "w"}, ParseOutcome::bad_thread_count, ""},
      // The one option without a value: what follows it is an option name,
      // and it may come last; after another option it is that one's value.
      {{"--pause-on-battery", "--wallet", "w"}, ParseOutcome::proceed, "", "w"},
      {{"--wallet", "w", "--pause-on-battery"}, ParseOutcome::proceed, "", "w"},
      {{"--wallet", "--pause-on-battery"}, ParseOutcome::proceed, "", "--pause-on-battery"},
      {{"--pause-on-battery", "w"}, ParseOutcome::unknown_argument, "w"},
      {{"--wallet", "w", "--pause-on-active"}, ParseOutcome::missing_value, ""},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const std::string& a : c.args) shown += "[" + a + "]";
    const ParsedCommandLine parsed = parse(c.args);
    EXPECT_EQ(parsed.outcome, c.outcome) << shown;
    EXPECT_EQ(parsed.argument, c.argument) << shown;
    if (c.outcome == ParseOutcome::proceed) {
      EXPECT_EQ(parsed.options.wallet_name, c.wallet) << shown;
    }
  }
}

TEST(ParseCommandLine, EveryOptionLandsInItsPlace) {
  const ParsedCommandLine parsed = parse({"--wallet-dir", "/tmp/w", "--nodes", "https://a,https://b", "--threads",
                                          "3", "--wallet-password-env", "PW", "--wallet", "main"});
  ASSERT_EQ(parsed.outcome, ParseOutcome::proceed);
  EXPECT_EQ(parsed.options.wallet_name, "main");
  EXPECT_EQ(parsed.options.password_env, "PW");
  EXPECT_EQ(parsed.options.node_list, "https://a,https://b");
  EXPECT_EQ(parsed.options.wallet_dir, "/tmp/w");
  EXPECT_EQ(parsed.options.threads, 3);
}

TEST(ParseCommandLine, PauseOptions) {
  ParsedCommandLine parsed = parse({"--wallet", "w"});
  EXPECT_FALSE(parsed.options.pause_on_battery);
  EXPECT_EQ(parsed.options.pause_on_active, 0) << "off unless asked for";
  parsed = parse({"--pause-on-battery", "--wallet", "w", "--pause-on-active", "300"});
  ASSERT_EQ(parsed.outcome, ParseOutcome::proceed);
  EXPECT_TRUE(parsed.options.pause_on_battery);
  EXPECT_EQ(parsed.options.pause_on_active, 300);

  struct Case {
    const char* text;
    int seconds;  // 0: refused
  };
  const Case cases[] = {{"1", 1}, {"86400", 86400}, {"0", 0}, {"86401", 0}, {"-1", 0}, {"", 0},
                        {"60s", 0}, {"1e3", 0}, {" 60", 0}, {"99999999999", 0}};
  for (const Case& c : cases) {
    parsed = parse({"--wallet", "w", "--pause-on-active", c.text});
    if (c.seconds > 0) {
      EXPECT_EQ(parsed.outcome, ParseOutcome::proceed) << c.text;
      EXPECT_EQ(parsed.options.pause_on_active, c.seconds) << c.text;
    } else {
      EXPECT_EQ(parsed.outcome, ParseOutcome::bad_value) << c.text;
      EXPECT_EQ(parsed.argument, std::string("invalid --pause-on-active value (seconds, 1 to 86400): ") + c.text);
    }
  }
}

TEST(ParseCommandLine, DefaultsAndReplacement) {
  ParsedCommandLine parsed = parse({"--wallet", "w"}, 6);
  EXPECT_EQ(parsed.options.threads, 6);
  EXPECT_EQ(parsed.options.node_list, "");
  EXPECT_EQ(parsed.options.wallet_dir, "");
  EXPECT_EQ(parsed.options.password_env, "");

  // A repeated option replaces the earlier value; the two node lists are not joined.
  parsed = parse({"--nodes", "https://a", "--threads", "2", "--nodes", "https://b", "--threads", "5"});
  EXPECT_EQ(parsed.options.node_list, "https://b");
  EXPECT_EQ(parsed.options.threads, 5);
}

TEST(ParseThreadCount, ReadLikeStrtolBaseTen) {
  struct Case {
    const char* text;
    std::optional<int> value;
  } cases[] = {
      {"8", 8},
      {"  \t\n12", 12},
      {"+3", 3},
      {"-2", -2},
      {"0", 0},
      {" -0", 0},
      {"007", 7},
      {"1024", 1024},
      {"-2147483648", -2147483648},
      {"000000000000000000000000000000042", 42},
      // Something after the digits is a typing mistake, not the number before it.
      {"8x", std::nullopt},
      {"0x10", std::nullopt},
      {"1.9", std::nullopt},
      {"1e9", std::nullopt},
      {"8 ", std::nullopt},
      // More threads than any machine could use.
      {"1025", std::nullopt},
      {"100000", std::nullopt},
      {"2147483647", std::nullopt},
      {"2147483648", std::nullopt},
      {"-2147483649", std::nullopt},
      {"99999999999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"abc", std::nullopt},
      {"x8", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"+-1", std::nullopt},
      {"- 1", std::nullopt},
      {"   ", std::nullopt},
  };
  for (const Case& c : cases) {
    int threads = -12345;
    const bool ok = parse_thread_count(c.text, threads);
    EXPECT_EQ(ok, c.value.has_value()) << "[" << c.text << "]";
    if (c.value) {
      EXPECT_EQ(threads, *c.value) << "[" << c.text << "]";
    } else {
      EXPECT_EQ(threads, -12345) << "[" << c.text << "] changed the count";
    }
  }
}

TEST(DefaultThreadCount, AtLeastOne) { EXPECT_GE(default_thread_count(), 1); }

// A null pointer stands for an unset variable and is treated like an empty one: the next choice is
// used. A single space counts as a value. The directory name is joined with "/" and nothing is
// tidied, so "/" gives a double slash.
TEST(WalletDir, DerivedFromHomeThenUserProfileThenHere) {
  struct Case {
    const char* home;
    const char* userprofile;
    const char* dir;
  } cases[] = {
      {"/home/ann", "C:\\Users\\ann", "/home/ann/.tessamar"},
      {"/home/ann", nullptr, "/home/ann/.tessamar"},
      {"", "C:\\Users\\ann", "C:\\Users\\ann/.tessamar"},
      {nullptr, "C:\\Users\\ann", "C:\\Users\\ann/.tessamar"},
      {"", "", "./.tessamar"},
      {nullptr, nullptr, "./.tessamar"},
      {" ", nullptr, " /.tessamar"},
      {"/", nullptr, "//.tessamar"},
  };
  for (const Case& c : cases) EXPECT_EQ(derive_wallet_directory(c.home, c.userprofile), c.dir);
}

// Restores an environment variable when the test ends.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // Copied into a string before the change, because setenv may invalidate the pointer that
    // getenv returned.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) setenv(name, value, 1);
    else unsetenv(name);
  }
  // A variable that was unset is removed again, not left behind as an empty one.
  ~ScopedEnv() {
    if (old_) setenv(name_, old_->c_str(), 1);
    else unsetenv(name_);
  }

 private:
  // Only the pointer is kept, so the name must outlive the object; the tests pass literals.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(WalletDir, ReadsTheEnvironment) {
  {
    ScopedEnv home("HOME", "");
    ScopedEnv profile("USERPROFILE", "/profiles/bo");
    EXPECT_EQ(default_wallet_directory(), "/profiles/bo/.tessamar");
  }
  {
    // A null value unsets the variable, unlike the empty string in the block above.
    ScopedEnv home("HOME", nullptr);
    ScopedEnv profile("USERPROFILE", nullptr);
    EXPECT_EQ(default_wallet_directory(), "./.tessamar");
  }
  {
    ScopedEnv home("HOME", "/h");
    ScopedEnv profile("USERPROFILE", "/p");
    EXPECT_EQ(default_wallet_directory(), "/h/.tessamar");
  }
}

// Empty pieces are dropped, but spaces and duplicates stay. Text of commas alone gives an empty
// list, not the built-in one, which is reserved for empty text.
TEST(CandidateNodes, SplitAtCommas) {
  using List = std::vector<std::string>;
  struct Case {
    const char* text;
    List nodes;
  } cases[] = {
      {"https://a", {"https://a"}},
      {"https://a,https://b", {"https://a", "https://b"}},
      {",,,", {}},
      {",", {}},
      {"https://a,,https://b,", {"https://a", "https://b"}},
      {",https://a", {"https://a"}},
      {" https://a, https://b ", {" https://a", " https://b "}},
      {"https://a,https://a", {"https://a", "https://a"}},
      {" ", {" "}},
  };
  for (const Case& c : cases) EXPECT_EQ(candidate_node_list(c.text), c.nodes) << "[" << c.text << "]";
}

TEST(CandidateNodes, EmptyTextGivesTheBuiltInList) {
  const std::vector<std::string> nodes = candidate_node_list("");
  EXPECT_EQ(nodes, builtin_nodes());
  // Stops the test here on another size, since two elements are indexed below.
  ASSERT_EQ(nodes.size(), 2u);
  for (const std::string& node : nodes) {
    EXPECT_EQ(node.rfind("https://", 0), 0u) << node;
    EXPECT_EQ(node.find('/', 8), std::string::npos) << node << ": host name only";
    EXPECT_GT(node.size(), 8u);
  }
  EXPECT_NE(nodes[0], nodes[1]);
}

}  // namespace
