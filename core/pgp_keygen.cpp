// Key-pair generation with a small packet writer of our own: no library at hand writes exactly
// this key (librnp always adds preference lists), and the packets are few and simple.
// Formats: RFC 4880 (packets, signatures), RFC 6637 (ECDH), EdDSA with the legacy algorithm 22.

#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <ctime>
#include <memory>

#include "pgp.hpp"
#include "text.hpp"
#include "vault.hpp"

namespace dravenor::pgp {
namespace {

using Bytes = std::vector<std::uint8_t>;

// RFC 4880 section 4.3 packet tags.
constexpr std::uint8_t tag_signature = 2;
constexpr std::uint8_t tag_secret_key = 5;
constexpr std::uint8_t tag_public_key = 6;
constexpr std::uint8_t tag_secret_subkey = 7;
constexpr std::uint8_t tag_user_id = 13;
constexpr std::uint8_t tag_public_subkey = 14;

constexpr std::uint8_t algo_ecdh = 18;
constexpr std::uint8_t algo_eddsa = 22;
constexpr std::uint8_t hash_sha256 = 8;
constexpr std::uint8_t cipher_aes128 = 7;

constexpr std::uint8_t sig_positive_certification = 0x13;
constexpr std::uint8_t sig_subkey_binding = 0x18;

// RFC 4880 section 5.2.3.1 subpacket types; 34 is the preferred AEAD list of the draft that
// librnp and GnuPG read for version 4 keys.
constexpr std::uint8_t sub_creation_time = 2;
constexpr std::uint8_t sub_pref_symmetric = 11;
constexpr std::uint8_t sub_issuer = 16;
constexpr std::uint8_t sub_pref_hash = 21;
constexpr std::uint8_t sub_pref_compression = 22;
constexpr std::uint8_t sub_primary_user_id = 25;
constexpr std::uint8_t sub_key_flags = 27;
constexpr std::uint8_t sub_features = 30;
constexpr std::uint8_t sub_issuer_fingerprint = 33;
constexpr std::uint8_t sub_pref_aead = 34;

// Curve OIDs without the DER tag and length (RFC 6637 section 11).
constexpr std::array<std::uint8_t, 9> oid_ed25519 = {0x2B, 0x06, 0x01, 0x04, 0x01, 0xDA, 0x47, 0x0F, 0x01};
constexpr std::array<std::uint8_t, 10> oid_curve25519 = {0x2B, 0x06, 0x01, 0x04, 0x01,
                                                         0x97, 0x55, 0x01, 0x05, 0x01};

struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// Secret bytes that are overwritten when they go out of scope.
struct SecretBytes {
    Bytes bytes;
    explicit SecretBytes(std::size_t size = 0) : bytes(size) {}
    SecretBytes(const SecretBytes&) = delete;
    SecretBytes& operator=(const SecretBytes&) = delete;
    ~SecretBytes() {
        if (!bytes.empty()) vault::wipe(bytes.data(), bytes.size());
    }
};

void put_u16(Bytes& out, std::uint32_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}

void put_u32(Bytes& out, std::uint32_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 24));
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}

void put(Bytes& out, const std::uint8_t* data, std::size_t size) { out.insert(out.end(), data, data + size); }
void put(Bytes& out, const Bytes& data) { put(out, data.data(), data.size()); }

// RFC 4880 section 3.2: bit count, then the big-endian value without leading zero octets.
void put_mpi(Bytes& out, const std::uint8_t* data, std::size_t size) {
    while (size > 0 && *data == 0) {
        ++data;
        --size;
    }
    std::uint32_t bits = 0;
    if (size > 0) {
        std::uint8_t top = data[0];
        int top_bits = 0;
        while (top) {
            ++top_bits;
            top >>= 1;
        }
        bits = static_cast<std::uint32_t>((size - 1) * 8 + top_bits);
    }
    put_u16(out, bits);
    put(out, data, size);
}

// RFC 4880 section 4.2.2: new-format header with a definite length.
void put_packet(Bytes& out, std::uint8_t tag, const Bytes& body) {
    out.push_back(static_cast<std::uint8_t>(0xC0 | tag));
    std::size_t n = body.size();
    if (n < 192) {
        out.push_back(static_cast<std::uint8_t>(n));
    } else if (n < 8384) {
        n -= 192;
        out.push_back(static_cast<std::uint8_t>((n >> 8) + 192));
        out.push_back(static_cast<std::uint8_t>(n));
    } else {
        out.push_back(0xFF);
        put_u32(out, static_cast<std::uint32_t>(n));
    }
    put(out, body);
}

// RFC 4880 section 5.2.3.1; every subpacket here is shorter than 192 octets.
void put_subpacket(Bytes& out, std::uint8_t type, const Bytes& data) {
    out.push_back(static_cast<std::uint8_t>(data.size() + 1));
    out.push_back(type);
    put(out, data);
}

Result<Bytes> digest(const EVP_MD* md, const Bytes& data) {
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int size = 0;
    if (EVP_Digest(data.data(), data.size(), out.data(), &size, md, nullptr) != 1)
        return fail(vault::openssl_error("EVP_Digest"));
    out.resize(size);
    return out;
}

std::uint32_t now_seconds() { return static_cast<std::uint32_t>(std::time(nullptr)); }

struct PublicKey {
    Bytes body;         // the public-key packet body, also the start of the secret one
    Bytes fingerprint;  // RFC 4880 section 12.2
};

Result<PublicKey> public_key(std::uint32_t created, std::uint8_t algo, const std::uint8_t* oid, std::size_t oid_size,
                             const Bytes& point) {
    PublicKey key;
    key.body.push_back(4);
    put_u32(key.body, created);
    key.body.push_back(algo);
    key.body.push_back(static_cast<std::uint8_t>(oid_size));
    put(key.body, oid, oid_size);
    Bytes native_point{0x40};  // RFC 6637 section 6: the prefix of a native point encoding
    put(native_point, point);
    put_mpi(key.body, native_point.data(), native_point.size());
    if (algo == algo_ecdh) {
        // RFC 6637 section 9: KDF parameters (length 3, reserved 1, hash, key wrap).
        put(key.body, Bytes{3, 1, hash_sha256, cipher_aes128});
    }

    Bytes hashed{0x99};
    put_u16(hashed, static_cast<std::uint32_t>(key.body.size()));
    put(hashed, key.body);
    auto fp = digest(EVP_sha1(), hashed);
    if (!fp) return fp.take_error();
    key.fingerprint = std::move(*fp);
    return key;
}

// The secret-key packet body: public part, S2K usage 0 (unprotected), the secret MPI and its
// two-octet checksum (RFC 4880 section 5.5.3).
void secret_key_body(Bytes& out, const PublicKey& key, const Bytes& secret_value) {
    put(out, key.body);
    out.push_back(0);
    std::size_t start = out.size();
    put_mpi(out, secret_value.data(), secret_value.size());
    std::uint32_t sum = 0;
    for (std::size_t i = start; i < out.size(); ++i) sum += out[i];
    put_u16(out, sum & 0xFFFF);
}

void put_key_for_hash(Bytes& out, const PublicKey& key) {
    out.push_back(0x99);
    put_u16(out, static_cast<std::uint32_t>(key.body.size()));
    put(out, key.body);
}

// A version 4 signature by the Ed25519 primary key over `signed_data` (the key, user id or
// subkey material as RFC 4880 section 5.2.4 lays it out).
Result<Bytes> signature(EVP_PKEY* signer, const PublicKey& primary, std::uint8_t type, const Bytes& hashed_subpackets,
                        const Bytes& signed_data) {
    Bytes hashed_part{4, type, algo_eddsa, hash_sha256};
    put_u16(hashed_part, static_cast<std::uint32_t>(hashed_subpackets.size()));
    put(hashed_part, hashed_subpackets);

    Bytes to_hash = signed_data;
    put(to_hash, hashed_part);
    to_hash.push_back(4);
    to_hash.push_back(0xFF);
    put_u32(to_hash, static_cast<std::uint32_t>(hashed_part.size()));
    auto hash = digest(EVP_sha256(), to_hash);
    if (!hash) return hash.take_error();

    // EdDSA in OpenPGP signs the digest itself as the Ed25519 message.
    MdCtx ctx(EVP_MD_CTX_new());
    if (!ctx) return fail(vault::openssl_error("EVP_MD_CTX_new"));
    std::uint8_t sig[64];
    std::size_t sig_size = sizeof sig;
    if (EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, signer) != 1 ||
        EVP_DigestSign(ctx.get(), sig, &sig_size, hash->data(), hash->size()) != 1 || sig_size != sizeof sig)
        return fail(vault::openssl_error("EVP_DigestSign"));

    Bytes unhashed;
    put_subpacket(unhashed, sub_issuer, Bytes(primary.fingerprint.end() - 8, primary.fingerprint.end()));

    Bytes body = hashed_part;
    put_u16(body, static_cast<std::uint32_t>(unhashed.size()));
    put(body, unhashed);
    put(body, hash->data(), 2);
    put_mpi(body, sig, 32);
    put_mpi(body, sig + 32, 32);
    return body;
}

Bytes u32_bytes(std::uint32_t v) {
    Bytes out;
    put_u32(out, v);
    return out;
}

Bytes issuer_fingerprint(const PublicKey& key) {
    Bytes out{4};
    put(out, key.fingerprint);
    return out;
}

// Raw key pair of the given OpenSSL type from 32 secret bytes.
Result<Pkey> raw_key(int type, const Bytes& secret, Bytes& public_out) {
    Pkey key(EVP_PKEY_new_raw_private_key(type, nullptr, secret.data(), secret.size()));
    if (!key) return fail(vault::openssl_error("EVP_PKEY_new_raw_private_key"));
    std::size_t size = 32;
    public_out.assign(size, 0);
    if (EVP_PKEY_get_raw_public_key(key.get(), public_out.data(), &size) != 1 || size != 32)
        return fail(vault::openssl_error("EVP_PKEY_get_raw_public_key"));
    return key;
}

}  // namespace

std::string user_id_for(std::string_view name, std::string_view email) {
    std::string id;
    if (!text::trim(name).empty()) {
        id += name;
        id += ' ';
    }
    id += '<';
    id += email;
    id += '>';
    return id;
}

Result<KeyPair> generate_key_pair(std::string_view name, std::string_view email) {
    std::string uid = user_id_for(name, email);

    // Primary: Ed25519 from a random seed; the seed is the secret value OpenPGP stores.
    SecretBytes seed(32);
    if (auto st = vault::random_bytes(seed.bytes.data(), seed.bytes.size()); !st) return st.take_error();
    Bytes primary_point;
    auto signer = raw_key(EVP_PKEY_ED25519, seed.bytes, primary_point);
    if (!signer) return signer.take_error();
    std::uint32_t primary_created = now_seconds();
    auto primary = public_key(primary_created, algo_eddsa, oid_ed25519.data(), oid_ed25519.size(), primary_point);
    if (!primary) return primary.take_error();

    // Subkey: a clamped Curve25519 scalar (RFC 7748 section 5). OpenPGP stores it as a
    // big-endian MPI, the reverse of the native little-endian order.
    SecretBytes scalar(32);
    if (auto st = vault::random_bytes(scalar.bytes.data(), scalar.bytes.size()); !st) return st.take_error();
    scalar.bytes[0] &= 248;
    scalar.bytes[31] &= 127;
    scalar.bytes[31] |= 64;
    Bytes sub_point;
    if (auto sub_pkey = raw_key(EVP_PKEY_X25519, scalar.bytes, sub_point); !sub_pkey) return sub_pkey.take_error();
    std::uint32_t sub_created = now_seconds();
    auto subkey = public_key(sub_created, algo_ecdh, oid_curve25519.data(), oid_curve25519.size(), sub_point);
    if (!subkey) return subkey.take_error();
    SecretBytes scalar_mpi_order(32);
    std::reverse_copy(scalar.bytes.begin(), scalar.bytes.end(), scalar_mpi_order.bytes.begin());

    // A signature never predates the keys it covers, even if the clock stepped back meanwhile.
    auto signed_at = [&] { return std::max({now_seconds(), primary_created, sub_created}); };

    Bytes cert_subpackets;
    put_subpacket(cert_subpackets, sub_creation_time, u32_bytes(signed_at()));
    put_subpacket(cert_subpackets, sub_issuer_fingerprint, issuer_fingerprint(*primary));
    put_subpacket(cert_subpackets, sub_key_flags, Bytes{0x03});
    put_subpacket(cert_subpackets, sub_features, Bytes{0x01});
    put_subpacket(cert_subpackets, sub_pref_symmetric, Bytes{});
    put_subpacket(cert_subpackets, sub_pref_hash, Bytes{});
    put_subpacket(cert_subpackets, sub_pref_compression, Bytes{});
    put_subpacket(cert_subpackets, sub_pref_aead, Bytes{});
    put_subpacket(cert_subpackets, sub_primary_user_id, Bytes{0x01});
    Bytes cert_data;
    put_key_for_hash(cert_data, *primary);
    cert_data.push_back(0xB4);
    put_u32(cert_data, static_cast<std::uint32_t>(uid.size()));
    put(cert_data, reinterpret_cast<const std::uint8_t*>(uid.data()), uid.size());
    auto cert = signature(signer->get(), *primary, sig_positive_certification, cert_subpackets, cert_data);
    if (!cert) return cert.take_error();

    Bytes binding_subpackets;
    put_subpacket(binding_subpackets, sub_creation_time, u32_bytes(signed_at()));
    put_subpacket(binding_subpackets, sub_key_flags, Bytes{0x0C});
    put_subpacket(binding_subpackets, sub_issuer_fingerprint, issuer_fingerprint(*primary));
    Bytes binding_data;
    put_key_for_hash(binding_data, *primary);
    put_key_for_hash(binding_data, *subkey);
    auto binding = signature(signer->get(), *primary, sig_subkey_binding, binding_subpackets, binding_data);
    if (!binding) return binding.take_error();

    Bytes uid_body(uid.begin(), uid.end());
    auto transferable = [&](std::uint8_t primary_tag, const Bytes& primary_body, std::uint8_t sub_tag,
                            const Bytes& sub_body) {
        SecretBytes out;
        put_packet(out.bytes, primary_tag, primary_body);
        put_packet(out.bytes, tag_user_id, uid_body);
        put_packet(out.bytes, tag_signature, *cert);
        put_packet(out.bytes, sub_tag, sub_body);
        put_packet(out.bytes, tag_signature, *binding);
        return armor(primary_tag == tag_secret_key ? "PGP PRIVATE KEY BLOCK" : "PGP PUBLIC KEY BLOCK", out.bytes);
    };

    SecretBytes primary_secret, sub_secret;
    secret_key_body(primary_secret.bytes, *primary, seed.bytes);
    secret_key_body(sub_secret.bytes, *subkey, scalar_mpi_order.bytes);

    KeyPair pair;
    pair.secret_armored = transferable(tag_secret_key, primary_secret.bytes, tag_secret_subkey, sub_secret.bytes);
    pair.public_armored = transferable(tag_public_key, primary->body, tag_public_subkey, subkey->body);
    return pair;
}

}  // namespace dravenor::pgp
