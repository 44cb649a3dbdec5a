#include "vault.hpp"

#include <argon2.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <climits>
#include <cstring>
#include <memory>

#include "base64.hpp"

namespace dravenor::vault {
namespace {

constexpr std::size_t nonce_size = 12;
constexpr std::size_t tag_size = 16;
// AES-GCM allows at most 2^39 - 256 bits of plaintext under one nonce (NIST SP 800-38D).
constexpr std::uint64_t max_plaintext = (std::uint64_t{1} << 36) - 32;
// EVP takes int lengths; larger inputs go through in pieces.
constexpr std::size_t chunk = 1 << 30;

struct CipherFree {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherFree>;


std::string argon2_text(int code) {
    switch (code) {
        case ARGON2_SALT_TOO_SHORT: return "salt is too short";
        case ARGON2_SALT_TOO_LONG: return "salt is too long";
        case ARGON2_PWD_TOO_LONG: return "password is too long";
        case ARGON2_MEMORY_ALLOCATION_ERROR: return "memory allocation error";
        default: return argon2_error_message(code);
    }
}

}  // namespace

Result<Bytes> derive_key(std::string_view passphrase, const Bytes& salt, std::size_t length) {
    if (salt.size() < ARGON2_MIN_SALT_LENGTH) return fail("salt is too short");
    Bytes out(length);
    std::string password(passphrase);
    argon2_context ctx{};
    ctx.out = out.data();
    ctx.outlen = static_cast<uint32_t>(out.size());
    ctx.pwd = password.empty() ? nullptr : reinterpret_cast<uint8_t*>(password.data());
    ctx.pwdlen = static_cast<uint32_t>(password.size());
    ctx.salt = const_cast<uint8_t*>(salt.data());
    ctx.saltlen = static_cast<uint32_t>(salt.size());
    ctx.t_cost = 3;
    ctx.m_cost = 65536;
    ctx.lanes = 1;
    ctx.threads = 1;
    ctx.version = ARGON2_VERSION_13;
    ctx.flags = ARGON2_DEFAULT_FLAGS;
    int rc = argon2_ctx(&ctx, Argon2_id);
    wipe(password);
    if (rc != ARGON2_OK) {
        wipe(out.data(), out.size());
        return fail(argon2_text(rc));
    }
    return out;
}

Result<Key> derive_master_key(std::string_view passphrase, const Bytes& salt) {
    auto raw = derive_key(passphrase, salt, 32);
    if (!raw) return raw.take_error();
    Key key;
    std::copy(raw->begin(), raw->end(), key.begin());
    wipe(raw->data(), raw->size());
    return key;
}

Status random_bytes(std::uint8_t* out, std::size_t size) {
    while (size > 0) {
        int n = static_cast<int>(std::min<std::size_t>(size, INT_MAX));
        if (RAND_bytes(out, n) != 1) return fail("Zufallsquelle fehlgeschlagen: " + openssl_error("RAND_bytes"));
        out += n;
        size -= static_cast<std::size_t>(n);
    }
    return Status::success();
}

Result<Bytes> new_salt() {
    Bytes salt(16);
    if (auto st = random_bytes(salt.data(), salt.size()); !st) return st.take_error();
    return salt;
}

namespace {

// A fresh random nonce and an AES-256-GCM encryption context under it.
Result<CipherCtx> encryption(const Key& key, std::uint8_t (&nonce)[nonce_size]) {
    if (auto st = random_bytes(nonce, nonce_size); !st) return st.take_error();
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return fail(openssl_error("EVP_CIPHER_CTX_new"));
    if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, nonce_size, nullptr) != 1 ||
        EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce) != 1)
        return fail(openssl_error("aead::Error"));
    return ctx;
}

}  // namespace

Result<Sealed> seal(const Key& key, std::string_view plaintext) {
    if (plaintext.size() > max_plaintext) return fail("aead::Error");
    std::uint8_t nonce[nonce_size];
    auto started = encryption(key, nonce);
    if (!started) return started.take_error();
    CipherCtx ctx = std::move(started.value());

    std::string out(plaintext.size() + tag_size, '\0');
    auto* dst = reinterpret_cast<unsigned char*>(out.data());
    std::size_t written = 0;
    for (std::size_t off = 0; off < plaintext.size(); off += chunk) {
        int n = static_cast<int>(std::min(chunk, plaintext.size() - off));
        int produced = 0;
        if (EVP_EncryptUpdate(ctx.get(), dst + written, &produced,
                              reinterpret_cast<const unsigned char*>(plaintext.data()) + off, n) != 1)
            return fail(openssl_error("aead::Error"));
        written += static_cast<std::size_t>(produced);
    }
    int produced = 0;
    if (EVP_EncryptFinal_ex(ctx.get(), dst + written, &produced) != 1) return fail(openssl_error("aead::Error"));
    written += static_cast<std::size_t>(produced);
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, tag_size, dst + written) != 1)
        return fail(openssl_error("aead::Error"));

    Sealed sealed{base64::encode(nonce, sizeof nonce), base64::encode(out)};
    wipe(out);
    return sealed;
}

Status seal_text(const Key& key, std::string_view plaintext, const std::function<Status(std::string_view)>& write) {
    if (plaintext.size() > max_plaintext) return fail("aead::Error");
    std::uint8_t nonce[nonce_size];
    auto started = encryption(key, nonce);
    if (!started) return started.take_error();
    CipherCtx ctx = std::move(started.value());
    if (auto st = write("{\"iv\":\"" + base64::encode(nonce, sizeof nonce) + "\",\"ct\":\""); !st) return st;

    // A multiple of 3, so that the Base64 of the pieces joined is that of the whole.
    constexpr std::size_t piece = 3 * 256 * 1024;
    // The ciphertext not yet encoded: up to 2 bytes carried over, one piece, then the tag.
    std::string pending(2 + piece + tag_size, '\0');
    auto* buffer = reinterpret_cast<unsigned char*>(pending.data());
    std::size_t held = 0;
    Status written = Status::success();
    for (std::size_t off = 0; off < plaintext.size() && written; off += piece) {
        int n = static_cast<int>(std::min(piece, plaintext.size() - off));
        int produced = 0;
        if (EVP_EncryptUpdate(ctx.get(), buffer + held, &produced,
                              reinterpret_cast<const unsigned char*>(plaintext.data()) + off, n) != 1) {
            vault::wipe(pending);
            return fail(openssl_error("aead::Error"));
        }
        held += static_cast<std::size_t>(produced);
        std::size_t whole = held / 3 * 3;
        written = write(base64::encode(buffer, whole));
        std::memmove(buffer, buffer + whole, held - whole);
        held -= whole;
    }
    if (!written) {
        vault::wipe(pending);
        return written;
    }
    int produced = 0;
    if (EVP_EncryptFinal_ex(ctx.get(), buffer + held, &produced) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, tag_size, buffer + held + produced) != 1) {
        vault::wipe(pending);
        return fail(openssl_error("aead::Error"));
    }
    held += static_cast<std::size_t>(produced) + tag_size;
    written = write(base64::encode(buffer, held) + "\"}");
    vault::wipe(pending);
    return written;
}

Result<std::string> open(const Key& key, const Sealed& envelope) {
    auto nonce = base64::decode(envelope.iv);
    if (!nonce) return nonce.take_error();
    auto data = base64::decode(envelope.ct);
    if (!data) return data.take_error();
    if (nonce->size() != nonce_size || data->size() < tag_size) return fail(open_failed_text);

    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return fail(openssl_error("EVP_CIPHER_CTX_new"));
    if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, nonce_size, nullptr) != 1 ||
        EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce->data()) != 1)
        return fail(open_failed_text);

    std::size_t text_size = data->size() - tag_size;
    std::string plain(text_size, '\0');
    auto* dst = reinterpret_cast<unsigned char*>(plain.data());
    std::size_t written = 0;
    for (std::size_t off = 0; off < text_size; off += chunk) {
        int n = static_cast<int>(std::min(chunk, text_size - off));
        int produced = 0;
        if (EVP_DecryptUpdate(ctx.get(), dst + written, &produced, data->data() + off, n) != 1) {
            wipe(plain);
            return fail(open_failed_text);
        }
        written += static_cast<std::size_t>(produced);
    }
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, tag_size, data->data() + text_size) != 1) {
        wipe(plain);
        return fail(open_failed_text);
    }
    int produced = 0;
    if (EVP_DecryptFinal_ex(ctx.get(), dst + written, &produced) != 1) {
        wipe(plain);
        ERR_clear_error();
        return fail(open_failed_text);
    }
    return plain;
}

std::string envelope_text(const Sealed& envelope) {
    // An envelope read from elsewhere may hold any text; only Base64 goes out unescaped.
    static constexpr auto base64_byte = [] {
        std::array<bool, 256> table{};
        for (unsigned char c : std::string_view("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="))
            table[c] = true;
        return table;
    }();
    auto is_base64_text = [](const std::string& text) {
        bool all = true;
        for (char c : text) all &= base64_byte[static_cast<unsigned char>(c)];
        return all;
    };
    if (!is_base64_text(envelope.iv) || !is_base64_text(envelope.ct)) return json::to_text(envelope);
    constexpr std::string_view open_iv = "{\"iv\":\"", open_ct = "\",\"ct\":\"", close = "\"}";
    std::string text;
    text.reserve(open_iv.size() + envelope.iv.size() + open_ct.size() + envelope.ct.size() + close.size());
    text.append(open_iv).append(envelope.iv).append(open_ct).append(envelope.ct).append(close);
    return text;
}

std::string openssl_error(const char* fallback) {
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return fallback;
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    return buf;
}

void wipe(void* data, std::size_t size) {
    if (data != nullptr && size > 0) OPENSSL_cleanse(data, size);
}

void wipe(std::string& text) {
    wipe(text.data(), text.size());
    text.clear();
}

}  // namespace dravenor::vault
