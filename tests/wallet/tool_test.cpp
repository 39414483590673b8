// velquor-wallet end to end, as a user runs it.
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "wallet/wallet_directory.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <random>
#include <thread>
#include <string>
#include <vector>

using namespace test_support;

namespace {

const std::string kTool = VELQUOR_WALLET_TOOL;
const std::string kPassword = "tool password 1";

std::vector<std::string> command(std::initializer_list<std::string> args) {
  std::vector<std::string> argv{kTool};
  argv.insert(argv.end(), args);
  return argv;
}

std::string line_value(const std::string& out, const std::string& label) {
  const size_t at = out.find(label);
  if (at == std::string::npos) return "";
  const size_t start = at + label.size();
  return out.substr(start, out.find_first_of("\r\n", start) - start);
}

}  // namespace

class Tool : public ::testing::Test {
 protected:
  TempDir tmp;
  std::string dir = tmp / "wallets";
  Environment env = {{"WALLET_PW", kPassword}};

  ProcessResult wallet_command(const std::string& verb, const std::string& name, const Environment& e,
                               const std::string& input = "") {
    return run_process(command({"--wallet-dir", dir, "--password-env", "WALLET_PW", verb, name}), e, input);
  }
};

TEST_F(Tool, CreateThenShow) {
  const ProcessResult created = wallet_command("create", "alice", env);
  ASSERT_EQ(created.exit_status, 0) << created.err;
  const std::string path = wallet_file_path(dir, "alice");
  EXPECT_EQ(line_value(created.out, "Created wallet 'alice' at "), path);
  const auto document = nlohmann::json::parse(read_file(path));
  EXPECT_EQ(file_mode(path), 0600u);
  EXPECT_EQ(line_value(created.out, "address: "), document.at("address").get<std::string>());

  const ProcessResult shown = wallet_command("show", "alice", env);
  ASSERT_EQ(shown.exit_status, 0) << shown.err;
  EXPECT_EQ(shown.out, "address: " + document.at("address").get<std::string>() +
                           "\npublic_key_hex: " + document.at("public_key_hex").get<std::string>() + "\n");
  for (const ProcessResult* r : {&created, &shown}) {
    EXPECT_EQ(r->out.find(kPassword), std::string::npos);
    EXPECT_EQ(r->err, "");
  }
}

TEST_F(Tool, RefusesAnExistingName) {
  ASSERT_EQ(wallet_command("create", "bob", env).exit_status, 0);
  const std::string before = read_file(wallet_file_path(dir, "bob"));
  const ProcessResult again = wallet_command("create", "bob", env);
  EXPECT_EQ(again.exit_status, 1);
  EXPECT_EQ(again.err, "A wallet named 'bob' already exists at " + wallet_file_path(dir, "bob") +
                           ". Choose another name.\n");
  EXPECT_EQ(read_file(wallet_file_path(dir, "bob")), before);
}

TEST_F(Tool, OpeningFailures) {
  ASSERT_EQ(wallet_command("create", "carol", env).exit_status, 0);
  const ProcessResult wrong = wallet_command("show", "carol", {{"WALLET_PW", "not it"}});
  EXPECT_EQ(wrong.exit_status, 1);
  EXPECT_EQ(wrong.err, "Incorrect password.\n");
  EXPECT_EQ(wrong.out, "");

  const ProcessResult missing = wallet_command("show", "nobody", env);
  EXPECT_EQ(missing.exit_status, 1);
  // The hint names the folder that was looked in: pasted, it makes the
  // wallet where show looks.
  EXPECT_EQ(missing.err, "Wallet 'nobody' not found at " + wallet_file_path(dir, "nobody") +
                             ". Create one with: velquor-wallet --wallet-dir " + dir + " create nobody\n");
}

TEST_F(Tool, PasswordFromPipedInputWhenTheVariableIsEmptyOrUnset) {
  ASSERT_EQ(wallet_command("create", "dave", env).exit_status, 0);
  for (const Environment& e : {Environment{{"WALLET_PW", ""}}, Environment{}}) {
    const ProcessResult shown = wallet_command("show", "dave", e, kPassword + "\n");
    EXPECT_EQ(shown.exit_status, 0) << shown.err;
    // Not a terminal: the prompt, then the output, no extra line break.
    EXPECT_EQ(shown.out.rfind("Password for wallet 'dave': address: VEL", 0), 0u) << shown.out;
  }
}

TEST_F(Tool, DefaultWalletDirectory) {
  struct Case {
    Environment env;
    std::string expected_dir;
  };
  const std::string home = tmp / "home";
  const std::string profile = tmp / "profile";
  std::filesystem::create_directory(home);
  std::filesystem::create_directory(profile);
  const Case cases[] = {
      {{{"HOME", home}, {"USERPROFILE", profile}}, home + "/.tessamar"},
      {{{"HOME", ""}, {"USERPROFILE", profile}}, profile + "/.tessamar"},
  };
  for (const Case& c : cases) {
    Environment e = c.env;
    e.emplace_back("WALLET_PW", kPassword);
    const ProcessResult r = run_process(command({"--password-env", "WALLET_PW", "create", "eve"}), e);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_TRUE(std::filesystem::exists(wallet_file_path(c.expected_dir, "eve"))) << c.expected_dir;
  }
}

TEST_F(Tool, UsageErrorsAndHelp) {
  const std::vector<std::vector<std::string>> usage_errors = {
      {},
      {"create"},
      {"show", ""},
      {"destroy", "x"},
      {"show", "a", "b"},
      {"--bogus", "show", "x"},
      {"show", "x", "--wallet-dir"},
      {"create", "a/../../esc"},
      {"show", "a\\..\\esc"},
  };
  // A name with a path separator would put the file outside the directory
  // once a folder named wallet_a exists there.
  std::filesystem::create_directories(tmp / "wallet_a");
  for (const auto& args : usage_errors) {
    std::vector<std::string> argv{kTool, "--wallet-dir", tmp.path(), "--password-env", "WALLET_PW"};
    argv.insert(argv.end(), args.begin(), args.end());
    const ProcessResult r = run_process(argv, env, "");
    EXPECT_EQ(r.exit_status, 2) << testing::PrintToString(args);
    EXPECT_NE(r.err.find("usage: velquor-wallet"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(tmp.path()).parent_path() / "esc.json"));
  EXPECT_TRUE(std::filesystem::is_empty(tmp / "wallet_a"));
  for (const char* flag : {"--help", "-h"}) {
    const ProcessResult r = run_process(command({"show", flag}));
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.out.rfind("usage: velquor-wallet", 0), 0u);
  }
}

// The password file a service will use can be tried with the tool, and the
// miner's spellings of the password options work here too.
TEST_F(Tool, PasswordFileAndTheMinersSpellings) {
  const std::string password = "pässwörd 密码";
  const std::string file = tmp / "pw";
  // As PowerShell 5.1's ">" writes it: UTF-16LE with its mark, CR LF.
  std::string utf16 = "\xFF\xFE";
  for (const char16_t unit : std::u16string(u"pässwörd 密码\r\n")) {
    utf16 += static_cast<char>(unit & 0xFF);
    utf16 += static_cast<char>(unit >> 8);
  }
  write_file(file, utf16);
  chmod(file.c_str(), 0600);
  const Environment variable = {{"WALLET_PW", password}};

  const ProcessResult created =
      run_process(command({"--wallet-dir", dir, "--wallet-password-file", file, "create", "svc"}), {}, "");
  ASSERT_EQ(created.exit_status, 0) << created.err;
  const std::string address = line_value(created.out, "address: ");
  ASSERT_FALSE(address.empty());
  const struct {
    std::vector<std::string> options;
  } ways[] = {{{"--password-file", file}},
              {{"--wallet-password-file", file}},
              {{"--password-env", "WALLET_PW"}},
              {{"--wallet-password-env", "WALLET_PW"}}};
  for (const auto& way : ways) {
    std::vector<std::string> argv = command({"--wallet-dir", dir});
    argv.insert(argv.end(), way.options.begin(), way.options.end());
    argv.insert(argv.end(), {"show", "svc"});
    const ProcessResult shown = run_process(argv, variable, "");
    EXPECT_EQ(shown.exit_status, 0) << testing::PrintToString(way.options) << shown.err;
    EXPECT_EQ(line_value(shown.out, "address: "), address);
  }

  // Refused as the miner refuses it: a file others can read, a line that
  // ends in a blank said after the wrong password.
  const std::string open = tmp / "pw-open";
  write_file(open, password + "\n");
  chmod(open.c_str(), 0644);
  const std::string blank = tmp / "pw-blank";
  write_file(blank, password + " \n");
  chmod(blank.c_str(), 0600);
  const struct {
    std::string file;
    int status;  // a file that cannot be used is a setting to mend: 2
    std::string err;
  } refusals[] = {
      {open, 2,
       "cannot use the password file " + open + ": it is readable by group or others (chmod 600 " + open + ")\n"},
      {blank, 1, "Incorrect password.\nThe first line of the password file " + blank +
                  " ends in a space, which is part of the password as read; if it is not part of your password, "
                  "remove it from the file (cmd's \"echo PASSWORD > FILE\" writes one: use \"echo PASSWORD> "
                  "FILE\").\n"},
  };
  for (const auto& r : refusals) {
    const ProcessResult shown = run_process(command({"--wallet-dir", dir, "--password-file", r.file, "show", "svc"}));
    EXPECT_EQ(shown.exit_status, r.status);
    EXPECT_EQ(shown.err, r.err);
    EXPECT_EQ(shown.out, "");
  }
}

// Names that a wallet file cannot keep on every system are refused with the
// list; a file name or path where the bare name belongs gets the command
// that says it, quoted to be pasted.
TEST_F(Tool, NamesAndHintsThatMoveBetweenSystems) {
  const std::string list =
      "velquor-wallet: a wallet name cannot contain \\ / : * ? \" < > | or control characters, nor end in a dot or a "
      "space (the wallet file must keep its name on every system): ";
  const std::string spaced = tmp / "My Wallets";
  const struct {
    std::vector<std::string> args;
    int status;
    std::string err_head;  // the start of standard error
  } cases[] = {
      {{"create", "a:b"}, 2, list + "a:b\nusage: "},
      {{"create", "a*b"}, 2, list + "a*b\nusage: "},
      {{"create", "a?b"}, 2, list + "a?b\nusage: "},
      {{"create", "a|b"}, 2, list + "a|b\nusage: "},
      {{"show", spaced + "/wallet_x.json"}, 2,
       list + spaced + "/wallet_x.json\nGive the wallet's bare name, and its folder with --wallet-dir: velquor-wallet "
                       "--wallet-dir '" + spaced + "' show x\nusage: "},
      {{"--wallet-dir", spaced, "show", "wallet_x"}, 1,
       "Wallet 'wallet_x' not found at " + spaced + "/wallet_wallet_x.json. Give the wallet's bare name, and its "
       "folder with --wallet-dir: for wallet_x.json, velquor-wallet --wallet-dir '" + spaced + "' show x\n"},
      {{"--wallet-dir", spaced, "show", "nope"}, 1,
       "Wallet 'nope' not found at " + spaced + "/wallet_nope.json. Create one with: velquor-wallet --wallet-dir '" +
           spaced + "' create nope\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    std::vector<std::string> argv = command({"--password-env", "WALLET_PW"});
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const ProcessResult r = run_process(argv, env, "");
    EXPECT_EQ(r.exit_status, c.status);
    EXPECT_EQ(r.err.substr(0, c.err_head.size()), c.err_head);
    EXPECT_EQ(r.out, "");
  }
  EXPECT_FALSE(std::filesystem::exists(tmp / "wallet_a"));
}

// create killed at random moments: the final name holds either nothing or a
// whole wallet that opens, and a create of the same name afterwards works
// (a left-over temporary file never blocks it).
TEST_F(Tool, CreateKilledAtRandomMomentsNeverLeavesABrokenWallet) {
  std::mt19937 random(std::random_device{}());
  // 0..50 ms, most of them short: the tool is done within a few, and the
  // moments of interest (the write, the flush, the link) are early.
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  auto delay_us = [&](std::mt19937& r) { const double u = unit(r); return static_cast<int>(50000 * u * u * u); };
  int complete = 0;
  for (int run = 0; run < 200; ++run) {
    const std::string name = "k" + std::to_string(run);
    SCOPED_TRACE(name);
    Child::Options o;
    o.argv = command({"--wallet-dir", dir, "--password-env", "WALLET_PW", "create", name});
    o.env_set["WALLET_PW"] = kPassword;
    Child creating(o);
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
    kill(creating.pid(), SIGKILL);
    creating.wait_exit(20s);
    const std::string path = wallet_file_path(dir, name);
    if (std::filesystem::exists(path)) {
      ++complete;
      const ProcessResult shown = wallet_command("show", name, env);
      ASSERT_EQ(shown.exit_status, 0) << "a broken wallet under the final name: " << shown.err;
    } else {
      const ProcessResult again = wallet_command("create", name, env);
      ASSERT_EQ(again.exit_status, 0) << again.err;
      ASSERT_EQ(wallet_command("show", name, env).exit_status, 0);
    }
  }
  // Not asserted (it depends on the machine's speed), for the log.
  std::printf("%d of 200 runs had finished the wallet when killed\n", complete);
}

// show names what is wrong: a damaged file is not a wrong password, and a
// password over the limit is refused, not cut.
TEST_F(Tool, ShowRefusalsNameTheirCause) {
  ASSERT_EQ(wallet_command("create", "hank", env).exit_status, 0);
  const std::string path = wallet_file_path(dir, "hank");
  const std::string original = read_file(path);
  const std::string damaged_head = "wallet file " + path + " is damaged (";
  const struct {
    std::string name, content;
    Environment env;
    std::string err_start;
  } cases[] = {
      {"truncated", original.substr(0, 40), {}, damaged_head + "truncated after 40 bytes)"},
      {"empty object", "{}", {}, damaged_head + "no member 'encrypted_private_key_pem')"},
      {"not JSON", "not json", {}, damaged_head + "not JSON: "},
      {"wrong password", original, {{"WALLET_PW", "not it"}}, "Incorrect password.\n"},
      {"password too long", original, {{"WALLET_PW", std::string(1025, 'p')}},
       "The password is too long: a wallet password can have at most 1024 bytes.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(path, c.content);
    const ProcessResult r = wallet_command("show", "hank", c.env.empty() ? env : c.env);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.err.rfind(c.err_start, 0), 0u) << r.err;
    EXPECT_EQ(r.out, "");
  }
  // At the prompt too, the same refusal for a typed line over the limit.
  write_file(path, original);
  const ProcessResult typed = wallet_command("show", "hank", {}, std::string(1025, 'p') + "\n");
  EXPECT_EQ(typed.exit_status, 1);
  EXPECT_EQ(typed.err, "The password is too long: a wallet password can have at most 1024 bytes.\n");
}

// The prompts on a real terminal: echo off while typing, asked twice on create.
class ToolOnTerminal : public Tool {
 protected:
  std::vector<std::string> argv(const std::string& verb, const std::string& name) {
    return command({"--wallet-dir", dir, verb, name});
  }
  // Waits for the prompt, checks that echo is off, types the line.
  void answer(PtyProcess& tool, const std::string& prompt, const std::string& line) {
    ASSERT_TRUE(tool.wait_for(prompt)) << tool.transcript();
    EXPECT_FALSE(tool.echo_enabled()) << "echo on at " << prompt;
    tool.send(line + "\n");
  }
};

TEST_F(ToolOnTerminal, CreateAndShowWithTypedPasswords) {
  PtyProcess create(argv("create", "frank"));
  answer(create, "New password for wallet 'frank': ", "typed secret");
  answer(create, "Repeat the password: ", "typed secret");
  ASSERT_EQ(create.finish(), 0) << create.transcript();
  EXPECT_EQ(create.transcript().find("typed secret"), std::string::npos) << create.transcript();
  const std::string address = line_value(create.transcript(), "address: ");
  EXPECT_EQ(address.size(), 43u);

  PtyProcess show(argv("show", "frank"));
  answer(show, "Password for wallet 'frank': ", "typed secret");
  ASSERT_EQ(show.finish(), 0) << show.transcript();
  EXPECT_EQ(line_value(show.transcript(), "address: "), address);
  EXPECT_EQ(show.transcript().find("typed secret"), std::string::npos);

  PtyProcess wrong(argv("show", "frank"));
  answer(wrong, "Password for wallet 'frank': ", "typed wrongly");
  EXPECT_EQ(wrong.finish(), 1);
  EXPECT_NE(wrong.transcript().find("Incorrect password."), std::string::npos) << wrong.transcript();
}

TEST_F(ToolOnTerminal, CreateRefusesMismatchAndEmptyPassword) {
  PtyProcess mismatch(argv("create", "gina"));
  answer(mismatch, "New password for wallet 'gina': ", "first");
  answer(mismatch, "Repeat the password: ", "second");
  EXPECT_EQ(mismatch.finish(), 1);
  EXPECT_NE(mismatch.transcript().find("The passwords do not match; no wallet was created."), std::string::npos)
      << mismatch.transcript();

  PtyProcess empty(argv("create", "gina"));
  answer(empty, "New password for wallet 'gina': ", "");
  EXPECT_EQ(empty.finish(), 1);
  EXPECT_NE(empty.transcript().find("An empty password is not allowed; no wallet was created."),
            std::string::npos)
      << empty.transcript();
  EXPECT_FALSE(std::filesystem::exists(wallet_file_path(dir, "gina")));
}

// "velquor-wallet show w > addr.txt" at a terminal: both prompts of create
// and the one of show are on the terminal, and the file holds only what the
// command prints.
TEST_F(ToolOnTerminal, PromptsStayOnTheTerminalWhenOutputIsRedirected) {
  const std::string out = tmp / "addr.txt";
  auto redirected = [&](const std::string& verb) {
    Child::Options o;
    o.argv = {"/bin/sh", "-c", "exec \"$@\" > \"$OUT\"", "sh"};
    for (const std::string& a : argv(verb, "ida")) o.argv.push_back(a);
    o.env_set["OUT"] = out;
    o.terminal = Terminal::controlling_only;
    return o;
  };
  {
    Child create(redirected("create"));
    ASSERT_TRUE(create.wait_for_terminal_text("New password for wallet 'ida': ", 20s)) << create.terminal_out();
    create.write_input("Кошелёк 1\n");
    ASSERT_TRUE(create.wait_for_terminal_text("Repeat the password: ", 20s)) << create.terminal_out();
    create.write_input("Кошелёк 1\n");
    ASSERT_EQ(create.wait_exit(20s), 0) << create.err();
  }
  const std::string address = line_value(read_file(out), "address: ");
  ASSERT_EQ(address.size(), 43u) << read_file(out);
  Child show(redirected("show"));
  ASSERT_TRUE(show.wait_for_terminal_text("Password for wallet 'ida': ", 20s)) << show.terminal_out();
  show.write_input("Кошелёк 1\n");
  ASSERT_EQ(show.wait_exit(20s), 0) << show.err();
  const std::string shown = read_file(out);
  EXPECT_EQ(shown.rfind("address: " + address + "\npublic_key_hex: ", 0), 0u) << shown;
  EXPECT_EQ(shown.find("Password"), std::string::npos) << shown;
  show.wait_for_terminal_text("\r\n", 5s);
  EXPECT_EQ(show.terminal_out(), "Password for wallet 'ida': \r\n");
}
