// ASCII armor for everything this module writes: keys and messages.

#include "base64.hpp"
#include "pgp.hpp"
#include "vault.hpp"

namespace dravenor::pgp {
namespace {

constexpr std::size_t line_width = 64;

// RFC 4880 section 6.1.
std::uint32_t crc24(const std::vector<std::uint8_t>& bytes) {
    std::uint32_t crc = 0xB704CE;
    for (std::uint8_t b : bytes) {
        crc ^= static_cast<std::uint32_t>(b) << 16;
        for (int i = 0; i < 8; ++i) {
            crc <<= 1;
            // Bit 24 set after the shift means the value overflowed 24 bits; the generator
            // polynomial, which includes that bit, clears it and folds the remainder back.
            if (crc & 0x1000000) crc ^= 0x1864CFB;
        }
    }
    return crc & 0xFFFFFF;
}

}  // namespace

std::string armor(std::string_view block_name, const std::vector<std::uint8_t>& packets) {
    std::string body = base64::encode(packets);
    std::uint32_t crc = crc24(packets);
    // The CRC's low three octets, high first; three octets make exactly four Base64 characters, so
    // the checksum line has no padding.
    std::uint8_t crc_bytes[3] = {static_cast<std::uint8_t>(crc >> 16), static_cast<std::uint8_t>(crc >> 8),
                                 static_cast<std::uint8_t>(crc)};

    std::string out;
    // Estimate: the Base64, one newline per line, both block names and about 64 bytes of fixed
    // text.
    out.reserve(body.size() + body.size() / line_width + 2 * block_name.size() + 64);
    out += "-----BEGIN ";
    out += block_name;
    out += "-----\n\n";
    for (std::size_t at = 0; at < body.size(); at += line_width) {
        // Appending past the end copies only what remains, so the last line may be shorter.
        out.append(body, at, line_width);
        out += '\n';
    }
    out += '=';
    out += base64::encode(crc_bytes, sizeof crc_bytes);
    out += "\n-----END ";
    out += block_name;
    out += "-----\n";
    // The Base64 of a secret key is as secret as the key.
    vault::wipe(body);
    return out;
}

}  // namespace dravenor::pgp
