// Cost of the stored-password check at login: verify_password at the
// configured iteration count against a bare OpenSSL PBKDF2 call of the same
// cost (the reference), and the resulting bound on logins per second of the
// single login thread.  Build target kvq_auth_bench, run by hand.
#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "auth/password.h"

int main(int argc, char** argv) {
    using clk = std::chrono::steady_clock;
    const int iterations = argc > 1 ? std::stoi(argv[1]) : kvq::auth::password_iterations();
    const int rounds = argc > 2 ? std::stoi(argv[2]) : 10;
    std::string stored = kvq::auth::hash_password("Geheim-123", iterations);

    auto t0 = clk::now();
    int ok = 0;
    for (int i = 0; i < rounds; ++i) ok += kvq::auth::verify_password("Geheim-123", stored);
    double ours = std::chrono::duration<double>(clk::now() - t0).count() / rounds;

    unsigned char salt[16] = {1}, out[32];
    t0 = clk::now();
    for (int i = 0; i < rounds; ++i)
        PKCS5_PBKDF2_HMAC("Geheim-123", 10, salt, 16, iterations, EVP_sha256(), 32, out);
    double ref = std::chrono::duration<double>(clk::now() - t0).count() / rounds;

    std::printf("iterations %d, %d rounds, %d verified\n", iterations, rounds, ok);
    std::printf("verify_password: %.1f ms per login check (ratio to bare PBKDF2 %.3f)\n",
                ours * 1e3, ours / ref);
    std::printf("bound of one login thread by the hash alone: %.1f logins/s\n", 1.0 / ours);
    return ok == rounds ? 0 : 1;
}
