// Names, passwords and access rules that must hold the same on every system:
// portable wallet names and the hints for a file name given as one, the
// legacy code-page form of a password, and who else may read a secret file.
#include "wallet/legacy_password.h"
#include "wallet/private_file.h"
#include "wallet/wallet.h"
#include "wallet/wallet_directory.h"

#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <string>

using namespace test_support;

TEST(WalletName, CharactersNoSystemKeepsInANameAreRefusedWithTheList) {
  const char* refused[] = {"a:b", "a*b", "a?b", "a|b", "a<b", "a>b", "a\"b", "a/b", "a\\b",
                           "tab\there", "bell\a", "del\x7f", "dot.", "space ", "../x"};
  for (const char* name : refused) {
    SCOPED_TRACE(name);
    const std::string problem = wallet_name_problem(name);
    EXPECT_EQ(problem.rfind(std::string("a wallet name cannot contain \\ / : * ? \" < > | or control characters, "
                                        "nor end in a dot or a space"),
                            0),
              0u)
        << problem;
  }
  // Control characters are shown, not sent to the terminal.
  EXPECT_EQ(wallet_name_problem("tab\there").substr(wallet_name_problem("tab\there").rfind(": ") + 2), "tab\\x09here");

  const char* accepted[] = {"mywallet", "Кошелёк", "密码", "a.b", "with space", "wallet_x", "x.json", "-h", ".hidden"};
  for (const char* name : accepted) EXPECT_EQ(wallet_name_problem(name), "") << name;
}

TEST(WalletName, AFileNameOrPathGivenForTheNameYieldsTheBareNameAndFolder) {
  const struct {
    const char* given;
    std::optional<BareWalletName> bare;
  } cases[] = {
      {"wallet_x", BareWalletName{"", "x"}},
      {"x.json", BareWalletName{"", "x"}},
      {"wallet_x.json", BareWalletName{"", "x"}},
      {"C:\\Users\\root\\My Wallets\\wallet_x.json", BareWalletName{"C:\\Users\\root\\My Wallets", "x"}},
      {"C:\\wallet_x.json", BareWalletName{"C:\\", "x"}},
      {"/home/u/.tessamar/wallet_x.json", BareWalletName{"/home/u/.tessamar", "x"}},
      {"/wallet_x.json", BareWalletName{"/", "x"}},
      {"dir/x", BareWalletName{"dir", "x"}},
      {"mywallet", std::nullopt},
      {"wallet_", std::nullopt},      // nothing left of it
      {"wallet_.json", std::nullopt},
      {"dir/", std::nullopt},
      {"dir/a:b.json", std::nullopt},  // the name left is no wallet name either
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    const std::optional<BareWalletName> bare = bare_wallet_name(c.given);
    ASSERT_EQ(bare.has_value(), c.bare.has_value());
    if (!bare) continue;
    EXPECT_EQ(bare->directory, c.bare->directory);
    EXPECT_EQ(bare->name, c.bare->name);
  }
}

TEST(WalletName, ArgumentsInHintsAreQuotedWhenAShellWouldSplitOrExpandThem) {
  const std::map<std::string, std::string> cases = {
      {"/home/u/.tessamar", "/home/u/.tessamar"},
      {"/home/u/My Wallets", "'/home/u/My Wallets'"},
      {"it's", "'it'\\''s'"},
      {"$HOME/x", "'$HOME/x'"},
      {"", "''"},
  };
  for (const auto& [text, quoted] : cases) EXPECT_EQ(quoted_argument(text), quoted) << text;
  // Pasted into a shell, the quoted text is one argument, the same bytes.
  for (const auto& [text, quoted] : cases) {
    const ProcessResult echoed = run_process({"/bin/sh", "-c", "printf '%s|' " + quoted});
    EXPECT_EQ(echoed.out, text + "|") << quoted;
  }
}

namespace {

// Windows-1252 for the letters the tests use: what an older Windows build
// passed on for them. A character the table lacks has no legacy form.
std::optional<LegacyPassword> cp1252(const std::string& utf8) {
  static const std::map<std::string, char> table = {{"ä", '\xe4'}, {"ö", '\xf6'}, {"ü", '\xfc'}, {"ß", '\xdf'}};
  LegacyPassword legacy{"", "1252"};
  for (size_t i = 0; i < utf8.size();) {
    const auto byte = static_cast<unsigned char>(utf8[i]);
    if (byte < 0x80) {
      legacy.bytes += utf8[i++];
      continue;
    }
    const auto found = table.find(utf8.substr(i, 2));
    if (found == table.end()) return std::nullopt;
    legacy.bytes += found->second;
    i += 2;
  }
  if (legacy.bytes == utf8) return std::nullopt;
  return legacy;
}

class LegacyPasswordTest : public testing::Test {
 protected:
  TempDir tmp;
  std::string dir = tmp / "wallets";
  int calls = 0;
  LegacyPasswordForm counted = [this](const std::string& utf8) {
    ++calls;
    return cp1252(utf8);
  };
};

}  // namespace

TEST_F(LegacyPasswordTest, AWalletUnderTheCodePageBytesOpensWithTheUtf8PasswordAndIsMarked) {
  const Wallet made = create_wallet(dir, "old", "p\xe4ssw\xf6rd");  // as the old build wrote it
  const UnlockedWallet unlocked = unlock_wallet(dir, "old", "pässwörd", counted);
  EXPECT_EQ(unlocked.wallet.address, made.address);
  EXPECT_EQ(unlocked.legacy_code_page, "1252");
  // Without a legacy form (every system but Windows) it stays a wrong password.
  EXPECT_THROW(unlock_wallet(dir, "old", "pässwörd", active_code_page_password), IncorrectPassword);
  EXPECT_THROW(load_wallet(dir, "old", "pässwörd"), IncorrectPassword);
}

TEST_F(LegacyPasswordTest, AUtf8WalletOpensAtOnceAndOthersStayRefused) {
  const Wallet made = create_wallet(dir, "new", "pässwörd");
  const Wallet chinese = create_wallet(dir, "cn", "密码密码密码");
  UnlockedWallet unlocked = unlock_wallet(dir, "new", "pässwörd", counted);
  EXPECT_EQ(unlocked.wallet.address, made.address);
  EXPECT_FALSE(unlocked.legacy_code_page);
  EXPECT_EQ(calls, 0) << "the legacy form is tried only after the password failed";
  EXPECT_EQ(unlock_wallet(dir, "cn", "密码密码密码", counted).wallet.address, chinese.address);

  // What a code page made of these passwords does not open them: the
  // question marks of characters it lacks, the code-page bytes themselves.
  EXPECT_THROW(unlock_wallet(dir, "cn", "??????", counted), IncorrectPassword);
  EXPECT_THROW(unlock_wallet(dir, "new", "p?ssw?rd", counted), IncorrectPassword);
  EXPECT_THROW(unlock_wallet(dir, "new", "p\xe4ssw\xf6rd", counted), IncorrectPassword);
  // A wrong password with a legacy form: tried once more, then refused as
  // wrong, not as anything else.
  calls = 0;
  EXPECT_THROW(unlock_wallet(dir, "new", "grün", counted), IncorrectPassword);
  EXPECT_EQ(calls, 1);
}

TEST_F(LegacyPasswordTest, OnlyAWrongPasswordFallsBack) {
  create_wallet(dir, "w", "pässwörd");
  write_file(wallet_file_path(dir, "w"), "{\"address\": 1}");
  chmod(wallet_file_path(dir, "w").c_str(), 0600);
  try {
    unlock_wallet(dir, "w", "pässwörd", counted);
    FAIL() << "a damaged file opened";
  } catch (const IncorrectPassword&) {
    FAIL() << "a damaged file was told as a wrong password";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("is damaged"), std::string::npos) << e.what();
  }
  EXPECT_EQ(calls, 0);
}

TEST(LegacyPasswordNotice, SaysWhatHappenedAndHowToMoveOn) {
  const std::string notice = legacy_password_notice("old", "1252", "velquor-wallet create NEWNAME");
  EXPECT_NE(notice.find("wallet 'old' opened only with the password's code page 1252 bytes"), std::string::npos);
  EXPECT_NE(notice.find("re-create it: make a new wallet with velquor-wallet create NEWNAME"), std::string::npos);
}

namespace {

// A Linux access list as the "system.posix_acl_access" attribute holds it.
std::string acl(std::initializer_list<std::tuple<uint16_t, uint16_t, uint32_t>> entries) {
  auto put = [](std::string& out, uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out += static_cast<char>(value >> (8 * i) & 0xff);
  };
  std::string attribute;
  put(attribute, 2, 4);
  for (const auto& [tag, permissions, id] : entries) {
    put(attribute, tag, 2);
    put(attribute, permissions, 2);
    put(attribute, id, 4);
  }
  return attribute;
}

constexpr uint16_t kUserObj = 1, kUser = 2, kGroupObj = 4, kGroup = 8, kMask = 0x10, kOther = 0x20;
constexpr uint32_t kUndefined = 0xffffffff;

}  // namespace

TEST(SecretFileAccessList, OnlyTheOwnerAndTheUserReadingItMayRead) {
  const unsigned me = 990;
  const struct {
    const char* name;
    std::string attribute;
    std::string readers;
  } cases[] = {
      {"the service's user by name (systemd's credentials)",
       acl({{kUserObj, 6, kUndefined}, {kUser, 4, me}, {kGroupObj, 0, kUndefined}, {kMask, 4, kUndefined},
            {kOther, 0, kUndefined}}),
       ""},
      {"another user by name",
       acl({{kUserObj, 6, kUndefined}, {kUser, 4, 1234}, {kGroupObj, 0, kUndefined}, {kMask, 4, kUndefined},
            {kOther, 0, kUndefined}}),
       "user 1234 through its access list"},
      {"another user, masked out",
       acl({{kUserObj, 6, kUndefined}, {kUser, 4, 1234}, {kUser, 4, me}, {kGroupObj, 4, kUndefined},
            {kMask, 2, kUndefined}, {kOther, 0, kUndefined}}),
       ""},
      {"the owning group",
       acl({{kUserObj, 6, kUndefined}, {kUser, 4, me}, {kGroupObj, 4, kUndefined}, {kMask, 4, kUndefined},
            {kOther, 0, kUndefined}}),
       "group"},
      {"a group by name",
       acl({{kUserObj, 6, kUndefined}, {kGroupObj, 0, kUndefined}, {kGroup, 4, 50}, {kMask, 4, kUndefined},
            {kOther, 0, kUndefined}}),
       "group 50 through its access list"},
      {"not an access list", std::string("\x01\x00\x00\x00", 4) + std::string(8, '\0'),
       "group (its access list cannot be read)"},
      {"cut short", acl({{kUserObj, 6, kUndefined}}).substr(0, 9), "group (its access list cannot be read)"},
  };
  for (const auto& c : cases) EXPECT_EQ(readers_in_posix_acl(c.attribute, me), c.readers) << c.name;
}

namespace {

bool have_setfacl() { return run_process({"setfacl", "--version"}).exit_status == 0; }

}  // namespace

// On a real file system, with the setfacl command: a file whose group bits
// show "r" only because an access list lets its reader (the user running
// the test) read it is read; a group or another user that can read it, or a
// plain group-readable mode, refuses it.
TEST(SecretFileAccessList, ReadSecretFileFollowsTheAccessListSetfaclWrites) {
  if (!have_setfacl()) GTEST_SKIP() << "no setfacl command (Debian package acl)";
  TempDir tmp;
  const std::string path = tmp / "credential";
  write_file(path, "secret\n");
  chmod(path.c_str(), 0600);
  const std::string me = std::to_string(geteuid());
  const ProcessResult probe = run_process({"setfacl", "-m", "u:" + me + ":r", path});
  if (probe.exit_status != 0) GTEST_SKIP() << "this file system keeps no access lists: " << probe.err;

  const struct {
    const char* name;
    std::vector<std::string> setfacl;  // after "setfacl", before the path; empty: chmod 640 alone
    bool read;
    std::string cause;
  } cases[] = {
      {"read by the user reading it", {"-m", "u:" + me + ":r"}, true, ""},
      {"and another user", {"-m", "u:" + me + ":r,u:4242:r"}, false,
       "is readable by user 4242 through its access list (chmod 600 " + path + ")"},
      {"and the owning group", {"-m", "u:" + me + ":r,g::r"}, false, "is readable by group (chmod 600 " + path + ")"},
      {"another user, masked", {"-m", "u:" + me + ":r,u:4242:rw,m::r"}, false,
       "is readable by user 4242 through its access list (chmod 600 " + path + ")"},
      {"no access list, group-readable mode", {}, false,
       "is readable by group or others (chmod 600 " + path + ")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(run_process({"setfacl", "-b", path}).exit_status, 0);
    chmod(path.c_str(), 0600);
    std::vector<std::string> argv{"setfacl"};
    argv.insert(argv.end(), c.setfacl.begin(), c.setfacl.end());
    argv.push_back(path);
    if (c.setfacl.empty()) chmod(path.c_str(), 0640);
    else ASSERT_EQ(run_process(argv).exit_status, 0);
    struct stat info {};
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    ASSERT_NE(info.st_mode & S_IRGRP, 0u) << "the group bits should show r";

    std::string content, why;
    const ReadSecretResult result = read_secret_file(path, SecretFileRules{4096}, content, why);
    if (c.read) {
      EXPECT_EQ(result, ReadSecretResult::read) << why;
      EXPECT_EQ(content, "secret\n");
    } else {
      EXPECT_EQ(result, ReadSecretResult::refused);
      EXPECT_EQ(why, c.cause);
    }
  }
}
