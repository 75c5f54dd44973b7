// The web page's logins: Argon2id hashes of passwords, and the random tokens
// of its sessions.
#pragma once

#include <string>

namespace vantrelod {

// An Argon2id hash string ("$argon2id$v=19$m=19456,t=2,p=1$salt$hash") of
// password, with a fresh salt; empty when the memory for it is not there.
std::string hashPassword(const std::string& password);

// Whether password is the one hash was made of; false for anything that is
// no Argon2id hash string.
bool verifyPassword(const std::string& hash, const std::string& password);

// Whether text is an Argon2id hash string that verifyPassword can read.
bool isPasswordHash(const std::string& text);

// 32 random bytes as 43 base64url characters, no padding: a session cookie
// or a CSRF token.
std::string randomToken();

} // namespace vantrelod
