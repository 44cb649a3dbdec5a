#include "base64.hpp"

namespace dravenor::base64 {
namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int symbol_value(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

Error invalid_symbol(unsigned char c, std::size_t offset) {
    return fail("Invalid symbol " + std::to_string(c) + ", offset " + std::to_string(offset) + ".");
}

}  // namespace

std::string encode(const void* data, std::size_t size) {
    const auto* in = static_cast<const std::uint8_t*>(data);
    std::string out;
    out.reserve((size + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= size; i += 3) {
        std::uint32_t v = (in[i] << 16) | (in[i + 1] << 8) | in[i + 2];
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += alphabet[v & 63];
    }
    std::size_t rest = size - i;
    if (rest == 1) {
        std::uint32_t v = in[i] << 16;
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += "==";
    } else if (rest == 2) {
        std::uint32_t v = (in[i] << 16) | (in[i + 1] << 8);
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

std::string encode(std::string_view bytes) { return encode(bytes.data(), bytes.size()); }
std::string encode(const Bytes& bytes) { return encode(bytes.data(), bytes.size()); }

Result<Bytes> decode(std::string_view text) {
    // The padding is the trailing run of "="; an "=" anywhere before it is a stray symbol.
    std::size_t data_len = text.size();
    while (data_len > 0 && text[data_len - 1] == '=') --data_len;
    std::size_t padding = text.size() - data_len;
    for (std::size_t i = 0; i < data_len; ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if (symbol_value(c) < 0) return invalid_symbol(c, i);
    }
    std::size_t tail = data_len % 4;
    if (tail == 1) return fail("Invalid input length: " + std::to_string(data_len));
    if (padding != (4 - tail) % 4) {
        // More than two "=" after a full group cannot be padding at all.
        if (padding > 2 && tail == 0 && data_len > 0) return invalid_symbol('=', data_len);
        return fail("Invalid padding");
    }
    if (tail != 0) {
        auto last = static_cast<unsigned char>(text[data_len - 1]);
        int unused_mask = tail == 2 ? 0x0F : 0x03;
        if (symbol_value(last) & unused_mask) {
            return fail("Invalid last symbol " + std::to_string(last) + ", offset " + std::to_string(data_len - 1) + ".");
        }
    }
    Bytes out;
    out.reserve(data_len / 4 * 3 + 2);
    std::uint32_t acc = 0;
    int bits = 0;
    for (std::size_t i = 0; i < data_len; ++i) {
        acc = (acc << 6) | static_cast<std::uint32_t>(symbol_value(static_cast<unsigned char>(text[i])));
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xFF));
        }
    }
    return out;
}

}  // namespace dravenor::base64
