/*
 * Checks sign_message_b64 against published Ed25519 vectors, then the form of its output, its use
 * of the whole message and its error for a key of the wrong type. The vectors are kept as hex
 * text; from_hex and key_from_secret turn them into bytes and OpenSSL keys, and two later tests
 * borrow secret keys from the same table. An Ed25519 signature depends only on key and message,
 * which is why exact strings can be compared.
 */
#include "wallet/address.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <memory>
#include <string>
#include <vector>

namespace {

// Reads two digits at a time: af82 gives the bytes 0xaf and 0x82, and an empty string gives none.
// A single digit left at the end is dropped, so the input needs an even length.
std::vector<unsigned char> from_hex(const std::string& hex) {
  std::vector<unsigned char> bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// The secret is the 32-byte seed, from which OpenSSL works out the public key itself. The pointer
// is null when OpenSSL refuses the bytes.
KeyPtr key_from_secret(const std::string& secret_hex) {
  const auto secret = from_hex(secret_hex);
  return KeyPtr(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, secret.data(), secret.size()),
                EVP_PKEY_free);
}

// Ed25519 test vectors from RFC 8032, section 7.1 (TEST 1, TEST 2, TEST 3 and
// TEST SHA(abc)). The RFC gives the signatures in hex; `base64` is the same
// 64 bytes in standard Base64, checked against the hex below.
struct Vector {
  const char* name;
  const char* secret_key;
  const char* public_key;
  const char* message;
  const char* signature_hex;
  const char* base64;
};

const Vector kRfc8032[] = {
    {"TEST 1", "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b",
     "5VZDAMNgrHKQhuLMgG6CioSHfx645dl02HPgZSJJAVVfuIIVkKM7rMYeOXAc+bRr0lv18FlbviRlUUFDjnoQCw=="},
    {"TEST 2", "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00",
     "kqAJqfDUyrhyDoILX2QlQKKye1QWUD+Ps3YiI+vbadoIWsHkPhWZbkWPNhPQ8R2MOHsurrQwKu6wDSkWErsMAA=="},
    {"TEST 3", "c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a",
     "YpHWV97sJAJIJ+acOr4BowzlSKKEdDpEXjaA19taw6wY/5tTjRbykK5n92CYTcZZSnwV6XFu0o3AJ77O6h7ECg=="},
    {"TEST SHA(abc)", "833fe62409237b9d62ec77587520911e9a759cec1d19755b7da901b96dca3d42",
     "ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf",
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f",
     "dc2a4459e7369633a52b1bf277839a00201009a3efbf3ecb69bea2186c26b58909351fc9ac90b3ecfdfbc7c66431e0303dca179c138ac17ad9bef1177331a704",
     "3CpEWec2ljOlKxvyd4OaACAQCaPvvz7Lab6iGGwmtYkJNR/JrJCz7P37x8ZkMeAwPcoXnBOKwXrZvvEXczGnBA=="},
};

}  // namespace

TEST(Signature, Rfc8032Vectors) {
  for (const Vector& v : kRfc8032) {
    SCOPED_TRACE(v.name);
    // The Base64 column is the RFC's hex signature, re-encoded.
    unsigned char decoded[66];
    // 88 characters decode to 66 bytes, as EVP_DecodeBlock turns the two padding characters into
    // zero bytes; only the first 64 are the signature.
    ASSERT_EQ(EVP_DecodeBlock(decoded, reinterpret_cast<const unsigned char*>(v.base64), 88), 66);
    EXPECT_EQ(to_hex(decoded, 64), v.signature_hex);

    KeyPtr key = key_from_secret(v.secret_key);
    ASSERT_TRUE(key);
    unsigned char public_key[32];
    size_t length = sizeof public_key;
    ASSERT_EQ(EVP_PKEY_get_raw_public_key(key.get(), public_key, &length), 1);
    // Shows that the seed was loaded correctly, so a mismatch below points to the signing.
    EXPECT_EQ(to_hex(public_key, length), v.public_key);

    const auto message_bytes = from_hex(v.message);
    const std::string message(message_bytes.begin(), message_bytes.end());
    EXPECT_EQ(sign_message_b64(key.get(), message), v.base64);
  }
}

TEST(Signature, OneLineOf88CharactersEvenForEmptyAndLongMessages) {
  KeyPtr key = key_from_secret(kRfc8032[0].secret_key);
  // The explicit length keeps the part after the NUL; made from the bare literal, the string would
  // end after the a.
  for (const std::string& message : {std::string(), std::string(10000, 'x'), std::string("a\0b", 3)}) {
    const std::string text = sign_message_b64(key.get(), message);
    // 64 bytes are 21 full groups of 3 and one byte over, so 22 groups of 4 characters, the last
    // with two padding signs.
    EXPECT_EQ(text.size(), 88u);
    EXPECT_EQ(text.substr(86), "==");
    EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos);
  }
}

TEST(Signature, SignsEveryByteOfTheMessage) {
  KeyPtr key = key_from_secret(kRfc8032[1].secret_key);
  // Same text twice gives the same signature (Ed25519 is deterministic); text
  // after an embedded NUL still counts.
  EXPECT_EQ(sign_message_b64(key.get(), "share"), sign_message_b64(key.get(), "share"));
  // A signer that stopped at the NUL would see ab in both and give the same signature.
  EXPECT_NE(sign_message_b64(key.get(), std::string("ab\0c", 4)),
            sign_message_b64(key.get(), std::string("ab\0d", 4)));
}

TEST(Signature, KeyThatCannotSignIsReported) {
  // An X25519 key is a key-agreement key: the signing set-up refuses it.
  KeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"), EVP_PKEY_free);
  ASSERT_TRUE(key);
  try {
    sign_message_b64(key.get(), "x");
    // Reached only when the signing does not throw; FAIL then ends the test.
    FAIL() << "no exception";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "EVP_DigestSignInit failed");
  }
}
