// dpapi: protection of stored secrets (profile credentials) with the two calls
// of the Windows data protection wrapper, cryptData and decryptData.
//
// Sealed with AES-256-GCM under a per-installation key file of 32 random
// bytes:
//   - the path in the environment variable VELKORN_DPAPI_KEY_FILE, else
//   - <velkorn-archiv>/etc/dpapi.key.
// The file is created (mode 0600) on first use when absent.  Protected form:
// a version byte, a 12-byte nonce, the ciphertext and the 16-byte tag; the
// version byte is authenticated too.

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <pybind11/pybind11.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "vk/module.h"

namespace py = pybind11;

namespace {

constexpr unsigned char kVersion = 1;
constexpr size_t kKeyLen = 32, kNonceLen = 12, kTagLen = 16;

// A failure found without the GIL; raised once the GIL is back.
struct Failure {
    // Null means success, so a default-built Failure stands for "no error".
    PyObject* type = nullptr;
    int err = 0;  // errno for OSError
    std::string text;
    std::string filename;
    explicit operator bool() const { return type != nullptr; }
};

// Needs the GIL. Calling OSError with errno, text and file name lets Python choose the subclass,
// so ENOENT arrives as FileNotFoundError. An empty text is replaced by the system's message for
// the errno.
[[noreturn]] void raise(const Failure& f) {
    if (f.type == PyExc_OSError) {
        py::object exc = py::reinterpret_borrow<py::object>(PyExc_OSError)(
            f.err, f.text.empty() ? std::strerror(f.err) : f.text, f.filename);
        PyErr_SetObject(PyExc_OSError, exc.ptr());
    } else {
        PyErr_SetString(f.type, f.text.c_str());
    }
    throw py::error_already_set();
}

// An unset variable and an empty one both give an empty string, so callers need just one test.
std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

// The variable naming the file wins over the installation folder. Trailing slashes are dropped
// from the latter: "/srv/x//" gives "/srv/x/etc/dpapi.key".
std::string key_path() {
    std::string path = env("VELKORN_DPAPI_KEY_FILE");
    if (!path.empty()) return path;
    std::string inst = env("velkorn-archiv");
    if (inst.empty()) {
        vk::raise_with(PyExc_OSError,
                       "dpapi: no key file: set VELKORN_DPAPI_KEY_FILE or velkorn-archiv");
    }
    while (inst.size() > 1 && inst.back() == '/') inst.pop_back();
    return inst + "/etc/dpapi.key";
}

// The default for err is evaluated at each call, so it takes the errno of the call that has just
// failed. Where another system call comes in between, errno must be saved first and passed in.
Failure os_failure(const std::string& path, int err = errno) {
    Failure f;
    f.type = PyExc_OSError;
    f.err = err;
    f.filename = path;
    return f;
}

// Reads the key; sets `missing` when the file does not exist.
Failure read_key(const std::string& path, unsigned char* key, bool& missing) {
    missing = false;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) {
            missing = true;
            return {};
        }
        return os_failure(path);
    }
    // One byte more than a key, so that a file that is too long shows itself: a file of 33 bytes
    // or more fills the buffer and is refused like one of 31, while exactly 32 pass.
    unsigned char buf[kKeyLen + 1];
    size_t got = 0;
    ssize_t n;
    while (got < sizeof buf && (n = ::read(fd, buf + got, sizeof buf - got)) != 0) {
        if (n < 0) {
            if (errno == EINTR) continue;
            // Saved because close may overwrite errno.
            int e = errno;
            ::close(fd);
            return os_failure(path, e);
        }
        got += size_t(n);
    }
    ::close(fd);
    if (got != kKeyLen) {
        Failure f;
        f.type = PyExc_ValueError;
        f.text = "dpapi: the key file " + path + " does not hold a key of 32 bytes";
        return f;
    }
    std::memcpy(key, buf, kKeyLen);
    OPENSSL_cleanse(buf, sizeof buf);
    return {};
}

// Writes a fresh key under a temporary name and links it into place, so that
// two processes starting at once end up with one key.
Failure create_key(const std::string& path) {
    // Only the last folder of the path is created; its parents must exist. A path without a slash
    // gives an empty dir, and mkdir is skipped.
    std::string dir =
        path.substr(0, path.find_last_of('/') == std::string::npos ? 0 : path.find_last_of('/'));
    if (!dir.empty() && ::mkdir(dir.c_str(), 0755) < 0 && errno != EEXIST) return os_failure(dir);
    // The temporary file lies in the key's own folder, since a hard link cannot cross file
    // systems.
    std::string tmp = path + ".XXXXXX";
    int fd = ::mkstemp(tmp.data());  // mode 0600
    if (fd < 0) return os_failure(path);
    unsigned char key[kKeyLen];
    Failure f;
    if (RAND_bytes(key, int(kKeyLen)) != 1) {
        f.type = PyExc_RuntimeError;
        f.text = "dpapi: no random bytes for a new key";
    } else if (::fchmod(fd, 0600) < 0 || ::write(fd, key, kKeyLen) != ssize_t(kKeyLen) ||
               ::fsync(fd) < 0) {
        f = os_failure(path);
    }
    OPENSSL_cleanse(key, sizeof key);
    ::close(fd);
    // link never replaces an existing file. EEXIST means that another process has placed its key
    // first; that counts as success, and this key is dropped with the temporary file.
    if (!f && ::link(tmp.c_str(), path.c_str()) < 0 && errno != EEXIST) f = os_failure(path);
    ::unlink(tmp.c_str());
    return f;
}

// After creating a key it reads the file again instead of using the bytes just made, because the
// key in place may be another process's. A file still missing at that point is reported as ENOENT.
Failure load_key(const std::string& path, unsigned char* key) {
    bool missing = false;
    Failure f = read_key(path, key, missing);
    if (f || !missing) return f;
    if ((f = create_key(path))) return f;
    f = read_key(path, key, missing);
    if (!f && missing) f = os_failure(path, ENOENT);
    return f;
}

struct CtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

std::string bytes_of(const py::handle& data) {
    if (PyUnicode_Check(data.ptr())) {
        vk::raise_with(PyExc_TypeError, "a bytes-like object is required, not 'str'");
    }
    // size counts elements, not bytes: three 4-byte items give 12 bytes.
    py::buffer_info info = py::reinterpret_borrow<py::buffer>(data).request();
    return std::string(static_cast<const char*>(info.ptr), size_t(info.size * info.itemsize));
}

// Copying the input and finding the path can raise Python errors, so both happen before the GIL is
// released. Inside the block failures are only recorded in f, and raise runs once the block has
// ended.
py::bytes seal(const py::object& data) {
    std::string plain = bytes_of(data);
    std::string path = key_path();
    std::string out;
    Failure f;
    {
        py::gil_scoped_release nogil;
        unsigned char key[kKeyLen];
        f = load_key(path, key);
        if (!f) {
            // GCM ciphertext is as long as its plain text. Five plain bytes give 34: version at 0,
            // nonce at 1 to 12, ciphertext at 13 to 17, tag at 18 to 33.
            out.resize(1 + kNonceLen + plain.size() + kTagLen);
            auto* o = reinterpret_cast<unsigned char*>(out.data());
            o[0] = kVersion;
            int len = 0, fin = 0;
            Ctx ctx(EVP_CIPHER_CTX_new());
            // The order matters: the cipher is chosen first, then the nonce length, and only then
            // are key and nonce set. The nonce is drawn anew for each call, as repeating one under
            // the same key breaks GCM. The update with a null output feeds the version byte in as
            // authenticated data, and the tag can be fetched only after the final step.
            bool ok =
                ctx && RAND_bytes(o + 1, int(kNonceLen)) == 1 &&
                EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) &&
                EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, int(kNonceLen), nullptr) &&
                EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key, o + 1) &&
                EVP_EncryptUpdate(ctx.get(), nullptr, &len, o, 1) &&
                EVP_EncryptUpdate(ctx.get(), o + 1 + kNonceLen, &len,
                                  reinterpret_cast<const unsigned char*>(plain.data()),
                                  int(plain.size())) &&
                EVP_EncryptFinal_ex(ctx.get(), o + 1 + kNonceLen + len, &fin) &&
                EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, int(kTagLen),
                                    o + 1 + kNonceLen + plain.size());
            if (!ok) {
                f.type = PyExc_RuntimeError;
                f.text = "cryptData: the data cannot be protected";
            }
            OPENSSL_cleanse(key, sizeof key);
        }
        OPENSSL_cleanse(plain.data(), plain.size());
    }
    if (f) raise(f);
    return py::bytes(out);
}

py::bytes unseal(const py::object& data) {
    std::string sealed = bytes_of(data);
    std::string path = key_path();
    std::string out;
    Failure f;
    {
        py::gil_scoped_release nogil;
        unsigned char key[kKeyLen];
        // The shortest valid input has 29 bytes, the form of an empty plain text. This check also
        // keeps the subtraction for n from wrapping below zero.
        if (sealed.size() < 1 + kNonceLen + kTagLen || (unsigned char)sealed[0] != kVersion) {
            f.type = PyExc_ValueError;
        } else if (!(f = load_key(path, key))) {
            const auto* s = reinterpret_cast<const unsigned char*>(sealed.data());
            const size_t n = sealed.size() - 1 - kNonceLen - kTagLen;
            out.resize(n);
            auto* o = reinterpret_cast<unsigned char*>(out.data());
            unsigned char tag[kTagLen];
            // Copied out because the control call takes a non-const pointer.
            std::memcpy(tag, s + 1 + kNonceLen + n, kTagLen);
            int len = 0, fin = 0;
            Ctx ctx(EVP_CIPHER_CTX_new());
            // Mirrors the steps of seal. The output is unverified until the final call has
            // compared the tag, so a changed version byte, nonce, ciphertext or tag, or another
            // key, makes ok false.
            bool ok =
                ctx &&
                EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) &&
                EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, int(kNonceLen), nullptr) &&
                EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key, s + 1) &&
                EVP_DecryptUpdate(ctx.get(), nullptr, &len, s, 1) &&
                EVP_DecryptUpdate(ctx.get(), o, &len, s + 1 + kNonceLen, int(n)) &&
                EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, int(kTagLen), tag) &&
                EVP_DecryptFinal_ex(ctx.get(), o + len, &fin) > 0;
            OPENSSL_cleanse(key, sizeof key);
            if (!ok) {
                // Plain text that failed the check is wiped and never reaches the caller.
                OPENSSL_cleanse(out.data(), out.size());
                out.clear();
                f.type = PyExc_ValueError;
            }
        }
        // Input that is too short, of another version or not authentic gets the same message. A
        // key file of the wrong length is a ValueError too, but keeps the text set by read_key.
        if (f.type == PyExc_ValueError && f.text.empty())
            f.text = "decryptData: the data cannot be unprotected";
    }
    if (f) raise(f);
    py::bytes result(out);
    // The Python object holds its own copy by now, so the local one can be wiped.
    OPENSSL_cleanse(out.data(), out.size());
    return result;
}

}  // namespace

VK_MODULE(dpapi, m) {
    m.doc() =
        "Schutz gespeicherter Geheimnisse (AES-256-GCM unter dem Schlüssel der Installation).";
    m.def("cryptData", &seal, py::arg("data"),
          "Protects the bytes `data`; decryptData of the same installation turns them back.");
    m.def("decryptData", &unseal, py::arg("data"),
          "The plain bytes of data protected by cryptData; ValueError when they cannot be "
          "unprotected.");
}
