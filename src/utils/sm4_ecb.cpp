/*
 * Decrypts hex-encoded SM4-ECB cipher text through OpenSSL's EVP interface and then removes a
 * trailing padding whose length is the last plaintext byte. Decrypt decodes the key and then the
 * cipher text with DecodeHex, and passes both to decryptBlocks. decryptBlocks checks the sizes and
 * decrypts with EVP's own padding switched off. Decrypt then removes the padding itself. Decode
 * failures are printed to stderr and also returned.
 */
#include "utils/sm4_ecb.hpp"

#include <cstdio>
#include <memory>

#include <openssl/evp.h>

namespace gw::utils {
namespace {

constexpr std::size_t kBlockSize = 16;

// Maps one hex digit of either case to 0..15, for example 'B' to 11, and any other character to
// -1.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// For example 'g' (0x67) gives "encoding/hex: invalid byte: U+0067 'g'". A non-printable byte such
// as 0x0a gives only the code point, because printing it as a character would put a control byte
// into the text.
Error invalidByte(char c) {
  char text[64];
  auto byte = static_cast<unsigned char>(c);
  if (byte >= 0x20 && byte < 0x7f) {
    std::snprintf(text, sizeof text, "encoding/hex: invalid byte: U+%04X '%c'", byte, c);
  } else {
    std::snprintf(text, sizeof text, "encoding/hex: invalid byte: U+%04X", byte);
  }
  return Error(text);
}

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// Accepts only a 16-byte key and non-empty cipher text made of whole 16-byte blocks. Because EVP
// padding is off, the output is exactly as long as the input.
Result<std::vector<std::uint8_t>> decryptBlocks(const std::vector<std::uint8_t>& key,
                                                const std::vector<std::uint8_t>& cipher_text) {
  if (key.size() != kBlockSize) {
    return Fail("sm4: invalid key size " + std::to_string(key.size()));
  }
  if (cipher_text.empty()) return Fail("sm4: cipher text is empty");
  if (cipher_text.size() % kBlockSize != 0) {
    return Fail("sm4: cipher text is not a whole number of blocks");
  }
  const EVP_CIPHER* cipher = EVP_sm4_ecb();
  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  if (cipher == nullptr || !ctx ||
      EVP_DecryptInit_ex(ctx.get(), cipher, nullptr, key.data(), nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1) {
    return Fail("sm4: cipher unavailable");
  }
  // Leaves one extra block of room. With padding off, DecryptFinal writes nothing, so tail stays
  // 0: 32 bytes in give written 32 and 32 bytes out.
  std::vector<std::uint8_t> plain(cipher_text.size() + kBlockSize);
  int written = 0;
  int tail = 0;
  if (EVP_DecryptUpdate(ctx.get(), plain.data(), &written, cipher_text.data(),
                        static_cast<int>(cipher_text.size())) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), plain.data() + written, &tail) != 1) {
    return Fail("sm4: decryption failed");
  }
  plain.resize(static_cast<std::size_t>(written + tail));
  return plain;
}

}  // namespace

Result<std::vector<std::uint8_t>> DecodeHex(std::string_view text) {
  std::vector<std::uint8_t> bytes;
  bytes.reserve(text.size() / 2);
  std::size_t i = 0;
  // Steps over pairs of characters. The test i + 1 < size stops before a lone last character. For
  // example "1f" gives (1 << 4) | 15 = 0x1f.
  for (; i + 1 < text.size(); i += 2) {
    int high = hexValue(text[i]);
    if (high < 0) return Fail(invalidByte(text[i]));
    int low = hexValue(text[i + 1]);
    if (low < 0) return Fail(invalidByte(text[i + 1]));
    bytes.push_back(static_cast<std::uint8_t>(high << 4 | low));
  }
  if (i < text.size()) {
    // An odd digit count: a bad last character is reported as such, a good one as the length.
    if (hexValue(text[i]) < 0) return Fail(invalidByte(text[i]));
    // For example "abc" ends here with the length error, while "abz" fails earlier on 'z'.
    return Fail("encoding/hex: odd length hex string");
  }
  return bytes;
}

// The key is decoded before the cipher text, so when both are bad, the key's error is the one
// reported.
Result<std::string> Decrypt(std::string_view cipher_hex, std::string_view key_hex) {
  auto key = DecodeHex(key_hex);
  if (!key) {
    std::fprintf(stderr, "Decode key to []byte err due to: %s\n", key.error().message().c_str());
    return Fail(key.error());
  }
  auto cipher_text = DecodeHex(cipher_hex);
  if (!cipher_text) {
    std::fprintf(stderr, "Decode chiperText to []byte err due to: %s\n",
                 cipher_text.error().message().c_str());
    return Fail(cipher_text.error());
  }
  auto plain = decryptBlocks(*key, *cipher_text);
  if (!plain) return Fail(plain.error());

  // The last byte says how many bytes of padding to drop; the padding itself is not checked.
  std::size_t padding = plain->back();
  // plain is never empty here, because decryptBlocks refuses empty input. A 32-byte plaintext
  // ending in 0x05 yields 27 bytes, 0 drops nothing, and a value above 32 fails.
  if (padding > plain->size()) return Fail("sm4: invalid padding size " + std::to_string(padding));
  return std::string(plain->begin(), plain->end() - static_cast<std::ptrdiff_t>(padding));
}

}  // namespace gw::utils
