// The wallet password as the real velquor-miner takes it, against the real
// velquor-testnode: the prompt on the controlling terminal when output goes
// to a file, password files as Windows editors save them, and the hints
// after a wrong password or a wallet name that is a file name.
#include "tests/support/console_output.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_node.h"
#include "wallet/wallet.h"
#include "wallet/wallet_directory.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <string>
#include <thread>
#include <vector>

namespace {

using namespace test_support;

// UTF-8, with letters from outside every single-byte code page.
const std::string kPassword = "pässwörd 密码";
// Ample for a sanitizer build, where the 32 MiB ROM takes several seconds.
constexpr auto kLong = 180s;

// The text as UTF-16 with its byte-order mark, as PowerShell 5.1's ">" and
// Notepad's "Unicode" save it.
std::string utf16(const std::string& ascii_or_utf8, bool big_endian) {
  std::u32string code_points;
  for (size_t i = 0; i < ascii_or_utf8.size();) {
    const auto byte = static_cast<unsigned char>(ascii_or_utf8[i]);
    const int length = byte < 0x80 ? 1 : byte < 0xE0 ? 2 : byte < 0xF0 ? 3 : 4;
    char32_t code = length == 1 ? byte : byte & (0x7F >> length);
    for (int k = 1; k < length; ++k) code = code << 6 | (static_cast<unsigned char>(ascii_or_utf8[i + k]) & 0x3F);
    code_points += code;
    i += static_cast<size_t>(length);
  }
  std::string out = big_endian ? "\xFE\xFF" : "\xFF\xFE";
  auto unit = [&](unsigned value) {
    const char hi = static_cast<char>(value >> 8), lo = static_cast<char>(value & 0xFF);
    out += big_endian ? hi : lo;
    out += big_endian ? lo : hi;
  };
  for (char32_t code : code_points) {
    if (code >= 0x10000) {
      unit(0xD800 + ((code - 0x10000) >> 10));
      unit(0xDC00 + ((code - 0x10000) & 0x3FF));
    } else {
      unit(code);
    }
  }
  return out;
}

class MinerPassword : public testing::Test {
 protected:
  void SetUp() override { wallet = create_wallet(dir.path(), "op", kPassword); }

  std::vector<std::string> miner(const std::vector<std::string>& more) const {
    std::vector<std::string> argv = {VELQUOR_MINER_EXE, "--wallet", "op", "--wallet-dir", dir.path()};
    argv.insert(argv.end(), more.begin(), more.end());
    return argv;
  }

  TempDir dir;
  Wallet wallet;
};

}  // namespace

// "velquor-miner ... > log" run from a terminal: the prompt is on the
// terminal, the typed password unlocks the wallet, and the run goes on into
// the file, which holds no prompt.
TEST_F(MinerPassword, PromptIsOnTheControllingTerminalWhenOutputGoesToAFile) {
  TestNode node({"--http-port", "0", "--target", "1"});
  const std::string log = dir.path() + "/miner.log";
  Child::Options o;
  o.argv = {"/bin/sh", "-c", "exec \"$@\" > \"$LOG\" 2>&1", "sh"};
  for (const std::string& a : miner({"--nodes", node.http_url(), "--threads", "1"})) o.argv.push_back(a);
  o.env_set["LOG"] = log;
  o.terminal = Terminal::controlling_only;
  Child m(o);
  ASSERT_TRUE(m.wait_for_terminal_text("Password for wallet 'op': ", kLong)) << m.terminal_out();
  EXPECT_FALSE(m.echo_enabled());
  m.write_input(kPassword + "\n");
  // Mining, in the file.
  const auto deadline = std::chrono::steady_clock::now() + kLong;
  std::string written;
  while (std::chrono::steady_clock::now() < deadline) {
    written = read_file(log);
    if (written.find("] hit=testnode") != std::string::npos && written.find("hashing: ") != std::string::npos) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_NE(written.find("Wallet: op  |  address: " + wallet.address), std::string::npos) << written;
  EXPECT_NE(written.find("hashing: "), std::string::npos) << written;
  EXPECT_EQ(written.find("Password for wallet"), std::string::npos) << written;
  m.wait_for_terminal_text("\r\n", 5s);
  EXPECT_EQ(m.terminal_out(), "Password for wallet 'op': \r\n");
  EXPECT_TRUE(m.echo_enabled());
  m.send_signal(SIGTERM);
  EXPECT_EQ(m.wait_exit(20s), 128 + SIGTERM);
}

// A password file as Windows editors and shells write it opens the wallet
// made with the same password typed; one that ends in a blank says so.
TEST_F(MinerPassword, PasswordFilesInEveryEncodingAWindowsEditorSaves) {
  const std::string wrong_head = "Incorrect password.\nThe first line of the password file ";
  const struct {
    const char* name;
    std::string content;
    int status;       // -1: the miner starts
    std::string err;  // the whole standard error; PATH stands for the file
  } cases[] = {
      {"UTF-8", kPassword + "\n", -1, ""},
      {"UTF-8 with a byte-order mark", "\xEF\xBB\xBF" + kPassword + "\r\n", -1, ""},
      {"UTF-16LE with a byte-order mark", utf16(kPassword + "\r\n", false), -1, ""},
      {"UTF-16BE with a byte-order mark", utf16(kPassword + "\n", true), -1, ""},
      // A file that cannot be read as a password is a setting to mend: 2.
      {"UTF-16LE, cut in a character", utf16(kPassword, false).substr(0, 7), 2,
       "cannot use the password file PATH: it begins with a UTF-16 little-endian byte-order mark but is not UTF-16 "
       "text after it\n"},
      {"a space before the line break (cmd's echo pw > file)", kPassword + " \r\n", 1,
       wrong_head + "PATH ends in a space, which is part of the password as read; if it is not part of your "
                    "password, remove it from the file (cmd's \"echo PASSWORD > FILE\" writes one: use \"echo "
                    "PASSWORD> FILE\").\n"},
      {"a tab", utf16(kPassword + "\t\r\n", false), 1, wrong_head + "PATH ends in a tab, which"},
      {"wrong, no blank", "other\n", 1, "Incorrect password.\n"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.path() + "/pw" + std::to_string(n++);
    write_file(path, c.content);
    chmod(path.c_str(), 0600);
    Child::Options o;
    o.argv = miner({"--wallet-password-file", path, "--nodes", ","});
    Child m(o);
    std::string err = c.err;
    for (size_t at; (at = err.find("PATH")) != std::string::npos;) err.replace(at, 4, path);
    if (c.status == -1) {
      ASSERT_TRUE(m.wait_for_text("Wallet: op  |  address: " + wallet.address, kLong)) << m.out() << m.err();
      m.send_signal(SIGTERM);
      EXPECT_EQ(m.wait_exit(20s), 128 + SIGTERM);
      continue;
    }
    EXPECT_EQ(m.wait_exit(kLong), c.status);
    // Stamped, as every line of a log.
    EXPECT_EQ(without_stamps(m.err()).substr(0, err.size()), err);
  }
}

// The hints of a wallet that is not there: a file name given for the wallet's
// name is answered with the bare name, and a folder with a space is quoted
// so that the command can be pasted.
TEST_F(MinerPassword, MissingWalletHintsCanBePasted) {
  const std::string spaced = dir.path() + "/My Wallets";
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"--wallet", "wallet_op"},
       "Wallet 'wallet_op' not found at " + dir.path() +
           "/wallet_wallet_op.json. --wallet takes the wallet's bare name, and --wallet-dir its folder: for "
           "wallet_op.json, --wallet op.\n"},
      {{"--wallet", "op.json"},
       "Wallet 'op.json' not found at " + dir.path() +
           "/wallet_op.json.json. --wallet takes the wallet's bare name, and --wallet-dir its folder: for "
           "wallet_op.json, --wallet op.\n"},
      {{"--wallet", "nope", "--wallet-dir", spaced},
       "Wallet 'nope' not found at " + spaced + "/wallet_nope.json. Create one with: velquor-wallet --wallet-dir '" +
           spaced + "' create nope\n"},
  };
  for (const auto& c : cases) {
    Child::Options o;
    o.argv = miner(c.args);
    o.argv.insert(o.argv.end(), {"--nodes", ","});
    Child m(o);
    EXPECT_EQ(m.wait_exit(kLong), 1);
    EXPECT_EQ(without_stamps(m.err()), c.err);
    EXPECT_EQ(m.out().find("Password"), std::string::npos) << "asked for a password in vain";
  }
}
