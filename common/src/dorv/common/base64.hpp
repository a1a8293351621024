// Base64 of RFC 4648 with the standard alphabet ("+" and "/") and "=" padding.
//
// The decoder is strict: it accepts only the canonical encoding (length a multiple of four,
// padding only at the end, unused trailing bits zero, no whitespace), so one byte string has
// exactly one accepted text. Its error says what was wrong and where.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dorv/common/result.hpp"
#include "dorv/common/secret_string.hpp"

namespace dorv {

std::string base64_encode(std::span<const std::uint8_t> bytes);
std::string base64_encode(std::string_view bytes);
// The same encoding appended to a secret's buffer (reserved first, so no unwiped copy of a
// partial encoding is left behind by growth).
void base64_encode_append(std::string_view bytes, SecretString& out);

Result<std::vector<std::uint8_t>> base64_decode(std::string_view text);

}  // namespace dorv
