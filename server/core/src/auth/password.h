// Stored passwords: a salted PBKDF2-HMAC-SHA256 hash of the clear password,
// stored as "$pbkdf2-sha256$<iterations>$<salt>$<hash>" (salt and hash in
// base64).  The iteration count is an installation setting (environment
// variable VELKORN_PASSWORD_ITERATIONS, default kDefaultIterations); each
// stored hash keeps its own count, and a hash with fewer rounds than the
// setting is made anew at the user's next successful login.
#pragma once

#include <string>
#include <string_view>

namespace kvq::auth {

// The current recommendation for PBKDF2-HMAC-SHA256.  The checks run on a
// pool of threads beside the login thread, so the login rate grows with
// the number of cores; an installation with many logins on few cores can
// lower it by the setting.
inline constexpr int kDefaultIterations = 600000;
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

// The iteration count of a stored hash (at least 1); 0 when `stored` is no
// hash.
int hash_iterations(std::string_view stored);

// A hash of `iterations` rounds that no password matches (salt and key of
// zero bytes): checking a password against it costs what a stored hash of
// that cost costs.
std::string decoy_hash(int iterations);

// One password check of a login, in the form the pool of check threads
// runs it: only C++ values, so it runs without the interpreter lock.  The
// clear password is wiped when the check is dropped.
struct PasswordCheck {
    std::string clear;
    std::string stored;  // the stored hash to verify
    bool verify = true;  // false: the password matched already (old form)
    int rehash = 0;      // > 0: once it matched, hash it anew at this cost
    // > 0: a verify that fails costs a check of this many rounds as well
    // (the current cost less the stored hash's), so that a stored hash of
    // fewer rounds refuses in the time of an unknown name's decoy.
    int pad = 0;
    // Results.
    bool ok = false;
    std::string new_hash;  // the new hash when one was made
    std::string error;     // what failed (OpenSSL); the check then did not pass
                           // (a failed new hash leaves ok as it is)

    // CPU-bound: call it without the GIL.
    void run();
    // True when the check costs anything (a hash to verify or to make).
    bool has_work() const { return verify || rehash > 0; }
    PasswordCheck() = default;
    PasswordCheck(const PasswordCheck&) = delete;
    PasswordCheck& operator=(const PasswordCheck&) = delete;
    ~PasswordCheck();
};

}  // namespace kvq::auth
