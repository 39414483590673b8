// A wallet file opened with load_wallet.
//
// Input: the first byte picks the form, the rest is the content.
//   even first byte: the rest is the whole wallet file;
//   odd first byte:  the rest is the PEM text, put into an otherwise valid
//                    wallet whose "address" is that of the seed key, so that
//                    a PEM text that still decrypts gets through every check.
// The file is written, owner-only, to a private temporary directory and
// opened with a fixed password. Properties: only the wallet's own runtime
// errors come out, never the JSON library's; a file that is empty or over
// 64 KiB is refused before it is parsed; text that is not JSON, that the
// bounded parser refuses, or that lacks a member or has one of the wrong type
// is told as a damaged wallet file ("wallet file PATH is damaged (...);
// restore it from your backup"); a wallet that opens carries the file's
// address, which is well formed, and 64 lower-case hex digits of public key.
#include "tests/fuzz/fuzz_answer.h"
#include "tests/fuzz/fuzz_support.h"
#include "wallet/address.h"
#include "wallet/bounded_json.h"
#include "wallet/wallet.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <stdexcept>
#include <string>

using nlohmann::json;

namespace {

const std::string kPassword = "fuzz-password";
const std::string kName = "fuzz";
// The address of the Ed25519 key in the seed wallets.
const std::string kSeedAddress = "VELdb8d8041e9e600a8c89738c84d39f4ef601b9bc5";

std::string g_directory;
std::string g_path;

void remove_scratch() {
  std::remove(g_path.c_str());
  std::remove(g_directory.c_str());
}

// A JSON string of arbitrary bytes: quote, backslash, control bytes and bytes
// of 128 and above as \u escapes, so that every input reaches the PEM reader.
std::string quote_bytes(const std::string& bytes) {
  std::string out = "\"";
  for (unsigned char c : bytes) {
    if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", c);
      out += escape;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

bool is_lower_hex(const std::string& text) {
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

enum class Family { damaged, wallet_error };

// A wallet file is refused unread above this size (wallet/wallet_file.cpp).
constexpr size_t kMaxWalletFileBytes = 65536;

// Which family of error the file must end in, if it does not open.
Family expected_family(const std::string& content) {
  // A file too large to be a wallet, or an empty one, is refused before it
  // is parsed.
  if (content.size() > kMaxWalletFileBytes || content.empty()) return Family::wallet_error;
  // The loader refuses, as parse errors, two texts the library alone would
  // take: one with a NUL byte (the library stops reading there) and one nested
  // deeper than MAX_JSON_DEPTH.
  const json document = fuzz::reference_bounded(content);
  if (document.is_discarded()) return Family::damaged;
  const bool members_readable = document.is_object() &&
                                document.contains("encrypted_private_key_pem") &&
                                document.at("encrypted_private_key_pem").is_string() &&
                                document.contains("address") && document.at("address").is_string();
  return members_readable ? Family::wallet_error : Family::damaged;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/velquor-fuzz-wallet-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    std::abort();
  }
  // Wallet files are owner-only: the loader refuses one others may read.
  ::umask(077);
  g_directory = pattern;
  g_path = g_directory + "/wallet_" + kName + ".json";
  std::atexit(remove_scratch);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string content = (data[0] & 1) == 0
                                  ? rest
                                  : "{\"address\": \"" + kSeedAddress +
                                        "\", \"encrypted_private_key_pem\": " + quote_bytes(rest) +
                                        ", \"name\": \"fuzz\"}";
  {
    std::ofstream out(g_path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out) fuzz::fail("could not write the scratch wallet file", g_path);
  }

  const Family family = expected_family(content);
  try {
    const Wallet wallet = load_wallet(g_directory, kName, kPassword);
    fuzz::check(family == Family::wallet_error, "a wallet opened from a file that is not one");
    const json document = json::parse(content);
    fuzz::check(wallet.key != nullptr, "an opened wallet without a key");
    fuzz::check(wallet.address == document.at("address").get<std::string>(),
                "the opened wallet's address is not the file's", wallet.address);
    fuzz::check(fuzz::reference_is_address(wallet.address), "a malformed address opened",
                wallet.address);
    fuzz::check(wallet.public_key_hex.size() == 64 && is_lower_hex(wallet.public_key_hex),
                "public key hex", wallet.public_key_hex);
  } catch (const json::exception& e) {
    fuzz::fail("a JSON library error came out of the loader", e.what());
  } catch (const std::runtime_error& e) {
    const std::string text = e.what();
    const bool told_damaged = text.starts_with("wallet file " + g_path + " is damaged (") &&
                              text.ends_with("); restore it from your backup");
    if (family == Family::damaged) fuzz::check(told_damaged, "a damaged file not told as damaged", text);
    fuzz::check(text.find(kPassword) == std::string::npos, "the password in an error", text);
  } catch (const std::exception& e) {
    fuzz::fail("an error of an unexpected type", e.what());
  }
  return 0;
}
