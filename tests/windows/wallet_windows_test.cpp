// The wallet file on Windows: made, owner only (a protected DACL with the
// user alone), loaded, refused with a wrong password, and a wallet made by the
// Linux build opened here (VELQUOR_LINUX_WALLET_DIR, a Windows path, holding
// wallet "linux" with the password in VELQUOR_LINUX_WALLET_PASSWORD and its
// address in VELQUOR_LINUX_WALLET_ADDRESS; scripts/cross-windows makes it).
#include "platform/os_words.h"
#include "wallet/address.h"
#include "wallet/legacy_password.h"
#include "wallet/private_file.h"
#include "wallet/system_text.h"
#include "wallet/wallet.h"
#include "wallet/wallet_directory.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace {

std::string error_text(void (*action)(const std::string&), const std::string& dir) {
  try {
    action(dir);
  } catch (const std::runtime_error& error) {
    return error.what();
  }
  return "(no exception)";
}

struct Entry {
  BYTE type;
  bool user;   // the current user's SID
  bool world;  // Everyone (S-1-1-0)
  std::string sid;
};

struct Access {
  bool ok = false;             // the descriptor could be read
  bool protected_dacl = false; // nothing inherited from the folder
  std::vector<Entry> entries;
  bool owned_by_user = false;
};

// Wine keeps no Windows descriptor for a file; it reports one made from the
// Unix mode bits, which say only owner, group and others.
bool under_wine() {
  HMODULE ntdll = GetModuleHandleA("ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

std::vector<BYTE> current_user() {
  HANDLE token = nullptr;
  OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token);
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<BYTE> buffer(size);
  GetTokenInformation(token, TokenUser, buffer.data(), size, &size);
  CloseHandle(token);
  return buffer;
}

Access access_of(const std::string& path) {
  Access a;
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (GetNamedSecurityInfoA(path.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                            &owner, nullptr, &dacl, nullptr, &sd) != ERROR_SUCCESS) {
    return a;
  }
  const std::vector<BYTE> user_buffer = current_user();
  PSID user = reinterpret_cast<const TOKEN_USER*>(user_buffer.data())->User.Sid;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  GetSecurityDescriptorControl(sd, &control, &revision);
  a.ok = dacl != nullptr;
  a.protected_dacl = (control & SE_DACL_PROTECTED) != 0;
  a.owned_by_user = owner != nullptr && EqualSid(owner, user);
  for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace)) continue;
    const auto* header = static_cast<const ACE_HEADER*>(ace);
    Entry e{header->AceType, false, false, ""};
    if (header->AceType == ACCESS_ALLOWED_ACE_TYPE) {
      PSID sid = &static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart;
      e.user = EqualSid(sid, user) != 0;
      SID_IDENTIFIER_AUTHORITY world_authority = SECURITY_WORLD_SID_AUTHORITY;
      PSID world = nullptr;
      if (AllocateAndInitializeSid(&world_authority, 1, SECURITY_WORLD_RID, 0, 0, 0, 0, 0, 0, 0, &world)) {
        e.world = EqualSid(sid, world) != 0;
        FreeSid(world);
      }
      char* text = nullptr;
      if (ConvertSidToStringSidA(sid, &text)) {
        e.sid = text;
        LocalFree(text);
      }
    }
    a.entries.push_back(e);
  }
  LocalFree(sd);
  return a;
}

void expect_owner_only(const std::string& path) {
  SCOPED_TRACE(path);
  const Access a = access_of(path);
  ASSERT_TRUE(a.ok) << "no DACL: everyone has access";
  EXPECT_TRUE(a.owned_by_user);
  if (under_wine()) {
    // What Wine can show: nothing for Everyone (the Unix "others").
    for (const Entry& e : a.entries) EXPECT_FALSE(e.world) << e.sid;
    EXPECT_FALSE(a.entries.empty());
    return;
  }
  EXPECT_TRUE(a.protected_dacl) << "the folder's entries would be inherited";
  ASSERT_EQ(a.entries.size(), 1u);
  EXPECT_EQ(a.entries[0].type, ACCESS_ALLOWED_ACE_TYPE);
  EXPECT_TRUE(a.entries[0].user) << "the one entry must be the user's, not " << a.entries[0].sid;
}

}  // namespace

TEST(WindowsWallet, CreatedOwnerOnlyLoadsAndRefusesAWrongPassword) {
  test_support::TempDir tmp;
  const std::string dir = tmp.path() + "\\wallets";
  const Wallet created = create_wallet(dir, "w", "correct horse 7");
  EXPECT_TRUE(is_valid_address(created.address));
  const std::string path = wallet_file_path(dir, "w");
  expect_owner_only(dir);
  expect_owner_only(path);

  const std::string text = test_support::read_file(path);
  EXPECT_EQ(text.find('\r'), std::string::npos) << "the same bytes as on any other system";
  EXPECT_NE(text.back(), '\n');

  const Wallet loaded = load_wallet(dir, "w", "correct horse 7");
  EXPECT_EQ(loaded.address, created.address);
  EXPECT_EQ(loaded.public_key_hex, created.public_key_hex);
  EXPECT_EQ(error_text([](const std::string& d) { load_wallet(d, "w", "correct horse 8"); }, dir),
            "Incorrect password.");
  // The directory exists now: a second wallet goes beside the first, and
  // the first is never overwritten.
  EXPECT_NO_THROW(create_wallet(dir, "v", "other"));
  EXPECT_EQ(error_text([](const std::string& d) { create_wallet(d, "w", "x"); }, dir),
            "A wallet named 'w' already exists at " + display_path(path) + ". Choose another name.");
  EXPECT_EQ(test_support::read_file(path), text);
}

TEST(WindowsWallet, OpensAWalletMadeOnLinux) {
  const char* dir = std::getenv("VELQUOR_LINUX_WALLET_DIR");
  const char* password = std::getenv("VELQUOR_LINUX_WALLET_PASSWORD");
  const char* address = std::getenv("VELQUOR_LINUX_WALLET_ADDRESS");
  if (dir == nullptr || password == nullptr || address == nullptr) {
    GTEST_SKIP() << "no wallet made on Linux given";
  }
  const Wallet loaded = load_wallet(dir, "linux", password);
  EXPECT_EQ(loaded.address, address);
  EXPECT_EQ(error_text([](const std::string& d) { load_wallet(d, "linux", "not it"); }, dir), "Incorrect password.");
}

namespace {

struct Grant {
  WELL_KNOWN_SID_TYPE who;  // WinNullSid: the current user
  ACCESS_MASK rights;
  BYTE flags = 0;
};

// An access list with the entries, all of them "allowed".
std::vector<DWORD> access_list(const std::vector<Grant>& grants) {
  const std::vector<BYTE> user_buffer = current_user();
  PSID user = reinterpret_cast<const TOKEN_USER*>(user_buffer.data())->User.Sid;
  std::vector<DWORD> acl(1024);
  InitializeAcl(reinterpret_cast<ACL*>(acl.data()), static_cast<DWORD>(acl.size() * sizeof(DWORD)), ACL_REVISION);
  for (const Grant& g : grants) {
    BYTE sid[SECURITY_MAX_SID_SIZE];
    DWORD size = sizeof sid;
    PSID who = user;
    if (g.who != WinNullSid) {
      EXPECT_TRUE(CreateWellKnownSid(g.who, nullptr, sid, &size));
      who = sid;
    }
    EXPECT_TRUE(AddAccessAllowedAceEx(reinterpret_cast<ACL*>(acl.data()), ACL_REVISION, g.flags, g.rights, who));
  }
  return acl;
}

}  // namespace

// The rule for a secret file on Windows, on access lists made here: refused
// when Everyone, Authenticated Users or Users may read it (its content; an
// entry that only applies to what is made inside a folder does not count).
TEST(WindowsSecretFile, ReadersInTheAccessList) {
  const struct {
    const char* name;
    std::vector<Grant> grants;
    std::string readers;
  } cases[] = {
      {"the user alone", {{WinNullSid, FILE_ALL_ACCESS}}, ""},
      {"and Everyone", {{WinNullSid, FILE_ALL_ACCESS}, {WinWorldSid, GENERIC_READ}}, "Everyone"},
      {"Users", {{WinBuiltinUsersSid, FILE_GENERIC_READ}}, "Users"},
      {"Authenticated Users", {{WinAuthenticatedUserSid, FILE_READ_DATA}}, "Authenticated Users"},
      {"Everyone and Users", {{WinBuiltinUsersSid, GENERIC_ALL}, {WinWorldSid, FILE_ALL_ACCESS}}, "Everyone, Users"},
      {"Everyone may only write", {{WinWorldSid, FILE_WRITE_DATA | FILE_APPEND_DATA}}, ""},
      {"for what is made inside only", {{WinWorldSid, GENERIC_READ, OBJECT_INHERIT_ACE | INHERIT_ONLY_ACE}}, ""},
      {"administrators and the system", {{WinBuiltinAdministratorsSid, FILE_ALL_ACCESS}, {WinLocalSystemSid, FILE_ALL_ACCESS}}, ""},
  };
  for (const auto& c : cases) {
    std::vector<DWORD> acl = access_list(c.grants);
    EXPECT_EQ(readers_in_access_list(reinterpret_cast<const ACL*>(acl.data())), c.readers) << c.name;
  }
  EXPECT_EQ(readers_in_access_list(nullptr), "Everyone (the file has no access list)");
}

// On a file: Everyone's read access refuses it, in words, with the command
// that mends it; the user's alone lets it be read. Each file gets its access
// list as it is made (Wine turns that into the Unix mode it reports back).
TEST(WindowsSecretFile, AFileEveryoneMayReadIsRefused) {
  test_support::TempDir tmp;
  auto make = [&](const std::string& name, const std::vector<Grant>& grants) {
    std::vector<DWORD> acl = access_list(grants);
    SECURITY_DESCRIPTOR descriptor{};
    InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION);
    SetSecurityDescriptorDacl(&descriptor, TRUE, reinterpret_cast<ACL*>(acl.data()), FALSE);
    SetSecurityDescriptorControl(&descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED);
    SECURITY_ATTRIBUTES attributes{sizeof attributes, &descriptor, FALSE};
    const std::string path = tmp.path() + "\\" + name;
    HANDLE file = CreateFileW(widen(path).c_str(), GENERIC_WRITE, 0, &attributes, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                              nullptr);
    EXPECT_NE(file, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    WriteFile(file, "secret\r\n", 8, &written, nullptr);
    CloseHandle(file);
    return path;
  };
  const std::string open = make("open.txt", {{WinNullSid, FILE_ALL_ACCESS}, {WinWorldSid, FILE_GENERIC_READ}});
  const std::string own = make("own.txt", {{WinNullSid, FILE_ALL_ACCESS}});
  std::string content, why;
  EXPECT_EQ(read_secret_file(open, SecretFileRules{4096}, content, why), ReadSecretResult::refused);
  EXPECT_EQ(why, "is readable by Everyone (remove them under Properties > Security, or run: icacls " + open +
                     " /inheritance:r /grant:r \"%USERNAME%:F\")");
  EXPECT_EQ(read_secret_file(own, SecretFileRules{4096}, content, why), ReadSecretResult::read) << why;
  EXPECT_EQ(content, "secret\r\n");
}

// Text outside the code page, through the wide functions: a variable's
// value, a wallet folder, a password.
TEST(WindowsText, VariablesFoldersAndPasswordsOutsideTheCodePage) {
  ASSERT_TRUE(SetEnvironmentVariableW(L"VELQUOR_TEXT_TEST", L"\u5bc6\u7801 p\u00e4ssw\u00f6rd"));
  EXPECT_EQ(environment_variable("VELQUOR_TEXT_TEST"), std::optional<std::string>("密码 pässwörd"));
  ASSERT_TRUE(SetEnvironmentVariableW(L"VELQUOR_TEXT_TEST", L""));
  EXPECT_EQ(environment_variable("VELQUOR_TEXT_TEST"), std::optional<std::string>(""));
  ASSERT_TRUE(SetEnvironmentVariableW(L"VELQUOR_TEXT_TEST", nullptr));
  EXPECT_EQ(environment_variable("VELQUOR_TEXT_TEST"), std::nullopt);

  test_support::TempDir tmp;
  const std::string dir = tmp.path() + "\\Кошелёк";
  const Wallet created = create_wallet(dir, "密码", "密码密码密码");
  EXPECT_NE(GetFileAttributesW((widen(tmp.path()) + L"\\\u041a\u043e\u0448\u0435\u043b\u0451\u043a\\wallet_\u5bc6\u7801.json").c_str()),
            INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(load_wallet(dir, "密码", "密码密码密码").address, created.address);
  EXPECT_THROW(load_wallet(dir, "密码", "??????"), IncorrectPassword);
}

// The bytes an older build took for a password: those of the active code
// page, only where they differ and every character has its own place there.
TEST(WindowsText, ActiveCodePageFormOfAPassword) {
  if (GetACP() != 1252) GTEST_SKIP() << "the cases are for code page 1252; this system has " << GetACP();
  const std::optional<LegacyPassword> german = active_code_page_password("pässwörd");
  ASSERT_TRUE(german);
  EXPECT_EQ(german->bytes, "p\xe4ssw\xf6rd");
  EXPECT_EQ(german->code_page, "1252");
  EXPECT_FALSE(active_code_page_password("plain ascii"));  // the same bytes
  EXPECT_FALSE(active_code_page_password("密码密码密码"));   // "??????" was never this password
  EXPECT_FALSE(active_code_page_password("pässwörd 密码"));
  EXPECT_FALSE(active_code_page_password("\xc4\x80"));  // A with macron: 1252 would best-fit it to "A"

  // A wallet the old build made with it opens, and says so.
  test_support::TempDir tmp;
  const std::string dir = tmp.path() + "\\wallets";
  const Wallet made = create_wallet(dir, "old", "p\xe4ssw\xf6rd");
  const UnlockedWallet unlocked = unlock_wallet(dir, "old", "pässwörd");
  EXPECT_EQ(unlocked.wallet.address, made.address);
  EXPECT_EQ(unlocked.legacy_code_page, std::optional<std::string>("1252"));
}
