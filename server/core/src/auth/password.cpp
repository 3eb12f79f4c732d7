/*
 * Turns clear passwords into self-describing hash strings and checks passwords against them. The
 * readers of a stored string go through parse, which accepts it whole or not at all, and both
 * making and verifying end in derive, so the two cannot drift apart in algorithm or key length.
 * PasswordCheck::run joins these steps for one login: verify, spend extra rounds on a refusal, and
 * make a new hash after a match. The functions share no changing state, so several threads can run
 * checks side by side.
 */
#include "auth/password.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <charconv>
#include <cstdlib>
#include <stdexcept>
#include <vector>

namespace kvq::auth {

namespace {

// Ends with the separator, so what follows it starts directly with the iteration count.
constexpr std::string_view kPrefix = "$pbkdf2-sha256$";
constexpr std::size_t kSaltLen = 16;
constexpr std::size_t kKeyLen = 32;
// Bounds the work that a stored count or the environment setting can ask for in one derivation.
constexpr int kMaxIterations = 100000000;

std::string b64(const unsigned char* p, std::size_t n) {
    // Four characters for each started group of three bytes: 16 bytes give 24, 32 give 44.
    // EVP_EncodeBlock also writes a closing zero byte, which lands on the string's own terminator.
    std::string out(4 * ((n + 2) / 3), '\0');
    int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), p, int(n));
    out.resize(std::size_t(len));
    return out;
}

bool unb64(std::string_view s, std::vector<unsigned char>& out) {
    if (s.empty() || s.size() % 4 != 0) return false;
    out.assign(3 * s.size() / 4, 0);
    int len = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(s.data()),
                              int(s.size()));
    if (len < 0) return false;
    // EVP_DecodeBlock counts padding as decoded zero bytes, so these are taken off again: 24
    // characters ending in "==" decode to 18 bytes, of which 16 remain.
    std::size_t pad = 0;
    if (s.back() == '=') ++pad;
    if (s.size() > 1 && s[s.size() - 2] == '=') ++pad;
    out.resize(std::size_t(len) - pad);
    return true;
}

// Holds usable values only after parse returned true; a refused string may leave it partly filled.
struct Parsed {
    int iterations = 0;
    std::vector<unsigned char> salt, key;
};

bool parse(std::string_view stored, Parsed& p) {
    if (stored.substr(0, kPrefix.size()) != kPrefix) return false;
    std::string_view rest = stored.substr(kPrefix.size());
    std::size_t a = rest.find('$');
    if (a == std::string_view::npos) return false;
    std::size_t b = rest.find('$', a + 1);
    // Exactly two separators are allowed after the prefix, giving three fields.
    if (b == std::string_view::npos || rest.find('$', b + 1) != std::string_view::npos)
        return false;
    std::string_view it = rest.substr(0, a);
    auto r = std::from_chars(it.data(), it.data() + it.size(), p.iterations);
    // The number must fill its whole field: "600000x" and an empty field are both refused.
    if (r.ec != std::errc() || r.ptr != it.data() + it.size()) return false;
    if (p.iterations < 1 || p.iterations > kMaxIterations) return false;
    return unb64(rest.substr(a + 1, b - a - 1), p.salt) && unb64(rest.substr(b + 1), p.key) &&
           !p.salt.empty() && p.key.size() == kKeyLen;
}

void derive(std::string_view clear, const unsigned char* salt, std::size_t salt_len, int iterations,
            unsigned char* out) {
    // Writes kKeyLen bytes to `out`, so the caller's buffer must be at least that long.
    if (PKCS5_PBKDF2_HMAC(clear.data(), int(clear.size()), salt, int(salt_len), iterations,
                          EVP_sha256(), int(kKeyLen), out) != 1)
        throw std::runtime_error("PBKDF2 failed");
}

}  // namespace

int password_iterations() {
    const char* v = std::getenv("VELKORN_PASSWORD_ITERATIONS");
    if (!v || !*v) return kDefaultIterations;
    std::string_view s(v);
    int n = 0;
    auto r = std::from_chars(s.data(), s.data() + s.size(), n);
    if (r.ec != std::errc() || r.ptr != s.data() + s.size() || n < kMinIterations ||
        n > kMaxIterations)
        return kDefaultIterations;
    return n;
}

std::string hash_password(std::string_view clear, int iterations) {
    unsigned char salt[kSaltLen];
    if (RAND_bytes(salt, int(kSaltLen)) != 1)
        throw std::runtime_error("no random bytes for the salt");
    unsigned char key[kKeyLen];
    derive(clear, salt, kSaltLen, iterations, key);
    std::string out(kPrefix);
    out += std::to_string(iterations);
    out += '$';
    out += b64(salt, kSaltLen);
    out += '$';
    out += b64(key, kKeyLen);
    OPENSSL_cleanse(key, kKeyLen);
    return out;
}

std::string hash_password(std::string_view clear) {
    return hash_password(clear, password_iterations());
}

bool is_password_hash(std::string_view stored) {
    Parsed p;
    return parse(stored, p);
}

bool verify_password(std::string_view clear, std::string_view stored) {
    Parsed p;
    if (!parse(stored, p)) return false;
    unsigned char key[kKeyLen];
    // Uses the salt and count of the stored string, so older hashes still verify after the setting
    // has changed.
    derive(clear, p.salt.data(), p.salt.size(), p.iterations, key);
    bool same = CRYPTO_memcmp(key, p.key.data(), kKeyLen) == 0;
    OPENSSL_cleanse(key, kKeyLen);
    return same;
}

int hash_iterations(std::string_view stored) {
    Parsed p;
    return parse(stored, p) ? p.iterations : 0;
}

std::string decoy_hash(int iterations) {
    return "$pbkdf2-sha256$" + std::to_string(iterations) +
           "$AAAAAAAAAAAAAAAAAAAAAA==$AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
}

void PasswordCheck::run() {
    try {
        ok = verify ? verify_password(clear, stored) : true;
        // With a stored hash of 200000 rounds and a current cost of 600000, pad is 400000, and a
        // refusal costs 600000 rounds in total. The result is of no interest.
        if (!ok && pad > 0) (void)verify_password(clear, decoy_hash(pad));
    } catch (const std::exception& e) {
        ok = false;
        error = e.what();
        return;
    }
    // A new hash is made only from a password that has just passed.
    if (!ok || rehash <= 0) return;
    try {
        new_hash = hash_password(clear, rehash);
    } catch (const std::exception& e) {
        error = e.what();
    }
}

PasswordCheck::~PasswordCheck() {
    if (!clear.empty()) OPENSSL_cleanse(clear.data(), clear.size());
}

}  // namespace kvq::auth
