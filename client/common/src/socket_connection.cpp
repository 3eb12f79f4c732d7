/*
 * Carries XML requests and their replies, and raw file bodies, over one TCP connection that is
 * either plain or TLS. A send serialises a request, writes it to a non-blocking socket and waits
 * with poll whenever the socket is not ready. The receive side collects bytes in fIn and cuts
 * replies out at the closing tag, so whatever follows that tag stays in fIn for the next read.
 * FUsed records that a connection has carried a write; with Autoreconnect on, the next send then
 * starts on a fresh connection. Failures below the public sends and receives travel as exceptions
 * or false, and mostly end as log entries and empty results.
 */
#include "kvq/socket_connection.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "kvq/common_utils.h"
#include "kvq/text.h"

namespace kvq {

namespace {

// Replies carry no length in front, so this tag is the one mark by which ReceiveXML knows that a
// reply is complete.
constexpr std::string_view kEnd = "</kvqReq>";
// Upper bound in bytes for one write to the target file in ReceiveDataToFile.
constexpr size_t kChunk = 524288;

// A type of its own lets WriteStringsViaSocket retry after connection failures while other
// exceptions, such as failed allocations, pass straight through.
struct SocketError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Takes the oldest queued error and drops the rest. The queue belongs to the thread, and leftovers
// would distort what SSL_get_error and the next message report.
std::string openssl_error() {
    const unsigned long e = ERR_get_error();
    ERR_clear_error();
    if (!e) return "TLS error";
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    return buf;
}

// True for regular files and for links to them; a directory of that name counts as absent.
bool file_exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The request type of a written request text, for the logging rule.
std::u16string type_in(std::u16string_view xml) {
    // The search starts at the bare element name, then takes the text between the next '>' and the
    // '<' after it: "_kvqReq__reqtype>abc<" gives "abc". A missing name or bracket gives an empty
    // type.
    constexpr std::u16string_view open = u"_kvqReq__reqtype";
    const size_t at = xml.find(open);
    if (at == std::u16string_view::npos) return {};
    const size_t gt = xml.find(u'>', at);
    const size_t lt = xml.find(u'<', gt);
    if (gt == std::u16string_view::npos || lt == std::u16string_view::npos) return {};
    return std::u16string(xml.substr(gt + 1, lt - gt - 1));
}

// The logged copy of a reply: without the full text and the tags.
std::u16string cut_for_log(std::u16string text) {
    // The opening patterns lack the '>' so that tags with attributes match too. The first stretch
    // of each kind goes, tags included: "a<fulltxt>xyz</fulltxt>b" becomes "ab". An unclosed
    // element is left as it is.
    for (auto [open, close] :
         {std::pair<std::u16string_view, std::u16string_view>{u"<fulltxt", u"</fulltxt>"},
          {u"<doctags", u"</doctags>"}}) {
        const size_t a = text.find(open);
        if (a == std::u16string::npos) continue;
        const size_t b = text.find(close, a);
        if (b == std::u16string::npos) continue;
        text.erase(a, b + close.size() - a);
    }
    return text;
}

}  // namespace

// Keeps the request text of these three types out of the log. The comparison is exact, including
// case, so a renamed request type must be changed here as well.
bool MayLogRequest(std::u16string_view t) {
    return t != u"reqAuthenticate" && t != u"reqADUser" && t != u"reqADTree";
}

SocketOptions SocketOptions::DataIntake() { return SocketOptions(); }

// With autoreconnect off here, the constructor argument of the same name has no effect, because
// the two are combined with a logical and.
SocketOptions SocketOptions::SeekDesk() {
    SocketOptions o;
    o.debugLevel = 5;
    o.autoreconnect = false;
    o.retryWrite = false;
    o.stateEntries = false;
    o.plainErrorEntry = false;
    o.logEmptyReply = false;
    return o;
}

// Owns the socket and both OpenSSL handles. An fd of -1 means not connected, which is what the
// read and write methods test.
struct TBaseSocketConnection::Link {
    int fd = -1;
    SSL_CTX* ctx = nullptr;
    SSL* ssl = nullptr;
    ~Link() { Close(false); }
    // Every handle is reset once released, so closing twice does no harm. The TLS object goes
    // first because its shutdown message still needs the open socket, and SSL_free does not close
    // a descriptor given by SSL_set_fd.
    void Close(bool notify) {
        if (ssl) {
            if (notify) SSL_shutdown(ssl);
            SSL_free(ssl);
            ssl = nullptr;
        }
        if (ctx) {
            SSL_CTX_free(ctx);
            ctx = nullptr;
        }
        if (fd >= 0) {
            // Ends the sending direction first, so the peer sees an orderly end of the stream.
            if (notify) ::shutdown(fd, SHUT_WR);
            ::close(fd);
            fd = -1;
        }
    }
};

TBaseSocketConnection::TBaseSocketConnection(uint8_t connectionType, std::u16string host,
                                             int32_t port, std::u16string certFile,
                                             bool autoreconnect, SocketOptions options,
                                             const XmlCodec& codec)
    : ConnectionType(connectionType),
      Autoreconnect(autoreconnect && options.autoreconnect),
      Log(&GlobalLog()),
      FServerHost(std::move(host)),
      FServerPort(port),
      FCertFile(std::move(certFile)),
      fOpt(options),
      fCodec(codec) {}

TBaseSocketConnection::~TBaseSocketConnection() { DestroyComponents(true); }

void TBaseSocketConnection::Entry(int level, std::u16string_view type, std::u16string_view text) {
    if (Log) Log->Write(level, type, text, ClassName);
}

void TBaseSocketConnection::CreateComponents() { fLink = std::make_unique<Link>(); }

// Unread bytes go with the link, since they belong to the old connection. FUsed becomes false, so
// ReconnectIfUsed leaves the next link alone until something has been written to it.
void TBaseSocketConnection::DestroyComponents(bool notifyPeer) {
    if (fLink) fLink->Close(notifyPeer);
    fLink.reset();
    fIn.clear();
    FUsed = false;
}

// Does not let a set-up failure escape: the result is false and FLastError holds the reason. The
// two Create methods store their own text, and the general one below is for exceptions that get
// past them.
bool TBaseSocketConnection::Connect() {
    Entry(fOpt.debugLevel, u"DEBUG:", u"SocketConnection - Connect");
    FLastError.clear();
    try {
        if (!fLink) CreateComponents();
        // An open connection is replaced without notice to the peer, and its unread bytes are
        // dropped so they cannot be taken for a reply on the new one.
        if (fLink->fd >= 0) fLink->Close(false);
        fIn.clear();
        // Type 1 is plain TCP. Any other value goes to the TLS path, which refuses everything
        // except 0.
        FConnected = ConnectionType == 1 ? CreateNoSSLConnection() : CreateSSLConnection();
    } catch (...) {
        Entry(0, u"EXCEPTION - ERROR:", u"SocketConnection - Connect");
        FLastError = u"connection could not be set up";
        FConnected = false;
    }
    return FConnected;
}

// Tells the peer and closes, but keeps the empty Link object for a later Connect. Having no link
// at all also counts as success.
bool TBaseSocketConnection::Disconnect() {
    Entry(fOpt.debugLevel, u"DEBUG:", u"SocketConnection - DisConnect");
    if (!fLink) return true;
    fLink->Close(true);
    fIn.clear();
    FConnected = false;
    return true;
}

// Tries the resolved addresses in order and returns the first connected descriptor, or -1 with the
// last recorded reason in error. The time-out counts per address: with 3 addresses and 5000 ms a
// call may wait about 15 seconds, name lookup not included. The descriptor stays non-blocking,
// which the read and write loops depend on.
static int tcp_connect(const std::string& host, int port, int timeoutMs, std::string& error) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res);
    if (rc != 0) {
        error = gai_strerror(rc);
        return -1;
    }
    int fd = -1;
    for (addrinfo* a = res; a; a = a->ai_next) {
        fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
        if (fd < 0) continue;
        if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) break;
        if (errno == EINPROGRESS) {
            pollfd p{fd, POLLOUT, 0};
            int soerr = 0;
            socklen_t len = sizeof soerr;
            // A socket also becomes writable when the connect has failed, so SO_ERROR must be read
            // to tell the two apart.
            if (::poll(&p, 1, timeoutMs) == 1 &&
                ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len) == 0 && soerr == 0)
                break;
            error = soerr ? std::strerror(soerr) : "connect timed out";
        } else {
            error = std::strerror(errno);
        }
        ::close(fd);
        fd = -1;
    }
    ::freeaddrinfo(res);
    // Small requests go out at once instead of waiting to be merged with later data.
    if (fd >= 0) {
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    return fd;
}

// Reports a failed connect through the return value and FLastError, not by an exception.
bool TBaseSocketConnection::CreateNoSSLConnection() {
    Entry(fOpt.debugLevel, u"DEBUG:", u"SocketConnection - CreateNoSSLConnection");
    std::string error;
    fLink->fd = tcp_connect(Utf16ToUtf8(FServerHost), FServerPort, fOpt.connectTimeoutMs, error);
    if (fLink->fd >= 0) return true;
    Entry(fOpt.debugLevel, u"INFO:",
          u"ServerHost: " + FServerHost + u"; ServerPort: " + IntToStr(FServerPort));
    if (fOpt.plainErrorEntry) Entry(fOpt.debugLevel, u"INFO:", u"Error: " + Utf8ToUtf16(error));
    Entry(0, u"EXCEPTION - ERROR:", u"CreateNoSSLConnection");
    FLastError = Utf8ToUtf16(error);
    return false;
}

// Builds context, trust store, TCP connection and handshake in that order, so an unreadable
// certificate file fails before any socket is opened. Each failing step throws to the single catch
// at the end, which cleans up and returns false.
bool TBaseSocketConnection::CreateSSLConnection() {
    Entry(fOpt.debugLevel, u"DEBUG:", u"SocketConnection - CreateSSLConnection");
    std::string error;
    try {
        if (ConnectionType != 0) throw SocketError("unsupported connection type");
        const std::string host = Utf16ToUtf8(FServerHost);
        fLink->ctx = SSL_CTX_new(TLS_client_method());
        if (!fLink->ctx) throw SocketError(openssl_error());
        // Equal lower and upper bounds fix the protocol to TLS 1.2; a server without it cannot be
        // reached.
        SSL_CTX_set_min_proto_version(fLink->ctx, TLS1_2_VERSION);
        SSL_CTX_set_max_proto_version(fLink->ctx, TLS1_2_VERSION);
        // the server is always checked: the given file, the installation's
        // trust file, else the system's authorities
        std::string trust = Utf16ToUtf8(FCertFile);
        // A file given by the caller wins. Next comes a non-empty environment variable, which is
        // taken without checking that the file exists, and then the file beside the program if it
        // is there.
        if (trust.empty()) {
            const char* env = std::getenv("VELKORN_SERVER_CA_FILE");
            const std::string own = Utf16ToUtf8(KvData().ExeDir) + "certs/kvqServer36.crt";
            if (env && *env)
                trust = env;
            else if (file_exists(own))
                trust = own;
        }
        if (!trust.empty()) {
            if (SSL_CTX_load_verify_locations(fLink->ctx, trust.c_str(), nullptr) != 1)
                throw SocketError("cannot read the certificate file " + trust + ": " +
                                  openssl_error());
        } else if (SSL_CTX_set_default_verify_paths(fLink->ctx) != 1) {
            throw SocketError(openssl_error());
        }
        // With this mode a certificate that fails the check makes SSL_connect itself fail, so no
        // request is sent to such a server.
        SSL_CTX_set_verify(fLink->ctx, SSL_VERIFY_PEER, nullptr);
        fLink->fd = tcp_connect(host, FServerPort, fOpt.connectTimeoutMs, error);
        if (fLink->fd < 0) throw SocketError(error);
        fLink->ssl = SSL_new(fLink->ctx);
        if (!fLink->ssl) throw SocketError(openssl_error());
        in6_addr ip6;
        in_addr ip4;
        X509_VERIFY_PARAM* param = SSL_get0_param(fLink->ssl);
        // inet_pton only tests the form here. An address literal is compared with the
        // certificate's IP entries, and a name with its host names. Only a name is sent as server
        // name, since that TLS extension does not carry addresses.
        if (inet_pton(AF_INET, host.c_str(), &ip4) == 1 ||
            inet_pton(AF_INET6, host.c_str(), &ip6) == 1) {
            X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
        } else {
            SSL_set_tlsext_host_name(fLink->ssl, host.c_str());
            X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0);
        }
        SSL_set_fd(fLink->ssl, fLink->fd);
        // the handshake with its own deadline on the non-blocking socket
        for (;;) {
            // The call is repeated until the handshake is done, waiting for whichever direction
            // OpenSSL asks for. The time-out starts anew at each wait, so it does not limit the
            // handshake as a whole.
            const int r = SSL_connect(fLink->ssl);
            if (r == 1) break;
            const int e = SSL_get_error(fLink->ssl, r);
            if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
                // A failed certificate check has its own text, which says more than the general
                // entry in the error queue.
                const long v = SSL_get_verify_result(fLink->ssl);
                throw SocketError(v != X509_V_OK ? X509_verify_cert_error_string(v)
                                                 : openssl_error());
            }
            pollfd p{fLink->fd, short(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
            if (::poll(&p, 1, fOpt.connectTimeoutMs) != 1)
                throw SocketError("TLS handshake timed out");
        }
        return true;
    } catch (const std::exception& e) {
        // Releases whatever had been built so far. With fd back at -1, a later write fails with
        // "not connected".
        fLink->Close(false);
        Entry(fOpt.debugLevel, u"INFO:",
              u"ServerHost: " + FServerHost + u"; ServerPort: " + IntToStr(FServerPort));
        Entry(0, u"EXCEPTION - ERROR:", u"CreateSSLConnection: " + Utf8ToUtf16(e.what()));
        FLastError = Utf8ToUtf16(e.what());
        return false;
    }
}

// Gives each send after the first a new connection when Autoreconnect is on. The result of Connect
// is not looked at here; a failure shows in the write that follows.
void TBaseSocketConnection::ReconnectIfUsed() {
    if (Autoreconnect && FUsed) {
        DestroyComponents(false);
        CreateComponents();
        Connect();
    }
}

// Returns only when all bytes are handed over, otherwise throws SocketError. A call may take just
// a part: if 65536 of 100000 bytes go out, done is 65536 and the next round offers the remaining
// 34464.
void TBaseSocketConnection::WriteRaw(std::string_view bytes) {
    if (!fLink || fLink->fd < 0) throw SocketError("not connected");
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n;
        int wantWrite = POLLOUT;
        if (fLink->ssl) {
            // After a wait, done is unchanged, so the call is repeated with the same pointer and
            // length, as OpenSSL requires for an unfinished write.
            const int r = SSL_write(fLink->ssl, bytes.data() + done, int(bytes.size() - done));
            if (r > 0) {
                done += size_t(r);
                continue;
            }
            const int e = SSL_get_error(fLink->ssl, r);
            if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE)
                throw SocketError(openssl_error());
            // TLS may have to read before it can go on writing, so the wait follows the wanted
            // direction.
            wantWrite = e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT;
        } else {
            // MSG_NOSIGNAL turns a write to a closed peer into an error code; otherwise SIGPIPE
            // could end the process.
            n = ::send(fLink->fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n > 0) {
                done += size_t(n);
                continue;
            }
            if (n < 0 && errno != EAGAIN && errno != EINTR) throw SocketError(std::strerror(errno));
        }
        // a peer that does not read is given the read time-out
        pollfd p{fLink->fd, short(wantWrite), 0};
        if (::poll(&p, 1, ServerReadTimeout) != 1) throw SocketError("write timed out");
    }
}

// Sends the text as one line by dropping carriage returns and line feeds, so "a\r\nb" goes out as
// "ab". Line breaks inside values are lost as well, so content that needs them must be encoded
// beforehand.
void TBaseSocketConnection::WriteStringsViaSocket(std::u16string_view text) {
    Entry(fOpt.debugLevel, u"DEBUG:", u"SocketConnection - WriteStringsViaSocket");
    if (fOpt.stateEntries) {
        const bool open = fLink && fLink->fd >= 0;
        Entry(fOpt.debugLevel, u"DEBUG:",
              std::u16string(u"TCPComp.Socket.Opened: ") + (open ? u"True" : u"False"));
        Entry(fOpt.debugLevel, u"DEBUG:",
              std::u16string(u"TCPComp.Socket.ClosedGracefully: ") + (open ? u"False" : u"True"));
    }
    std::u16string line;
    for (char16_t c : text)
        if (c != u'\r' && c != u'\n') line += c;
    // the writer made it 7-bit ASCII already
    const std::string bytes = Utf16ToUtf8(line);
    // Types above 1 send nothing and leave FUsed unchanged.
    if (ConnectionType > 1) return;
    try {
        WriteRaw(bytes);
    } catch (const SocketError&) {
        // Without retry, a failed TLS write goes on to the caller, while a failed plain write ends
        // here with FUsed not set.
        if (!fOpt.retryWrite) {
            if (ConnectionType == 0) throw;
            return;  // as the tray program always did with plain writes
        }
        Entry(3, u"EXCEPTION - ERROR:",
              u"SocketConnection - WriteStringsViaSocket, try to reconnect...");
        // The new connection knows nothing of the bytes already sent, so the whole request is
        // written again from its start. A second failure is not caught here and reaches the
        // caller.
        DestroyComponents(false);
        CreateComponents();
        Connect();
        WriteRaw(bytes);
    }
    FUsed = true;
}

// Sends ready-made text without inserting the session id. Exceptions end in the log, so the caller
// gets no sign of a failed send from this call.
void TBaseSocketConnection::SendXMLToServer(std::u16string_view xml) {
    Entry(fOpt.debugLevel, u"DEBUG:", u"SocketConnection - SendXMLToServer");
    try {
        ReconnectIfUsed();
        WriteStringsViaSocket(xml);
        if (MayLogRequest(type_in(xml)))
            Entry(fOpt.debugLevel, u"INFO:", u"SendXMLToServer: " + std::u16string(xml));
    } catch (...) {
        Entry(0, u"EXCEPTION - ERROR:", u"SendXMLToServer");
    }
}

// Overwrites the request's Sessionid with the connection's before serialising, so a value set by
// the caller is not sent. As in SendXMLToServer, failures are only logged.
void TBaseSocketConnection::SendRequestToServer(TkvqRequest& req) {
    try {
        ReconnectIfUsed();
        req.Sessionid = FSid;
        const std::u16string xml = ObjectListToXml(ObjectList{&req}, false, u"US-ASCII", {},
                                                   nullptr, nullptr, true, fCodec);
        if (MayLogRequest(req.ReqType))
            Entry(fOpt.debugLevel, u"INFO:", u"SendRequestToServer: " + xml);
        WriteStringsViaSocket(xml);
    } catch (...) {
        Entry(0, u"EXCEPTION - ERROR:", u"SendRequestToServer");
    }
}

// Appends at most one buffer of bytes to fIn and returns true. A closed connection, an error and a
// time-out all give false, and bytes already in fIn stay there.
bool TBaseSocketConnection::ReadMore() {
    if (!fLink || fLink->fd < 0) return false;
    char buf[65536];
    for (;;) {
        int want = POLLIN;
        if (fLink->ssl) {
            // Reading comes before polling because OpenSSL may already hold decrypted bytes, which
            // a poll on the socket would not show.
            const int r = SSL_read(fLink->ssl, buf, sizeof buf);
            if (r > 0) {
                fIn.append(buf, size_t(r));
                return true;
            }
            const int e = SSL_get_error(fLink->ssl, r);
            if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) return false;
            want = e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT;
        } else {
            const ssize_t n = ::recv(fLink->fd, buf, sizeof buf, 0);
            if (n > 0) {
                fIn.append(buf, size_t(n));
                return true;
            }
            if (n == 0 || (errno != EAGAIN && errno != EINTR)) return false;
        }
        // the time-out counts for each wait for further bytes
        pollfd p{fLink->fd, short(want), 0};
        const int r = ::poll(&p, 1, ServerReadTimeout);
        if (r < 0 && errno == EINTR) continue;
        if (r != 1) return false;
    }
}

// Returns one reply up to and including its closing tag, or an empty string if none arrived. Bytes
// behind the tag remain in fIn; ReceiveDataToFile relies on this, as the start of a file body may
// come in the same read.
std::u16string TBaseSocketConnection::ReceiveXML() {
    Entry(fOpt.debugLevel, u"DEBUG:", u"SocketConnection - ReceiveXML");
    std::string reply;
    size_t scanned = 0;
    for (;;) {
        const size_t at = fIn.find(kEnd, scanned);
        if (at != std::string::npos) {
            reply = fIn.substr(0, at + kEnd.size());
            fIn.erase(0, at + kEnd.size());
            break;
        }
        // The tag may be split between two reads, so the next search steps back by its length less
        // one. With 100 bytes and a tag of 9, it resumes at 92 and looks at the last 8 bytes
        // again.
        scanned = fIn.size() >= kEnd.size() ? fIn.size() - kEnd.size() + 1 : 0;
        // The size is checked before each read, so fIn can pass the limit by up to one buffer.
        // After a time-out the partial reply is kept, while an oversized one is discarded.
        if (fIn.size() > fOpt.maxReplyBytes || !ReadMore()) {
            if (fIn.size() > fOpt.maxReplyBytes) fIn.clear();  // no end in sight: dropped
            Entry(fOpt.debugLevel, u"EXCEPTION - ERROR:",
                  u"Timeout beim Warten auf eine Serverantwort");
            reply.clear();
            break;
        }
    }
    if (reply.empty()) {
        if (fOpt.logEmptyReply)
            Entry(3, u"ERROR:", u"SocketConnection - ReceiveXML leeren String erhalten");
        return {};
    }
    std::u16string text = Utf8ToUtf16(reply);
    Entry(fOpt.debugLevel, u"INFO:", u"ReceiveXML: " + cut_for_log(text));
    return text;
}

// Splits a parsed list into the response, which is the last request object in it, and the
// remaining objects in their order. From document A, a request and document B, the request becomes
// Response and Objects holds A and B. Without a request object the reply comes back empty.
SocketReply TBaseSocketConnection::TakeResponse(OwnedList<TkvqBaseObject> list) {
    SocketReply r;
    size_t last = list.size();
    for (size_t i = 0; i < list.size(); ++i)
        if (dynamic_cast<TkvqRequest*>(list[i].get())) last = i;
    if (last == list.size()) return r;
    r.Response.reset(static_cast<TkvqRequest*>(list[last].release()));
    // Data holds plain pointers while Objects owns what they point to, so Data may be used only as
    // long as Objects lives.
    r.Response->Data = std::make_unique<std::vector<TkvqBaseObject*>>();
    for (size_t i = 0; i < list.size(); ++i) {
        if (i == last) continue;
        r.Response->Data->push_back(list[i].get());
        r.Objects.push_back(std::move(list[i]));
    }
    return r;
}

// Gives no value both when nothing arrived and when the reply holds no request object. Classes
// that the codec listed as unread are logged, but the response is still returned.
std::optional<SocketReply> TBaseSocketConnection::ReceiveResponse() {
    Entry(fOpt.debugLevel, u"DEBUG:", u"SocketConnection - ReceiveResponse");
    const std::u16string xml = ReceiveXML();
    if (xml.empty()) return std::nullopt;
    SocketReply r = TakeResponse(XmlToObjectList(xml, fCodec));
    if (!r.Response) return std::nullopt;
    for (const auto& cls : r.Response->UnreadData)
        Entry(0, u"ERROR:", u"ReceiveResponse: object of class " + cls + u" not read");
    return r;
}

// Sends the bytes unchanged, line breaks included, and has no retry of its own: a failure goes to
// the caller as an exception.
void TBaseSocketConnection::WriteStreamViaSocket(std::string_view stream) {
    Entry(fOpt.debugLevel, u"DEBUG:", u"SocketConnection - WriteStreamViaSocket");
    if (ConnectionType <= 1) WriteRaw(stream);
    FUsed = true;
}

// Uploads in two steps: the request goes first, and the stream follows only if the server asks for
// it. The result then comes from the second reply, otherwise from the first. Any exception on the
// way gives an empty result.
std::optional<SocketReply> TBaseSocketConnection::SendDataToServer(TkvqRequest& req,
                                                                   std::string_view stream) {
    std::optional<SocketReply> result;
    try {
        ReconnectIfUsed();
        req.Sessionid = FSid;
        const std::u16string xml = ObjectListToXml(ObjectList{&req}, false, u"US-ASCII", {},
                                                   nullptr, nullptr, true, fCodec);
        const bool mayLog = MayLogRequest(req.ReqType);
        if (mayLog) Entry(fOpt.debugLevel, u"INFO:", u"SendDataToServer: " + xml);
        WriteStringsViaSocket(xml);
        std::u16string reply = ReceiveXML();
        if (reply.empty()) return result;
        OwnedList<TkvqBaseObject> list = XmlToObjectList(reply, fCodec);
        auto* first = list.empty() ? nullptr : dynamic_cast<TkvqRequest*>(list.front().get());
        // Only the first object of the reply is checked for the go-ahead. Any other answer, such
        // as a refusal, is itself the final response and the stream is not sent.
        if (first && first->ReqType == u"respSendFile") {
            WriteStreamViaSocket(stream);
            reply = ReceiveXML();
            list = XmlToObjectList(reply, fCodec);
        }
        // only a request object is a response (a lone document is none)
        SocketReply r = TakeResponse(std::move(list));
        if (mayLog) Entry(fOpt.debugLevel, u"INFO:", u"SendDataToServer: " + reply);
        if (r.Response) result = std::move(r);
    } catch (...) {
    }
    return result;
}

// Expects that the request has already been sent. It reads the XML reply first and then exactly as
// many raw bytes as DataLen announces, because the body has no end mark.
std::optional<SocketReply> TBaseSocketConnection::ReceiveDataToFile(
    TkvqBaseDocument* doc, const std::u16string& filename) {
    Entry(fOpt.debugLevel, u"DEBUG:", u"SocketConnection - ReceiveDataToFile");
    const std::u16string xml = ReceiveXML();
    if (xml.empty()) {
        Entry(3, u"ERROR:",
              u"SocketConnection - ReceiveDataToFile keine Antwort vom Server erhalten");
        return std::nullopt;
    }
    std::optional<SocketReply> result;
    try {
        OwnedList<TkvqBaseObject> list = XmlToObjectList(xml, fCodec);
        if (list.empty()) {
            Entry(3, u"ERROR:", u"Fehler beim Parsen der XML (1)");
            return std::nullopt;
        }
        SocketReply r;
        // A single object must be the response itself. With two or more, the response must be
        // second and a document first; other orders give no result.
        if (list.size() == 1) {
            if (dynamic_cast<TkvqRequest*>(list[0].get()))
                r.Response.reset(static_cast<TkvqRequest*>(list[0].release()));
        } else if (dynamic_cast<TkvqRequest*>(list[1].get())) {
            auto* replyDoc = dynamic_cast<TkvqBaseDocument*>(list[0].get());
            // The response is taken over only if the caller passed a document to fill; with a null
            // doc, a reply in this form counts as failed.
            if (doc && replyDoc) {
                // the caller's document takes the reply's whole, its own
                // temporary id kept
                auto* full = dynamic_cast<TkvqDocument*>(doc);
                auto* replyFull = dynamic_cast<TkvqDocument*>(replyDoc);
                if (full && replyFull)
                    full->Clone(*replyFull, false, true, true, true, false, true);
                else
                    doc->Clone(*replyDoc, false, true, true, true, false, true);
                r.Response.reset(static_cast<TkvqRequest*>(list[1].release()));
            }
        }
        if (r.Response) result = std::move(r);
    } catch (...) {
        Entry(3, u"ERROR:", u"Fehler beim Parsen der XML (2)");
        return std::nullopt;
    }
    if (!result) {
        Entry(3, u"ERROR:", u"Es hat einen Fehler bei der Verbindung mit dem Server gegeben.");
        return std::nullopt;
    }
    TkvqRequest& resp = *result->Response;
    FDataLength = resp.DataLen;
    // Returned before the file is opened, so a refusal leaves an existing file of that name
    // untouched.
    if (resp.ReqType == u"respDenied") {
        Entry(3, u"ERROR:", u"Keine Berechtigung auf die Datei: " + resp.DataString);
        return result;
    }
    // Truncation happens here, so a DataLen of 0 still leaves an empty file.
    std::ofstream out(Utf16ToUtf8(filename), std::ios::binary | std::ios::trunc);
    FReceivedData = 0;
    // Serves the body from fIn first and reads more only when a chunk is not yet full. A DataLen
    // of 1200000 is written as 524288, 524288 and 151424 bytes; anything beyond it stays in fIn
    // for the next reply.
    while (out && FReceivedData < FDataLength) {
        const size_t want = size_t(std::min<int64_t>(int64_t(kChunk), FDataLength - FReceivedData));
        while (fIn.size() < want && ReadMore()) {
        }
        if (fIn.empty()) break;  // the body ended early
        const size_t take = std::min(want, fIn.size());
        out.write(fIn.data(), std::streamsize(take));
        fIn.erase(0, take);
        FReceivedData += int64_t(take);
        // A short chunk means that ReadMore gave up. What did arrive has been written, and
        // FReceivedData stays below FDataLength.
        if (take < want) break;
    }
    return result;
}

}  // namespace kvq
