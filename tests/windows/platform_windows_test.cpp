// The Windows branches of the platform's small helpers, under Wine: OpenSSL's
// configuration file is never read, failures are told in words, paths come
// out as Windows shows them, and the console note for a program started from
// Explorer.
#include "platform/console_window.h"
#include "platform/crypto_init.h"
#include "platform/error_text.h"
#include "platform/os_words.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <openssl/evp.h>
#include <openssl/ssl.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace {

// A configuration that, once loaded, lets no digest be fetched (it asks for
// the FIPS provider, which this build does not have). The environment names
// it, as a user or a planted file at OPENSSLDIR would.
TEST(CryptoInit, NoConfigurationFileIsReadEvenWhenTlsAsksForOne) {
  const test_support::TempDir dir;
  const std::string conf = dir.path() + "/openssl.cnf";
  std::ofstream(conf) << "openssl_conf = init\n[init]\nalg_section = algs\n[algs]\ndefault_properties = fips=yes\n";
  ASSERT_EQ(_putenv_s("OPENSSL_CONF", conf.c_str()), 0);

  init_crypto_library();
  // What libcurl asks for when it sets TLS up.
  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_CONFIG, nullptr);
  EVP_MD* sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  EXPECT_NE(sha256, nullptr) << "the configuration at OPENSSL_CONF was loaded";
  EVP_MD_free(sha256);
}

TEST(ErrorText, FailuresOfRealCallsAreWords) {
  // A file that is not there.
  const HANDLE missing = CreateFileW(L"C:\\velquor-no-such-folder\\no-such-file", GENERIC_READ, 0, nullptr,
                                     OPEN_EXISTING, 0, nullptr);
  ASSERT_EQ(missing, INVALID_HANDLE_VALUE);
  const std::string file_text = os_error_text(last_os_error());
  EXPECT_NE(file_text.rfind("error ", 0), 0u) << file_text;
  EXPECT_FALSE(file_text.empty());

  // A port that is taken: the API's "cannot listen" reason.
  WSADATA data;
  ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
  const SOCKET first = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  const SOCKET second = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  ASSERT_NE(first, INVALID_SOCKET);
  ASSERT_NE(second, INVALID_SOCKET);
  BOOL exclusive = TRUE;
  setsockopt(first, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive), sizeof exclusive);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(first, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(first, 1), 0);
  int length = sizeof address;
  getsockname(first, reinterpret_cast<sockaddr*>(&address), &length);
  const int clash = bind(second, reinterpret_cast<sockaddr*>(&address), sizeof address);
  const unsigned long code = last_socket_error();
  closesocket(second);
  closesocket(first);
  WSACleanup();
  ASSERT_EQ(clash, SOCKET_ERROR);
  EXPECT_EQ(code, static_cast<unsigned long>(WSAEADDRINUSE));
  const std::string socket_text = os_error_text(code);
  EXPECT_NE(socket_text.find("socket address"), std::string::npos) << socket_text;
  EXPECT_NE(socket_text.back(), '.');

  // A code no system knows still says which it was.
  EXPECT_EQ(os_error_text(0x2FFFFFFF), "error 805306367");
}

TEST(OsWords, WindowsNamesAndSeparators) {
  EXPECT_STREQ(LARGE_PAGES_WORDS, "large pages");
  EXPECT_STREQ(LARGE_PAGES_LABEL, "large pages");
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"C:\\Users\\bo/.tessamar/wallet_x.json", "C:\\Users\\bo\\.tessamar\\wallet_x.json"},
      {"./.tessamar", ".\\.tessamar"},
      {"\\\\server\\share/w", "\\\\server\\share\\w"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(display_path(c.in), c.out) << c.in;
}

TEST(ConsoleWindow, TheNoteTellsHowToRunFromATerminal) {
  const std::string note = own_console_note("velquor-miner.exe", "C:\\Users\\bo\\Downloads\\velquor", true);
  EXPECT_NE(note.find("velquor-miner.exe is a command-line program"), std::string::npos) << note;
  EXPECT_NE(note.find("C:\\Users\\bo\\Downloads\\velquor"), std::string::npos) << note;
  EXPECT_NE(note.find("velquor-miner.exe --help"), std::string::npos) << note;
  EXPECT_NE(note.find("README-windows.txt"), std::string::npos) << note;
  EXPECT_EQ(note.substr(note.size() - 36), "Press any key to close this window.\n");
  // Started with arguments (a shortcut): the error above it says enough.
  EXPECT_EQ(own_console_note("velquor-miner.exe", "C:\\x", false), "\nPress any key to close this window.\n");
}

// Started by a test runner, the console (if any) is shared or absent: the
// programs must not wait for a key then, or every scripted run would hang.
TEST(ConsoleWindow, NotOwnWhenAParentStartedTheProgram) {
  EXPECT_FALSE(console_window_is_own());
  hold_own_console_window(true);  // returns at once
}

}  // namespace
