#pragma once
// Strict standard Base64 (RFC 4648 section 4): the "+/" alphabet, canonical "=" padding, no white
// space, zero unused bits in the last symbol. Every Base64 value the store writes is read with it.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "result.hpp"

namespace dravenor::base64 {

using Bytes = std::vector<std::uint8_t>;

// Always padded.
std::string encode(const void* data, std::size_t size);
std::string encode(std::string_view bytes);
std::string encode(const Bytes& bytes);

// Fails with "Invalid symbol {byte}, offset {n}.", "Invalid input length: {n}",
// "Invalid last symbol {byte}, offset {n}." or "Invalid padding".
Result<Bytes> decode(std::string_view text);

}  // namespace dravenor::base64
