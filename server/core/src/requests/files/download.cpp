// send_file_to_client: a stored file to the client of the worker's job, from
// disk or from the shared cache of small files, with the is-latest shortcut
// (date or SHA-1) and the stock image for an empty document image.
#include "requests/files/download.h"

#include "requests/files/docanswer.h"

#include <Python.h>
#include <datetime.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>

#include "core.h"
#include "sockets/pysock.h"
#include "requests/files/storage.h"
#include "requests/files/upload.h"
#include "vk/log.h"
#include "vk/model.h"
#include "vk/module.h"
#include "vk/pyutil.h"
#include "vk/translate.h"
#include "vk/setting.h"

namespace kvq {

namespace {

py::object ospath() {
    const py::object h = vk::imported("os.path");
    return py::reinterpret_borrow<py::object>(h);
}

// The caught form of an OSError for errno `e` (for a trace in the log).
py::error_already_set os_error(int e, const std::string& path) {
    errno = e;
    PyErr_SetFromErrnoWithFilename(PyExc_OSError, path.c_str());
    return py::error_already_set();
}

py::error_already_set short_file_error(const std::string& path) {
    PyErr_Format(PyExc_EOFError, "%s: file ended before its announced size", path.c_str());
    return py::error_already_set();
}

struct Fd {
    int fd = -1;
    Fd() = default;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// Holds the worker's cachelock for one step; Lock.acquire waits without the GIL.
class CacheLock {
public:
    explicit CacheLock(py::handle lock) : lock_(py::reinterpret_borrow<py::object>(lock)) {
        lock_.attr(VK_NAME("acquire"))();
    }
    CacheLock(const CacheLock&) = delete;
    CacheLock& operator=(const CacheLock&) = delete;
    ~CacheLock() {
        try {
            lock_.attr(VK_NAME("release"))();
        } catch (py::error_already_set&) {
            // no rethrow: a destructor; the lock is released or was never held
        }
    }

private:
    py::object lock_;
};

// What one transfer works with.
struct Ctx {
    py::object self, srv, job, sock;
    vk::Logger log;
    py::object name, lock;
};

Ctx context(py::object self) {
    const vk::view::Worker w = vk::worker(self);
    Ctx c;
    c.self = self;
    c.srv = w.kvqserver();
    c.job = w.job();
    c.sock = vk::req(c.job, vk::or_none).sock();
    c.log = vk::Logger(w.log());
    c.name = w.name();
    c.lock = w.cachelock();
    return c;
}

vk::view::Server server_of(const Ctx& c) { return vk::server(c.srv); }

long long split_size(const Ctx& c) {
    long long s = vk::setting(c.srv, vk::settings::split_size);
    return s < 1 ? 1 : s;
}

// ------------------------------------------------------------------ the cache

// A cache entry is (stamp, buffer).  The stamp names the file the buffer
// was read from: its device, inode, modification time (nanoseconds) and
// size.  Another server process may replace the file (a new preview of the
// same size, a check-in) and clears only its own cache, so every use
// compares the stamp with the file opened now: a file written anew has
// another inode or modification time.
py::object file_stamp(const struct stat& st) {
    const long long mtime_ns = (long long)st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec;
    return py::make_tuple((unsigned long long)st.st_dev, (unsigned long long)st.st_ino, mtime_ns,
                          (long long)st.st_size);
}

void remove_locked(const Ctx& c, py::handle key) {
    py::object entry = server_of(c).cache().attr(VK_NAME("pop"))(key, py::none());
    py::object cached = server_of(c).cached();
    if (vk::contains(cached, key)) cached.attr(VK_NAME("remove"))(key);
    if (!entry.is_none()) entry[py::int_(1)].attr(VK_NAME("close"))();
}

// The buffer of the file with `stamp`, or None (an entry of an older file
// goes).
py::object cache_lookup(const Ctx& c, py::handle key, py::handle stamp) {
    CacheLock g(c.lock);
    if (!vk::contains(server_of(c).cached(), key)) return py::none();
    py::object entry;
    try {
        entry = server_of(c).cache()[key];
    } catch (py::error_already_set& err) {
        if (!err.matches(PyExc_KeyError)) throw;
        c.log.trace_tr(vk::level::ERROR, err, "%s Datei nicht mehr im Cache", c.name);
        return py::none();
    }
    if (!py::object(entry[py::int_(0)]).equal(stamp)) {
        c.log.tr(vk::level::DEBUG, "%s Die Datei wurde seit dem Cache geändert, lade neu %s <> %s",
                 c.name, entry[py::int_(0)], stamp);
        remove_locked(c, key);
        return py::none();
    }
    c.log.tr(vk::level::DEBUG, "%s Datei im Cache, nun versende Daten", c.name);
    return entry[py::int_(1)];
}

// Reads the whole file into a new buffer and inserts it (one eviction at
// most); false when the file could not be read whole.
bool cache_insert(const Ctx& c, py::handle key, py::handle stamp, int fd, long long size,
                  const std::string& path) {
    {
        CacheLock g(c.lock);
        if (vk::contains(server_of(c).cached(), key)) {
            c.log.tr(vk::level::DEBUG, "%s Datei scheint schon im Cache zu sein!", c.name);
            return true;
        }
    }
    c.log.tr(vk::level::DEBUG, "%s Daten kleiner als cache_maxsize, speichere im Cache", c.name);
    std::string data;
    int err = 0;
    bool shrank = false;
    long long piece = split_size(c);
    {
        py::gil_scoped_release nogil;
        data.reserve(std::size_t(size));
        std::string buf;
        while ((long long)data.size() < size) {
            buf.resize(std::size_t(std::min(piece, size - (long long)data.size())));
            ssize_t n = ::pread(fd, buf.data(), buf.size(), off_t(data.size()));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                err = errno;
                break;
            }
            if (n == 0) {
                shrank = true;
                break;
            }
            data.append(buf.data(), std::size_t(n));
        }
    }
    if (err || shrank) {
        py::error_already_set e = err ? os_error(err, path) : short_file_error(path);
        c.log.trace_tr(vk::level::ERROR, e, "Fehler beim Schreiben in den Cache %s", c.name);
        return false;
    }
    py::object buf = vk::imported("io").attr(VK_NAME("BytesIO"))(py::bytes(data));
    data.clear();
    data.shrink_to_fit();
    CacheLock g(c.lock);
    py::object cache = server_of(c).cache(), cached = server_of(c).cached();
    if (vk::contains(cache, key)) {
        buf.attr(VK_NAME("close"))();
        return true;
    }
    long long limit = vk::setting(c.srv, vk::settings::cache_size);
    if (py::len(cached) > 0 && (long long)py::len(cached) >= limit) {
        py::object old = cached.attr(VK_NAME("popleft"))();
        c.log.tr(vk::level::DEBUG, "%s Entferne Datei aus dem Cache %i", c.name, old[py::int_(0)]);
        py::object ob = cache.attr(VK_NAME("pop"))(old, py::none());
        if (!ob.is_none()) ob[py::int_(1)].attr(VK_NAME("close"))();
    }
    cache[key] = py::make_tuple(stamp, buf);
    cached.attr(VK_NAME("append"))(key);
    return true;
}

// ------------------------------------------------------------------ sending

enum class End { Done, ReadFailed, Timeout, Gone };

// The sending loop: from the cached buffer while it stays open, else from
// the file; `streamed` counts the bytes handed over.
End send_loop(const Ctx& c, int fd, py::object cachebuf, long long size, long long& streamed,
              bool& used_disk, const std::string& path) {
    std::shared_ptr<Conn> conn = conn_of(c.sock);
    std::string piece;
    bool no_sendfile = false;
    while (streamed < size) {
        std::size_t want = std::size_t(std::min(split_size(c), size - streamed));
        Sent sent = Sent::Ok;
        std::size_t got = 0;
        if (!cachebuf.is_none()) {
            // The piece is copied out of the buffer under the lock into the
            // reused piece string (no new object per piece); the view is
            // released before the lock, so a removal can close the buffer.
            {
                CacheLock g(c.lock);
                if (!vk::truthy(cachebuf.attr(VK_NAME("closed")))) {
                    py::buffer view = cachebuf.attr(VK_NAME("getbuffer"))();
                    {
                        py::buffer_info bi = view.request();
                        long long have = (long long)bi.size - streamed;
                        got = have <= 0 ? 0 : std::min(want, std::size_t(have));
                        piece.assign(static_cast<const char*>(bi.ptr) + streamed, got);
                    }
                    view.attr(VK_NAME("release"))();
                }
            }
            if (got == 0) {
                c.log.tr(vk::level::WARNING, "%s Konnte nicht vom Stream lesen", c.name);
                c.log.tr(vk::level::WARNING,
                         "%s Lesen aus dem Cache wurde abgebrochen, lese weiter von der Disk, "
                         "streamed = %i",
                         c.name, streamed);
                cachebuf = py::none();
                continue;
            }
            sent = send_once(c.sock, piece.data(), got);
        } else {
            used_disk = true;
            ssize_t n = -1;
            int err = 0;
            if (conn && !conn->tls() && !no_sendfile) {
                // The piece goes from the file to the socket in one call.
                py::gil_scoped_release nogil;
                try {
                    n = ssize_t(conn->send_file(fd, streamed, want, err));
                } catch (const TimeoutError&) {
                    sent = Sent::Timeout;
                } catch (const NetError&) {
                    sent = Sent::Gone;
                }
                if (sent == Sent::Ok && n == 0 && err == EINVAL) {
                    no_sendfile = true;  // a file the kernel cannot send: read it
                    continue;
                }
                if (err && n > 0) {
                    // Part of the piece went out before the read failed.
                    streamed += (long long)n;
                    n = -1;
                } else if (err) {
                    n = -1;
                }
            } else {
                piece.resize(want);
                py::gil_scoped_release nogil;
                do n = ::pread(fd, piece.data(), want, off_t(streamed));
                while (n < 0 && errno == EINTR);
                if (n < 0) err = errno;
                if (n > 0 && conn) {
                    try {
                        conn->send_all(piece.data(), std::size_t(n));
                    } catch (const TimeoutError&) {
                        sent = Sent::Timeout;
                    } catch (const NetError&) {
                        sent = Sent::Gone;
                    }
                }
            }
            if (sent == Sent::Ok && n <= 0) {
                py::error_already_set e = n < 0 ? os_error(err, path) : short_file_error(path);
                c.log.trace_tr(vk::level::ERROR, e, "%s Konnte nicht von der Datei lesen lesen",
                               c.name);
                return End::ReadFailed;
            }
            if (n > 0) got = std::size_t(n);
            if (!conn && n > 0) sent = send_once(c.sock, piece.data(), got);
        }
        if (sent == Sent::Timeout) {
            c.log.tr(vk::level::ERROR, "%s Socket-timeout", c.name);
            return End::Timeout;
        }
        if (sent == Sent::Gone) {
            c.log.tr(vk::level::WARNING, "%s Client scheint weg zu sein, Senden wird abgebrochen",
                     c.name);
            return End::Gone;
        }
        streamed += (long long)got;
    }
    return End::Done;
}

// The client got fewer bytes than announced: it cannot tell the rest of the
// stream apart, so its connection ends (the connector drops it).
void end_connection(py::handle sock) {
    if (auto conn = conn_of(sock)) {
        py::gil_scoped_release nogil;
        conn->shutdown(SHUT_RDWR);
        return;
    }
    try {
        sock.attr(VK_NAME("shutdown"))(int(SHUT_RDWR));
    } catch (py::error_already_set& e) {
        vk::recover(e);  // a socket already closed by the client needs no shutdown
    }
}

// Last component of a stored path (split at both separators).
py::object last_component(py::handle path) {
    std::string s = py::str(path).cast<std::string>();
    std::size_t p = s.find_last_of("\\/");
    return py::str(p == std::string::npos ? s : s.substr(p + 1));
}

bool is_tif_name(py::handle path) {
    std::string last = py::str(last_component(path)).cast<std::string>();
    std::size_t dot = last.rfind('.');
    if (dot == std::string::npos) return false;
    return py::str(last.substr(dot)).attr(VK_NAME("lower"))().cast<std::string>() == ".tif";
}

std::string hex_digest(EVP_MD_CTX* md) {
    unsigned char dig[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(md, dig, &len);
    static const char* hexd = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < len; ++i) {
        out += hexd[dig[i] >> 4];
        out += hexd[dig[i] & 15];
    }
    return out;
}

// The SHA-1 of the file open as `fd`, read from its start.
py::object hash_of_open(int fd, const std::string& path) {
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestInit_ex(md.get(), EVP_sha1(), nullptr);
    int err = 0;
    {
        py::gil_scoped_release nogil;
        std::string block(1 << 16, '\0');
        off_t at = 0;
        for (;;) {
            ssize_t n = ::pread(fd, block.data(), block.size(), at);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) err = errno;
            if (n <= 0) break;
            EVP_DigestUpdate(md.get(), block.data(), std::size_t(n));
            at += n;
        }
    }
    if (err) throw os_error(err, path);
    return py::str(hex_digest(md.get()));
}

py::object get_filehash(py::handle filepath) {
    if (filepath.is_none()) return py::none();
    std::string p = local_path(filepath);
    struct stat st;
    if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return py::none();
    int fd = -1, err = 0;
    {
        py::gil_scoped_release nogil;
        fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) err = errno;
    }
    if (fd < 0) throw os_error(err, p);
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    return hash_of_open(fd, p);
}

}  // namespace

py::object missing_file_answer(py::handle m, py::handle doc) {
    return refusal(py::reinterpret_borrow<py::object>(doc))
        .datatype("VelkornDocument")
        .errortext(vk::tr("Der Server kann die Datei nicht finden!"))
        .bytes(m);
}

namespace {

// One file on its way to the client: the stored path as the document names
// it, the local path found for it, the open file and its status.
struct Transfer {
    Transfer(Ctx& ctx, py::object s, py::object d, py::object f, py::handle mod)
        : c(ctx), self(std::move(s)), doc(std::move(d)), filepath(std::move(f)), m(mod) {
        gdocid = vk::req(c.job, vk::or_none).gdocid();
    }
    Ctx& c;
    py::object self, doc, filepath, gdocid;
    py::handle m;
    std::string path;
    // The document's part of the header written from its rows (see
    // row_document), in place of `doc`.
    const std::string* written = nullptr;
    struct stat st {};
    Fd file;
    // The modification time of the file as first opened (whole seconds).
    py::object filedate;

    bool answer(const Answer& a) const { return send_answer(self, c.sock, a.bytes(m)); }
    int open_file(const std::string& p) {
        int e = 0;
        py::gil_scoped_release nogil;
        file.fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
        if (file.fd < 0) {
            e = errno;
        } else if (::fstat(file.fd, &st) != 0) {
            e = errno;
        } else if (S_ISDIR(st.st_mode)) {
            e = EISDIR;
        }
        return e;
    }
    // A file that cannot be opened: logged with its trace, one error answer.
    bool read_failed(int e) const {
        c.log.trace_tr(vk::level::ERROR, os_error(e, path), "%s Fehler beim Lesen der Datei %s",
                       c.name, filepath);
        answer(refusal(vk::tr("Fehler beim Lesen der Datei"), ErrorAnswer::doc_error)
                   .datatype("text"));
        return false;
    }
    bool opened();
    void adopt(OpenedFile&& f);
    void set_filedate();
    bool not_empty();
    bool is_latest(py::object& filehash) const;
    bool send_header(py::handle filehash, bool cached, long long size) const;
};

// A file that exists as written is opened at once, its status read from the
// open file.  Only when that fails is it looked up as the clients' file
// system would find it, and "nothing there" told apart from "cannot be
// opened" by its status.  False when the request was answered.
bool Transfer::opened() {
    path = expanded(filepath);
    int e = open_file(path);
    if (file.fd < 0) {
        path = local_of(std::move(path));
        if (::stat(path.c_str(), &st) != 0) {
            c.log.tr(vk::level::DEBUG, "%s Der Server kann die Datei nicht finden [%s] %s", c.name,
                     gdocid, filepath);
            send_answer(self, c.sock, missing_file_answer(m, doc));
            return false;
        }
        c.log.tr(vk::level::DEBUG, "%s Sende Datei komplett", c.name);
        e = open_file(path);
    } else {
        c.log.tr(vk::level::DEBUG, "%s Sende Datei komplett", c.name);
    }
    if (e) return read_failed(e);
    set_filedate();
    return true;
}

void Transfer::set_filedate() {
    // datetime.datetime.fromtimestamp(mtime), without its look-ups
    if (!PyDateTimeAPI) PyDateTime_IMPORT;
    if (!PyDateTimeAPI) throw py::error_already_set();
    py::tuple args = py::make_tuple((long long)st.st_mtime);
    PyObject* d = PyDateTime_FromTimestamp(args.ptr());
    if (!d) throw py::error_already_set();
    filedate = py::reinterpret_steal<py::object>(d);
}

// A file opened (and checked) before: it is the one that goes out.
void Transfer::adopt(OpenedFile&& f) {
    c.log.tr(vk::level::DEBUG, "%s Sende Datei komplett", c.name);
    path = std::move(f.path);
    st = f.st;
    file.fd = f.fd;
    f.fd = -1;
    set_filedate();
}

// An empty display file of a TIF image is served as the stock empty image;
// any other empty file is an error answer.  False when the request was
// answered.
bool Transfer::not_empty() {
    if (st.st_size != 0) return true;
    const vk::view::Document d = vk::doc(doc, vk::or_none);
    py::object ext = d.extloc();
    py::object display = (!ext.is_none() && vk::truthy(ext)) ? ext : d.docloc();
    py::object stock = ospath().attr(VK_NAME("join"))(server_of(c).kvqpath(), "empty.tif");
    if (filepath.equal(display) && is_tif_name(filepath) &&
        vk::truthy(ospath().attr(VK_NAME("isfile"))(stock))) {
        filepath = stock;
        path = local_path(stock);
        ::close(file.fd);
        file.fd = -1;
        if (int e = open_file(path)) return read_failed(e);
        return true;
    }
    c.log.tr(vk::level::WARNING, "%s Datei ist leer (0Kb) %s", c.name, filepath);
    answer(
        refusal(doc, ErrorAnswer::doc_error)
            .datatype("VelkornDocument")
            .errortext(vk::pformat(vk::tr("Datei ist leer (0Kb) %s"), py::make_tuple(filepath))));
    return false;
}

// The client's copy is current (an equal date in whole seconds, or an equal
// SHA-1): it gets respIsLatest and no bytes.  `filehash` becomes the file's
// hash when the client sent one.
bool Transfer::is_latest(py::object& filehash) const {
    const vk::view::Request job = vk::req(c.job, vk::or_none);
    py::object client_date = job.filedate();
    bool same = !client_date.is_none() && filedate.equal(client_date);
    py::object client_hash = job.filehash();
    if (!same && !client_hash.is_none()) {
        filehash = file.fd >= 0 ? hash_of_open(file.fd, path) : get_filehash(filepath);
        same = filehash.equal(client_hash);
    }
    if (!same) return false;
    c.log.tr(vk::level::WARNING, "%s Datei ist aktuell %s", c.name, filepath);
    answer(Answer("respIsLatest"));
    return true;
}

// The respDoc header announcing `size` bytes; false when the client has gone.
bool Transfer::send_header(py::handle filehash, bool cached, long long size) const {
    const bool develop = vk::truthy(vk::server(c.srv, vk::or_none).develop());
    Answer a = Answer("respDoc").gdocid(gdocid).datalen(size).filehash(filehash);
    if (!cached) a.filedate(filedate);
    a.filename(last_component(filepath)).datatype("VelkornDocument");
    py::object header = py::none();
    if (written) {
        header = answer_with(m, a, *written);
        if (header.is_none())  // the caller made sure it has its place
            vk::raise_with(PyExc_RuntimeError, "respDoc: no place for the document");
    } else {
        header = a.data(doc).bytes(m);
    }
    if (develop && !gdocid.is_none()) {
        py::object dump = py::str("%i.xml").attr(VK_NAME("__mod__"))(py::make_tuple(gdocid));
        py::object f = vk::imported("builtins").attr(VK_NAME("open"))(dump, "wb");
        try {
            f.attr(VK_NAME("write"))(header);
        } catch (py::error_already_set&) {
            f.attr(VK_NAME("close"))();
            throw;
        }
        f.attr(VK_NAME("close"))();
    }
    {
        py::buffer_info bi = py::buffer(header).request();
        // The file's first piece follows at once: the header waits for it.
        if (send_once(c.sock, static_cast<const char*>(bi.ptr), std::size_t(bi.size), size > 0) !=
            Sent::Ok) {
            c.log.tr(vk::level::WARNING, "%s Client scheint weg zu sein, Senden wird abgebrochen",
                     c.name);
            return false;
        }
    }
    c.log.tr(vk::level::DEBUG,
             cached ? "%s respDoc gesendet, versende nun Daten (Cache)"
                    : "%s respDoc gesendet, versende nun Daten (Disk)",
             c.name);
    if (develop)
        c.log.tr(vk::level::DEBUG, "%s %s", c.name,
                 header.attr(VK_NAME("decode"))("utf-8", "replace"));
    return true;
}

// The opened file of `t` to the client (after the empty-file and is-latest
// answers), through the cache where it may be kept.
py::object transfer(Ctx& c, Transfer& t, py::object filehash, py::handle dontcache) {
    if (!t.not_empty() || t.is_latest(filehash)) return py::bool_(false);
    const long long size = (long long)t.st.st_size;
    py::object key = py::make_tuple(t.gdocid, t.filepath);
    py::object stamp = file_stamp(t.st);
    py::object cachebuf = cache_lookup(c, key, stamp);
    if (!t.send_header(filehash, !cachebuf.is_none(), size)) return py::bool_(false);
    bool used_disk = false;
    long long streamed = 0;
    End end = send_loop(c, t.file.fd, cachebuf, size, streamed, used_disk, t.path);
    if (end == End::Timeout || end == End::Gone) return py::bool_(false);
    if (end == End::ReadFailed) {
        end_connection(c.sock);
        return py::bool_(false);
    }
    c.log.tr(vk::level::DEBUG, "%s streamed %i", c.name, streamed);
    if (!used_disk) return py::bool_(true);
    long long maxlen = vk::setting(c.srv, vk::settings::cache_maxlen);
    if (size < maxlen && !vk::truthy(dontcache))
        return py::bool_(cache_insert(c, key, stamp, t.file.fd, size, t.path));
    return py::bool_(true);
}

py::object send_file_to_client(py::object self, py::object doc, py::object filepath,
                               py::object filehash, py::object dontcache, py::handle m) {
    Ctx c = context(self);
    c.log.tr(vk::level::DEBUG, "%s Starte Übertragung von Binärdaten (%s)", c.name, filepath);
    Transfer t(c, self, doc, filepath, m);
    if (!t.opened()) return py::bool_(false);
    return transfer(c, t, filehash, dontcache);
}

void cache_remove(py::object self, py::object gdocid, py::object filepath) {
    Ctx c = context(self);
    py::object key = py::make_tuple(gdocid, filepath);
    CacheLock g(c.lock);
    if (vk::contains(server_of(c).cached(), key)) remove_locked(c, key);
}

}  // namespace

bool send_opened_file(py::object self, py::object doc, py::object filepath, OpenedFile file,
                      py::object filehash, bool dontcache, py::handle m,
                      const std::string* written) {
    Ctx c = context(self);
    c.log.tr(vk::level::DEBUG, "%s Starte Übertragung von Binärdaten (%s)", c.name, filepath);
    Transfer t(c, self, doc, filepath, m);
    t.written = written;
    t.adopt(std::move(file));
    return transfer(c, t, filehash, py::bool_(dontcache)).is(py::handle(Py_True));
}

bool send_pieces(py::handle self, py::handle sock, const char* data, std::size_t n) {
    const vk::view::Worker w = vk::worker(self);
    py::object srv = w.kvqserver();
    std::size_t streamed = 0;
    while (streamed < n) {
        long long split = vk::setting(srv, vk::settings::split_size);
        std::size_t want = std::min(n - streamed, std::size_t(split < 1 ? 1 : split));
        Sent s = send_once(sock, data + streamed, want);
        if (s == Sent::Timeout) {
            vk::Logger(w.log()).tr(vk::level::ERROR, "%s Socket-timeout", w.name());
            return false;
        }
        if (s == Sent::Gone) {
            vk::Logger(w.log()).tr(vk::level::WARNING,
                                   "%s Client scheint weg zu sein, Senden wird abgebrochen",
                                   w.name());
            return false;
        }
        streamed += want;
    }
    return true;
}

void add_download(vk::ClassBuilder& b, py::handle m) {
    b.def(
        "send_file_to_client",
        [m](py::object self, py::object doc, py::object filepath, py::object filehash,
            py::object dontcache) {
            return send_file_to_client(self, doc, filepath, filehash, dontcache, m);
        },
        py::arg("doc"), py::arg("filepath"), py::arg("filehash") = py::none(),
        py::arg("dontcache") = false);
    b.def(
        "get_filehash", [](py::object, py::object filepath) { return get_filehash(filepath); },
        py::arg("filepath"));
    b.def("cache_remove", &cache_remove, py::arg("gdocid"), py::arg("filepath"));
}

}  // namespace kvq
