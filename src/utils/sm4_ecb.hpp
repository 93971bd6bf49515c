#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace gw::utils {

// Decodes hexadecimal text (either case) into bytes.
Result<std::vector<std::uint8_t>> DecodeHex(std::string_view text);

// Decrypts SM4-ECB cipher text given as hexadecimal with a 128-bit key given as hexadecimal, and
// strips the trailing padding whose length is the last decrypted byte.
Result<std::string> Decrypt(std::string_view cipher_hex, std::string_view key_hex);

}  // namespace gw::utils
