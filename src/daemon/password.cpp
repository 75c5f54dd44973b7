#include "password.h"

#include <cstdio>
#include <cstdlib>
#include <sodium.h>

namespace vantrelod {

namespace {

// Two passes over 19 MiB: enough against guessing for a login page, and a
// login costs the service no more memory than that.
constexpr unsigned long long kOpsLimit = 2;
constexpr size_t kMemLimit = 19u * 1024 * 1024;

void ready() {
    static const bool initialised = [] {
        if (sodium_init() < 0) {
            // Only without a source of randomness; a salt or a token from
            // nothing would be worse than stopping.
            std::fputs("vantrelod: libsodium cannot start (no source of random bytes)\n", stderr);
            std::abort();
        }
        return true;
    }();
    (void)initialised;
}

} // namespace

std::string hashPassword(const std::string& password) {
    ready();
    char out[crypto_pwhash_STRBYTES] = {};
    if (crypto_pwhash_str_alg(out, password.data(), password.size(), kOpsLimit, kMemLimit,
                              crypto_pwhash_ALG_ARGON2ID13) != 0) {
        return {};
    }
    return out;
}

bool isPasswordHash(const std::string& text) {
    ready();
    // The library reads the whole string, parameters, salt and hash, and
    // says -1 for anything it could not verify against.
    return text.size() < crypto_pwhash_STRBYTES && text.find('\0') == std::string::npos &&
           text.starts_with(crypto_pwhash_argon2id_STRPREFIX) &&
           crypto_pwhash_argon2id_str_needs_rehash(text.c_str(), kOpsLimit, kMemLimit) != -1;
}

bool verifyPassword(const std::string& hash, const std::string& password) {
    return isPasswordHash(hash) &&
           crypto_pwhash_argon2id_str_verify(hash.c_str(), password.data(), password.size()) == 0;
}

std::string randomToken() {
    ready();
    unsigned char bytes[32];
    randombytes_buf(bytes, sizeof bytes);
    char text[sodium_base64_ENCODED_LEN(sizeof bytes, sodium_base64_VARIANT_URLSAFE_NO_PADDING)];
    sodium_bin2base64(text, sizeof text, bytes, sizeof bytes,
                      sodium_base64_VARIANT_URLSAFE_NO_PADDING);
    sodium_memzero(bytes, sizeof bytes);
    return text;
}

} // namespace vantrelod
