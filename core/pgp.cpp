// Encryption and decryption of mail bodies with librnp. Every call builds its own ffi, so no key
// outlives the call and calls on different threads share nothing.

#include "pgp.hpp"

#include <fcntl.h>
#include <rnp/rnp.h>
#include <rnp/rnp_err.h>
#include <unicode/utf8.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>

namespace dravenor::pgp {
namespace {

constexpr std::string_view message_marker = "BEGIN PGP MESSAGE";
constexpr std::string_view armor_start = "-----BEGIN PGP MESSAGE";

// One deleter for every librnp handle: the library's own destroy function.
template <auto destroy>
struct Destroy {
    template <class T>
    void operator()(T* handle) const {
        destroy(handle);
    }
};
template <class Handle, auto destroy>
using Owned = std::unique_ptr<std::remove_pointer_t<Handle>, Destroy<destroy>>;
using Ffi = Owned<rnp_ffi_t, rnp_ffi_destroy>;
using Input = Owned<rnp_input_t, rnp_input_destroy>;
using Output = Owned<rnp_output_t, rnp_output_destroy>;
using Key = Owned<rnp_key_handle_t, rnp_key_handle_destroy>;
using EncryptOp = Owned<rnp_op_encrypt_t, rnp_op_encrypt_destroy>;
using VerifyOp = Owned<rnp_op_verify_t, rnp_op_verify_destroy>;
using Buffer = std::unique_ptr<char, Destroy<rnp_buffer_destroy>>;

std::string rnp_text(rnp_result_t code) { return rnp_result_to_string(code); }

// A fresh ffi whose log goes nowhere: librnp would otherwise write to stderr, and nothing of
// this program logs.
Result<Ffi> new_ffi() {
    rnp_ffi_t raw = nullptr;
    if (rnp_result_t rc = rnp_ffi_create(&raw, RNP_KEYSTORE_GPG, RNP_KEYSTORE_GPG); rc != RNP_SUCCESS)
        return fail(rnp_text(rc));
    Ffi ffi(raw);
    int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (fd < 0) return fail(std::string("/dev/null: ") + std::strerror(errno));
    // On success librnp owns the descriptor (it wraps it in a FILE and closes it with the ffi);
    // closing it here as well would let the ffi close whatever file reuses the number.
    if (rnp_result_t rc = rnp_ffi_set_log_fd(ffi.get(), fd); rc != RNP_SUCCESS) {
        ::close(fd);
        return fail(rnp_text(rc));
    }
    return ffi;
}

bool read_nothing(void*, void*, std::size_t, std::size_t* read) {
    *read = 0;
    return true;
}

// librnp refuses an empty memory input, so the empty text comes from a reader that is at its
// end at once; an empty body must still encrypt, and an empty key must fail like any bad key.
Result<Input> memory_input(std::string_view bytes) {
    rnp_input_t raw = nullptr;
    rnp_result_t rc = bytes.empty() ? rnp_input_from_callback(&raw, read_nothing, nullptr, nullptr)
                                    : rnp_input_from_memory(&raw, reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                                            bytes.size(), false);
    if (rc != RNP_SUCCESS) return fail(rnp_text(rc));
    return Input(raw);
}

bool append_bytes(void* sink, const void* data, std::size_t size) {
    try {
        auto* bytes = static_cast<const std::uint8_t*>(data);
        static_cast<std::vector<std::uint8_t>*>(sink)->insert(static_cast<std::vector<std::uint8_t>*>(sink)->end(),
                                                               bytes, bytes + size);
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

// Output into a byte buffer of ours: librnp's memory output refuses to hand out an empty one.
Result<Output> output_into(std::vector<std::uint8_t>& sink) {
    rnp_output_t raw = nullptr;
    if (rnp_result_t rc = rnp_output_to_callback(&raw, append_bytes, nullptr, &sink); rc != RNP_SUCCESS)
        return fail(rnp_text(rc));
    return Output(raw);
}

// Imports only the first key of the text (a primary key with its subkeys) and returns its
// handle. librnp reports what it imported as JSON; the first entry is that key.
Result<Key> import_first_key(rnp_ffi_t ffi, std::string_view text, std::uint32_t which) {
    auto input = memory_input(text);
    if (!input) return input.take_error();
    char* raw_results = nullptr;
    rnp_result_t rc = rnp_import_keys(ffi, input->get(), which | RNP_LOAD_SAVE_SINGLE, &raw_results);
    Buffer results(raw_results);
    if (rc != RNP_SUCCESS) return fail(rnp_text(rc));

    std::string fingerprint;
    try {
        auto json = nlohmann::json::parse(results ? results.get() : "{}");
        const auto& keys = json.at("keys");
        if (keys.empty()) return fail(rnp_text(RNP_ERROR_NO_SUITABLE_KEY));
        fingerprint = keys.at(0).at("fingerprint").get<std::string>();
    } catch (const std::exception&) {
        return fail(rnp_text(RNP_ERROR_BAD_FORMAT));
    }
    rnp_key_handle_t raw_key = nullptr;
    if (rc = rnp_locate_key(ffi, "fingerprint", fingerprint.c_str(), &raw_key); rc != RNP_SUCCESS)
        return fail(rnp_text(rc));
    if (!raw_key) return fail(rnp_text(RNP_ERROR_KEY_NOT_FOUND));
    return Key(raw_key);
}

// The first subkey, in the key's own order, whose flags allow encryption. librnp would pick the
// newest one when given the primary key.
Result<Key> first_encryption_subkey(rnp_key_handle_t primary) {
    std::size_t count = 0;
    if (rnp_result_t rc = rnp_key_get_subkey_count(primary, &count); rc != RNP_SUCCESS) return fail(rnp_text(rc));
    for (std::size_t i = 0; i < count; ++i) {
        rnp_key_handle_t raw = nullptr;
        if (rnp_result_t rc = rnp_key_get_subkey_at(primary, i, &raw); rc != RNP_SUCCESS) return fail(rnp_text(rc));
        Key subkey(raw);
        bool allowed = false;
        if (rnp_result_t rc = rnp_key_allows_usage(subkey.get(), "encrypt", &allowed); rc != RNP_SUCCESS)
            return fail(rnp_text(rc));
        if (allowed) return subkey;
    }
    return fail(no_encryption_subkey_text);
}

// True when the key or one of its subkeys carries secret material: a key exported with its
// subkeys' secrets only still decrypts.
Result<bool> has_secret_material(rnp_key_handle_t primary) {
    bool have = false;
    if (rnp_result_t rc = rnp_key_have_secret(primary, &have); rc != RNP_SUCCESS) return fail(rnp_text(rc));
    if (have) return true;
    std::size_t count = 0;
    if (rnp_result_t rc = rnp_key_get_subkey_count(primary, &count); rc != RNP_SUCCESS) return fail(rnp_text(rc));
    for (std::size_t i = 0; i < count; ++i) {
        rnp_key_handle_t raw = nullptr;
        if (rnp_result_t rc = rnp_key_get_subkey_at(primary, i, &raw); rc != RNP_SUCCESS) return fail(rnp_text(rc));
        Key subkey(raw);
        if (rnp_result_t rc = rnp_key_have_secret(subkey.get(), &have); rc != RNP_SUCCESS) return fail(rnp_text(rc));
        if (have) return true;
    }
    return false;
}

// Secret keys are unlocked with the empty passphrase only; a password for symmetrically
// encrypted data is never offered, so only the account's key can open a message.
bool empty_passphrase(rnp_ffi_t, void*, rnp_key_handle_t, const char* context, char buf[], std::size_t size) {
    if (context && std::string_view(context) == "decrypt (symmetric)") return false;
    if (size < 1) return false;
    buf[0] = '\0';
    return true;
}

// A block with signatures and no session key for anyone: librnp fails it for an unknown signer,
// but what decides is that it was never encrypted.
bool only_signed(rnp_op_verify_t op) {
    std::size_t signatures = 0, recipients = 0, passwords = 0;
    if (rnp_op_verify_get_signature_count(op, &signatures) != RNP_SUCCESS ||
        rnp_op_verify_get_recipient_count(op, &recipients) != RNP_SUCCESS ||
        rnp_op_verify_get_symenc_count(op, &passwords) != RNP_SUCCESS)
        return false;
    return signatures > 0 && recipients == 0 && passwords == 0;
}

bool valid_utf8(const std::vector<std::uint8_t>& bytes) {
    std::size_t at = 0;
    while (at < bytes.size()) {
        if (bytes[at] < 0x80) {
            ++at;
            continue;
        }
        // ICU takes int32_t lengths; a step never passes four bytes, so a window suffices.
        std::size_t window = std::min<std::size_t>(bytes.size() - at, 4);
        int32_t next = 0;
        UChar32 c = 0;
        U8_NEXT(bytes.data() + at, next, static_cast<int32_t>(window), c);
        if (c < 0) return false;
        at += static_cast<std::size_t>(next);
    }
    return true;
}

}  // namespace

Result<std::string> encrypt_for(std::string_view plain, const std::vector<std::string>& keys) {
    if (keys.empty()) return fail(no_recipient_text);

    auto ffi = new_ffi();
    if (!ffi) return ffi.take_error();
    auto input = memory_input(plain);
    if (!input) return input.take_error();
    std::vector<std::uint8_t> packets;
    auto output = output_into(packets);
    if (!output) return output.take_error();
    rnp_op_encrypt_t raw_op = nullptr;
    if (rnp_result_t rc = rnp_op_encrypt_create(&raw_op, ffi->get(), input->get(), output->get()); rc != RNP_SUCCESS)
        return fail(rnp_text(rc));
    EncryptOp op(raw_op);
    for (rnp_result_t rc : {rnp_op_encrypt_set_cipher(op.get(), RNP_ALGNAME_AES_256),
                            rnp_op_encrypt_set_compression(op.get(), "ZLIB", 6),
                            rnp_op_encrypt_set_aead(op.get(), "None"), rnp_op_encrypt_set_armor(op.get(), false),
                            rnp_op_encrypt_set_file_name(op.get(), "")}) {
        if (rc != RNP_SUCCESS) return fail(rnp_text(rc));
    }

    // Session-key packets follow the order of the list.
    for (const std::string& text : keys) {
        auto key = import_first_key(ffi->get(), text, RNP_LOAD_SAVE_PUBLIC_KEYS);
        if (!key) return key.take_error();
        auto subkey = first_encryption_subkey(key->get());
        if (!subkey) return subkey.take_error();
        if (rnp_result_t rc = rnp_op_encrypt_add_recipient(op.get(), subkey->get()); rc != RNP_SUCCESS)
            return fail(rnp_text(rc));
    }

    if (rnp_result_t rc = rnp_op_encrypt_execute(op.get()); rc != RNP_SUCCESS) return fail(rnp_text(rc));
    if (rnp_result_t rc = rnp_output_finish(output->get()); rc != RNP_SUCCESS) return fail(rnp_text(rc));
    return armor("PGP MESSAGE", packets);
}

bool looks_encrypted(std::string_view text) { return text.find(message_marker) != std::string_view::npos; }

Result<std::string> decrypt(std::string_view armored, std::string_view secret_key_armored) {
    auto ffi = new_ffi();
    if (!ffi) return ffi.take_error();
    auto key = import_first_key(ffi->get(), secret_key_armored, RNP_LOAD_SAVE_PUBLIC_KEYS | RNP_LOAD_SAVE_SECRET_KEYS);
    if (!key) return key.take_error();
    auto have_secret = has_secret_material(key->get());
    if (!have_secret) return have_secret.take_error();
    if (!*have_secret) return fail(no_secret_key_text);
    if (rnp_result_t rc = rnp_ffi_set_pass_provider(ffi->get(), empty_passphrase, nullptr); rc != RNP_SUCCESS)
        return fail(rnp_text(rc));

    // A mail body may carry text before the armor; librnp only looks for it near the start. The
    // armor begins only at a line start (RFC 4880 section 6.2): a quoted "> -----BEGIN" of an
    // earlier message is text.
    std::size_t begin = armored.find(armor_start);
    while (begin != std::string_view::npos && begin != 0 && armored[begin - 1] != '\n')
        begin = armored.find(armor_start, begin + 1);
    auto input = memory_input(begin == std::string_view::npos ? armored : armored.substr(begin));
    if (!input) return input.take_error();
    std::vector<std::uint8_t> plain;
    auto output = output_into(plain);
    if (!output) return output.take_error();
    rnp_op_verify_t raw_op = nullptr;
    if (rnp_result_t rc = rnp_op_verify_create(&raw_op, ffi->get(), input->get(), output->get()); rc != RNP_SUCCESS)
        return fail(rnp_text(rc));
    VerifyOp op(raw_op);
    // Signatures are not this module's business; an unknown signer must not block reading.
    if (rnp_result_t rc = rnp_op_verify_set_flags(op.get(), RNP_VERIFY_IGNORE_SIGS_ON_DECRYPT); rc != RNP_SUCCESS)
        return fail(rnp_text(rc));
    if (rnp_result_t rc = rnp_op_verify_execute(op.get()); rc != RNP_SUCCESS) {
        if (only_signed(op.get())) return fail(not_protected_text);
        return fail(rnp_text(rc));
    }

    // librnp also "decrypts" a plain literal or signed block, and reads CFB data without MDC:
    // neither proves that the text came encrypted and unaltered.
    char* raw_mode = nullptr;
    bool valid = false;
    rnp_result_t rc = rnp_op_verify_get_protection_info(op.get(), &raw_mode, nullptr, &valid);
    Buffer mode(raw_mode);
    if (rc != RNP_SUCCESS) return fail(rnp_text(rc));
    std::string_view mode_text = mode ? mode.get() : "none";
    if (!valid || mode_text == "none" || mode_text == "cfb") return fail(not_protected_text);

    if (rnp_result_t rc = rnp_output_finish(output->get()); rc != RNP_SUCCESS) return fail(rnp_text(rc));
    if (!valid_utf8(plain)) return fail(invalid_utf8_text);
    return std::string(plain.begin(), plain.end());
}

}  // namespace dravenor::pgp
