#include "base64.hpp"

namespace dravenor::base64 {
namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The value of every byte: 0 to 63 for a symbol of the alphabet, pad for "=", invalid otherwise.
constexpr std::uint8_t pad = 64;
constexpr std::uint8_t invalid = 255;

struct DecodeTable {
    std::uint8_t value[256];
    constexpr DecodeTable() : value{} {
        for (auto& v : value) v = invalid;
        for (int i = 0; i < 64; ++i) value[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
        value[static_cast<unsigned char>('=')] = pad;
    }
};
constexpr DecodeTable table;

std::uint8_t value_of(char c) { return table.value[static_cast<unsigned char>(c)]; }

Error invalid_symbol(unsigned char c, std::size_t offset) {
    return fail("Invalid symbol " + std::to_string(c) + ", offset " + std::to_string(offset) + ".");
}

// The fault in a text whose byte at offset is not a symbol. An "=" is padding only when no
// symbol follows it, so an "=" with a symbol after it is the first fault, even when another
// stray byte lies between them; otherwise the first byte that is neither a symbol nor "=" is.
Error first_invalid_symbol(std::string_view text, std::size_t offset) {
    auto c = static_cast<unsigned char>(text[offset]);
    if (c != '=') return invalid_symbol(c, offset);
    std::size_t stray = std::string_view::npos;
    for (std::size_t i = offset + 1; i < text.size(); ++i) {
        std::uint8_t v = value_of(text[i]);
        if (v < pad) return invalid_symbol('=', offset);
        if (v == invalid && stray == std::string_view::npos) stray = i;
    }
    if (stray == std::string_view::npos) return invalid_symbol('=', offset);
    return invalid_symbol(static_cast<unsigned char>(text[stray]), stray);
}

}  // namespace

std::string encode(const void* data, std::size_t size) {
    const auto* in = static_cast<const std::uint8_t*>(data);
    // Written in place: the store encodes every sealed file, some of them megabytes long.
    std::string out((size + 2) / 3 * 4, '\0');
    char* dst = out.data();
    std::size_t i = 0;
    for (; i + 3 <= size; i += 3) {
        std::uint32_t v = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8) | in[i + 2];
        dst[0] = alphabet[(v >> 18) & 63];
        dst[1] = alphabet[(v >> 12) & 63];
        dst[2] = alphabet[(v >> 6) & 63];
        dst[3] = alphabet[v & 63];
        dst += 4;
    }
    std::size_t rest = size - i;
    if (rest == 1) {
        std::uint32_t v = std::uint32_t{in[i]} << 16;
        dst[0] = alphabet[(v >> 18) & 63];
        dst[1] = alphabet[(v >> 12) & 63];
        dst[2] = '=';
        dst[3] = '=';
    } else if (rest == 2) {
        std::uint32_t v = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8);
        dst[0] = alphabet[(v >> 18) & 63];
        dst[1] = alphabet[(v >> 12) & 63];
        dst[2] = alphabet[(v >> 6) & 63];
        dst[3] = '=';
    }
    return out;
}

std::string encode(std::string_view bytes) { return encode(bytes.data(), bytes.size()); }
std::string encode(const Bytes& bytes) { return encode(bytes.data(), bytes.size()); }

Result<Bytes> decode(std::string_view text) {
    const std::size_t size = text.size();
    Bytes out(size / 4 * 3 + 3);
    std::uint8_t* dst = out.data();
    const char* src = text.data();

    // Whole groups of four symbols, the bulk of every text.
    std::size_t i = 0;
    for (; i + 4 <= size; i += 4) {
        std::uint8_t a = value_of(src[i]), b = value_of(src[i + 1]), c = value_of(src[i + 2]), d = value_of(src[i + 3]);
        if ((a | b | c | d) >= pad) break;
        std::uint32_t v = (std::uint32_t{a} << 18) | (std::uint32_t{b} << 12) | (std::uint32_t{c} << 6) | d;
        dst[0] = static_cast<std::uint8_t>(v >> 16);
        dst[1] = static_cast<std::uint8_t>(v >> 8);
        dst[2] = static_cast<std::uint8_t>(v);
        dst += 3;
    }

    // The rest: up to three more symbols, then nothing but padding.
    std::uint32_t acc = 0;
    std::size_t data_len = i;
    for (; data_len < size; ++data_len) {
        std::uint8_t v = value_of(src[data_len]);
        if (v >= pad) break;
        acc = (acc << 6) | v;
    }
    for (std::size_t j = data_len; j < size; ++j) {
        if (src[j] != '=') return first_invalid_symbol(text, data_len);
    }
    std::size_t padding = size - data_len;

    std::size_t tail = data_len % 4;
    if (tail == 1) return fail("Invalid input length: " + std::to_string(data_len));
    if (padding != (4 - tail) % 4) {
        // More than two "=" after a full group cannot be padding at all.
        if (padding > 2 && tail == 0 && data_len > 0) return invalid_symbol('=', data_len);
        return fail("Invalid padding");
    }
    if (tail != 0) {
        auto last = static_cast<unsigned char>(src[data_len - 1]);
        std::uint32_t unused_mask = tail == 2 ? 0x0F : 0x03;
        if (acc & unused_mask) {
            return fail("Invalid last symbol " + std::to_string(last) + ", offset " + std::to_string(data_len - 1) + ".");
        }
        if (tail == 2) {
            *dst++ = static_cast<std::uint8_t>(acc >> 4);
        } else {
            *dst++ = static_cast<std::uint8_t>(acc >> 10);
            *dst++ = static_cast<std::uint8_t>(acc >> 2);
        }
    }
    out.resize(static_cast<std::size_t>(dst - out.data()));
    return out;
}

}  // namespace dravenor::base64
