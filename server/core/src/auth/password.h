// Stored passwords: a salted PBKDF2-HMAC-SHA256 hash of the clear password,
// stored as "$pbkdf2-sha256$<iterations>$<salt>$<hash>" (salt and hash in
// base64).  The iteration count is an installation setting (environment
// variable VELKORN_PASSWORD_ITERATIONS, default kDefaultIterations); each
// stored hash keeps its own count, so a changed setting applies to hashes
// made afterwards.
#pragma once

#include <string>
#include <string_view>

namespace kvq::auth {

// All logins pass through one login thread, so the cost of one check bounds
// the login rate: 100000 rounds take about 45 ms here (some 20 logins a
// second).  Installations that log in rarely can raise it.
inline constexpr int kDefaultIterations = 100000;
inline constexpr int kMinIterations = 1000;

// The iteration count of new hashes: the setting when it is a whole number
// of at least kMinIterations, otherwise the default.
int password_iterations();

// A new hash of `clear` with a random salt.  Throws std::runtime_error when
// OpenSSL fails.  CPU-bound: release the GIL around it.
std::string hash_password(std::string_view clear, int iterations);
std::string hash_password(std::string_view clear);

// True when `stored` has the form of a hash made by hash_password.
bool is_password_hash(std::string_view stored);

// True when `stored` is a hash and `clear` is its password (constant-time
// comparison of the derived keys).
bool verify_password(std::string_view clear, std::string_view stored);

}  // namespace kvq::auth
