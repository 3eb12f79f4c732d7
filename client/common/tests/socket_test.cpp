// The socket connection against loopback peers of the test (plain and TLS).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <thread>

#include "kvq/request_xml.h"
#include "kvq/socket_connection.h"
#include "kvq/text.h"

using namespace kvq;
namespace fs = std::filesystem;

namespace {

const std::string kOk =
    "<?xml version=\"1.0\" encoding=\"US-ASCII\"?><kvqReq><_kvqReq__reqtype "
    "typ=\"str\">respOK</_kvqReq__reqtype></kvqReq>";

std::string reply(const std::string& type, long long datalen = -2, const std::string& data = "") {
    std::string r = "<?xml version=\"1.0\" encoding=\"US-ASCII\"?><kvqReq><_kvqReq__reqtype typ=\"str\">" +
                    type + "</_kvqReq__reqtype>";
    if (datalen != -2) r += "<datalen typ=\"int\">" + std::to_string(datalen) + "</datalen>";
    if (!data.empty()) r += "<_kvqReq__data typ=\"unicode\">" + data + "</_kvqReq__data>";
    return r + "</kvqReq>";
}

void run(const std::vector<std::string>& argv) {
    const pid_t pid = fork();
    if (pid == 0) {
        std::vector<char*> a;
        for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
        a.push_back(nullptr);
        freopen("/dev/null", "w", stderr);
        execvp(a[0], a.data());
        _exit(127);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << argv[0] << " " << argv[1];
}

// Certificates made once per run: a CA with a server certificate for
// localhost and 127.0.0.1, another CA, and a self-signed one.
struct Certs {
    fs::path dir;
    Certs() {
        std::string tmpl = (fs::temp_directory_path() / "kvqcerts-XXXXXX").string();
        dir = mkdtemp(tmpl.data());
        auto p = [&](const char* f) { return (dir / f).string(); };
        const std::vector<std::string> ec = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
        auto req = [&](std::vector<std::string> a) {
            std::vector<std::string> v{"openssl", "req"};
            v.insert(v.end(), a.begin(), a.end());
            v.insert(v.end(), ec.begin(), ec.end());
            run(v);
        };
        req({"-x509", "-keyout", p("ca.key"), "-out", p("ca.crt"), "-days", "2", "-subj", "/CN=Test CA"});
        req({"-x509", "-keyout", p("other.key"), "-out", p("other.crt"), "-days", "2", "-subj", "/CN=Other CA"});
        req({"-keyout", p("srv.key"), "-out", p("srv.csr"), "-subj", "/CN=localhost"});
        std::ofstream(p("ext.cnf")) << "subjectAltName=DNS:localhost,IP:127.0.0.1\n";
        run({"openssl", "x509", "-req", "-in", p("srv.csr"), "-CA", p("ca.crt"), "-CAkey", p("ca.key"),
             "-CAcreateserial", "-out", p("srv.crt"), "-days", "2", "-extfile", p("ext.cnf")});
        req({"-x509", "-keyout", p("self.key"), "-out", p("self.crt"), "-days", "2", "-subj", "/CN=localhost",
             "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"});
    }
    ~Certs() { fs::remove_all(dir); }
    std::u16string u(const char* f) const { return Utf8ToUtf16((dir / f).string()); }
    std::string s(const char* f) const { return (dir / f).string(); }
};

const Certs& certs() {
    static Certs c;
    return c;
}

// One side of a peer connection.
struct PeerConn {
    int fd;
    SSL* ssl;
    std::string in;
    bool ReadUntil(const std::string& mark) {
        char buf[4096];
        while (in.find(mark) == std::string::npos) {
            const int n = ssl ? SSL_read(ssl, buf, sizeof buf) : int(::recv(fd, buf, sizeof buf, 0));
            if (n <= 0) return false;
            in.append(buf, size_t(n));
        }
        return true;
    }
    std::string TakeRequest() {
        if (!ReadUntil("</kvqReq>")) return {};
        const size_t end = in.find("</kvqReq>") + 9;
        std::string r = in.substr(0, end);
        in.erase(0, end);
        return r;
    }
    void Write(const std::string& s) {
        if (ssl)
            SSL_write(ssl, s.data(), int(s.size()));
        else
            ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    }
};

// A loopback server running `script` for each connection it accepts.
struct Peer {
    int lfd = -1;
    int port = 0;
    SSL_CTX* ctx = nullptr;
    std::thread th;
    std::atomic<int> accepted{0};
    std::atomic<int> closed{0};
    std::function<void(PeerConn&, int)> script;

    explicit Peer(std::function<void(PeerConn&, int)> s, const char* cert = nullptr,
                  const char* key = nullptr, int tlsVersion = TLS1_2_VERSION)
        : script(std::move(s)) {
        lfd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(lfd, 8);
        socklen_t len = sizeof a;
        ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        if (cert) {
            ctx = SSL_CTX_new(TLS_server_method());
            SSL_CTX_set_min_proto_version(ctx, tlsVersion);
            SSL_CTX_set_max_proto_version(ctx, tlsVersion);
            SSL_CTX_use_certificate_chain_file(ctx, certs().s(cert).c_str());
            SSL_CTX_use_PrivateKey_file(ctx, certs().s(key).c_str(), SSL_FILETYPE_PEM);
        }
        th = std::thread([this] {
            for (;;) {
                const int c = ::accept(lfd, nullptr, nullptr);
                if (c < 0) return;
                const int n = ++accepted;
                PeerConn pc{c, nullptr, {}};
                if (ctx) {
                    pc.ssl = SSL_new(ctx);
                    SSL_set_fd(pc.ssl, c);
                    if (SSL_accept(pc.ssl) != 1) {
                        SSL_free(pc.ssl);
                        ::close(c);
                        continue;
                    }
                }
                script(pc, n);
                if (pc.ssl) SSL_free(pc.ssl);
                ::close(c);
                ++closed;
            }
        });
    }
    ~Peer() {
        ::shutdown(lfd, SHUT_RDWR);
        ::close(lfd);
        th.join();
        if (ctx) SSL_CTX_free(ctx);
    }
};

struct TestLog {
    fs::path dir;
    std::unique_ptr<TkvqLog> log;
    TestLog() {
        std::string tmpl = (fs::temp_directory_path() / "kvqsock-XXXXXX").string();
        dir = mkdtemp(tmpl.data());
        LogOptions o;
        o.destroyWaits = 500;
        log = std::make_unique<TkvqLog>(o);
        log->Init(Utf8ToUtf16(dir.string()), u"", 5, u"T", false);
    }
    ~TestLog() {
        // The log's writer thread ends before its folder goes, so it cannot
        // append the day's file while the folder is removed.
        log.reset();
        std::error_code ec;
        fs::remove_all(dir, ec);
        EXPECT_FALSE(ec) << dir << ": " << ec.message();
    }
    std::string Text() {
        const std::string name = Utf16ToUtf8(log->LogFileName());
        log.reset();
        std::ifstream in(name, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
};

TkvqRequest request(std::u16string type) {
    TkvqRequest r;
    r.ReqType = std::move(type);
    r.Profile = u"demo";
    return r;
}

}  // namespace

TEST(RequestWriter, DeletionDateRequestByteForByte) {
    TkvqRequest r = request(u"reqCalculateExpiredDate");
    r.Gdocid = 12;
    EXPECT_EQ(Utf16ToUtf8(ObjectListToXml({&r}, false, u"US-ASCII", {}, nullptr, nullptr, true,
                                          ImportCodec())),
              "<?xml version=\"1.0\" encoding=\"US-ASCII\"?><kvqReq><_kvqReq__reqtype "
              "typ=\"str\">reqCalculateExpiredDate</_kvqReq__reqtype><profile "
              "typ=\"unicode\">demo</profile><_VelkornBaseObject__gdocid "
              "typ=\"int\">12</_VelkornBaseObject__gdocid></kvqReq>");
    r.Gdocid = -1;
    EXPECT_EQ(Utf16ToUtf8(ObjectListToXml({&r}, false, u"US-ASCII", {}, nullptr, nullptr, true,
                                          ImportCodec()))
                  .find("gdocid"),
              std::string::npos);
}

TEST(RequestWriter, ElementTable) {
    auto xml = [](TkvqRequest& r) {
        const std::string s = Utf16ToUtf8(
            ObjectListToXml({&r}, false, u"US-ASCII", {}, nullptr, nullptr, true, ImportCodec()));
        return s.substr(s.find("<kvqReq>") + 8, s.size() - s.find("<kvqReq>") - 8 - 9);
    };
    TkvqRequest a;
    a.ReqType = u"reqX";
    a.ParameterList = std::make_unique<std::vector<std::u16string>>(
        std::vector<std::u16string>{u"a", u"b", u"c"});
    a.DataLen = 3000000000LL;
    a.FileDate = 45356.5;  // 2024-03-05 12:00
    a.DataString = u"text";
    a.Data = std::make_unique<std::vector<TkvqBaseObject*>>();
    TkvqRequest inner;
    a.Data->push_back(&inner);
    EXPECT_EQ(xml(a),
              "<_kvqReq__reqtype typ=\"str\">reqX</_kvqReq__reqtype><datalen "
              "typ=\"int\">3000000000</datalen><parameter typ=\"list\"><item typ=\"str\">a</item><item "
              "typ=\"str\">b</item><item typ=\"str\">c</item></parameter><filedate "
              "typ=\"datetime.datetime\">2024-03-05  12:00:00</filedate><_kvqReq__data "
              "typ=\"unicode\">text</_kvqReq__data>");
    TkvqRequest b;
    b.Parameter = u"p";
    b.ParameterList = std::make_unique<std::vector<std::u16string>>();
    b.FileDate = -693594;
    b.Data = std::make_unique<std::vector<TkvqBaseObject*>>(std::vector<TkvqBaseObject*>{&inner});
    EXPECT_EQ(xml(b), "<parameter typ=\"unicode\">p</parameter><_kvqReq__data typ=\"kvqReq\"/>");
    TkvqRequest c;
    TkvqRequest i1, i2;
    i1.ReqType = u"one";
    i2.ReqType = u"two";
    c.Data = std::make_unique<std::vector<TkvqBaseObject*>>(std::vector<TkvqBaseObject*>{&i1, &i2});
    EXPECT_EQ(xml(c),
              "<_kvqReq__data typ=\"list\"><item typ=\"kvqReq\"><_kvqReq__reqtype "
              "typ=\"str\">one</_kvqReq__reqtype></item><item typ=\"kvqReq\"><_kvqReq__reqtype "
              "typ=\"str\">two</_kvqReq__reqtype></item></_kvqReq__data>");
}

TEST(SocketConnection, RepliesInPiecesAndBodies) {
    Peer peer([](PeerConn& c, int) {
        const std::string req = c.TakeRequest();
        // one line, nothing after the closing tag
        if (req.find('\n') != std::string::npos || req.find('\r') != std::string::npos) return;
        const std::string r = reply("respOK", 10) + "0123456789";
        for (size_t i = 0; i < r.size(); i += 7) {
            c.Write(r.substr(i, 7));
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        c.TakeRequest();
        c.Write(reply("respDenied", -2, "nein"));
        c.TakeRequest();
        c.Write(reply("respOK"));  // no length: an empty file
        c.TakeRequest();
        c.Write("<?xml version=\"1.0\" encoding=\"US-ASCII\"?><kvqReq><_kvqReq__reqtype typ=\"str\">"
                "third</_kvqReq__reqtype><_kvqReq__data typ=\"list\"><item typ=\"kvqReq\">"
                "<_kvqReq__reqtype typ=\"str\">first</_kvqReq__reqtype></item><item typ=\"kvqReq\">"
                "<_kvqReq__reqtype typ=\"str\">second</_kvqReq__reqtype></item></_kvqReq__data></kvqReq>");
        c.TakeRequest();
        c.Write("<?xml version=\"1.0\" encoding=\"US-ASCII\"?><kvqReq><broken</kvqReq>");
    });
    TBaseSocketConnection s(1, u"127.0.0.1", peer.port, u"", false, SocketOptions::DataIntake(),
                            ImportCodec());
    s.Log = nullptr;
    ASSERT_TRUE(s.Connect());
    const fs::path file = fs::temp_directory_path() / ("kvqdl-" + std::to_string(getpid()));
    TkvqRequest r = request(u"reqFile");
    r.DataString = u"line one\r\nline two";
    s.SendRequestToServer(r);
    auto got = s.ReceiveDataToFile(nullptr, Utf8ToUtf16(file.string()));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->Response->ReqType, u"respOK");
    EXPECT_EQ(s.DataLength(), 10);
    std::ifstream in(file, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    EXPECT_EQ(ss.str(), "0123456789");

    fs::remove(file);
    s.SendRequestToServer(r);
    got = s.ReceiveDataToFile(nullptr, Utf8ToUtf16(file.string()));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->Response->DataString, u"nein");
    EXPECT_FALSE(fs::exists(file)) << "denied: no file";

    s.SendRequestToServer(r);
    got = s.ReceiveDataToFile(nullptr, Utf8ToUtf16(file.string()));
    ASSERT_TRUE(got);
    EXPECT_TRUE(fs::exists(file));
    EXPECT_EQ(fs::file_size(file), 0u);
    fs::remove(file);

    // the reply's further objects travel in the response's data
    s.SendRequestToServer(r);
    got = s.ReceiveResponse();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->Response->ReqType, u"third");
    ASSERT_EQ(got->Response->Data->size(), 2u);
    EXPECT_EQ(static_cast<TkvqRequest*>((*got->Response->Data)[0])->ReqType, u"first");
    EXPECT_EQ(static_cast<TkvqRequest*>((*got->Response->Data)[1])->ReqType, u"second");
    // a reply that does not read is no response
    EXPECT_FALSE(s.SendDataToServer(r, "").has_value());
}

TEST(SocketConnection, ReadTimeOutCountsPerWait) {
    // the peer stays silent until the test lets it go: only the read
    // time-out can end the second wait
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    Peer peer([released](PeerConn& c, int n) {
        c.TakeRequest();
        if (n == 1) {
            for (char ch : reply("respOK")) {
                c.Write(std::string(1, ch));
                std::this_thread::sleep_for(std::chrono::milliseconds(3));
            }
        }
        c.TakeRequest();
        released.wait_for(std::chrono::seconds(120));  // silence
    });
    TBaseSocketConnection s(1, u"localhost", peer.port, u"", false, SocketOptions::DataIntake(),
                            ImportCodec());
    s.Log = nullptr;
    s.ServerReadTimeout = 200;
    ASSERT_TRUE(s.Connect());
    TkvqRequest r = request(u"reqX");
    const auto t0 = std::chrono::steady_clock::now();
    s.SendRequestToServer(r);
    EXPECT_EQ(Utf16ToUtf8(s.ReceiveXML()), reply("respOK")) << "a slow drip is read to its end";
    EXPECT_GT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(200));
    s.SendRequestToServer(r);
    const auto t1 = std::chrono::steady_clock::now();
    auto silent = std::async(std::launch::async, [&] { return s.ReceiveXML(); });
    const bool ended = silent.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    const auto waited = std::chrono::steady_clock::now() - t1;
    release.set_value();
    EXPECT_TRUE(ended) << "the read did not time out while the peer was silent";
    EXPECT_EQ(silent.get(), u"");
    EXPECT_GE(waited, std::chrono::milliseconds(190));
}

TEST(SocketConnection, WriteRetryAndAutoreconnect) {
    for (bool intake : {true, false}) {
        Peer peer([](PeerConn& c, int n) {
            if (n == 1) {
                // the first connection is reset once the client has it
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                linger l{1, 0};
                ::setsockopt(c.fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
                return;
            }
            c.TakeRequest();
            c.Write(kOk);
        });
        TBaseSocketConnection s(1, u"127.0.0.1", peer.port, u"", false,
                                intake ? SocketOptions::DataIntake() : SocketOptions::SeekDesk(),
                                ImportCodec());
        s.Log = nullptr;
        s.ServerReadTimeout = 500;
        ASSERT_TRUE(s.Connect());
        // the reset has reached the client before it writes
        for (int i = 0; i < 500 && peer.closed < 1; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        TkvqRequest r = request(u"reqX");
        r.DataString = std::u16string(200000, u'x');  // more than the socket takes after a reset
        s.SendRequestToServer(r);
        auto got = s.ReceiveResponse();
        EXPECT_EQ(got.has_value(), intake) << (intake ? "retried once" : "not retried");
        EXPECT_EQ(peer.accepted, intake ? 2 : 1);
    }
    for (bool autoreconnect : {true, false}) {
        Peer peer([](PeerConn& c, int) {
            while (!c.TakeRequest().empty()) c.Write(kOk);
        });
        TBaseSocketConnection s(1, u"127.0.0.1", peer.port, u"", autoreconnect,
                                SocketOptions::DataIntake(), ImportCodec());
        s.Log = nullptr;
        ASSERT_TRUE(s.Connect());
        TkvqRequest r = request(u"reqX");
        for (int i = 0; i < 2; ++i) {
            s.SendRequestToServer(r);
            EXPECT_TRUE(s.ReceiveResponse().has_value());
        }
        EXPECT_EQ(peer.accepted, autoreconnect ? 2 : 1);
    }
}

TEST(SocketConnection, ServerCertificateIsAlwaysChecked) {
    unsetenv("VELKORN_SERVER_CA_FILE");
    auto serve = [](PeerConn& c, int) {
        c.TakeRequest();
        c.Write(kOk);
    };
    const struct {
        const char* what;
        const char* cert;
        const char* key;
        int version;
        std::u16string host;
        std::u16string trust;
        bool ok;
    } cases[] = {
        {"signed by the given CA", "srv.crt", "srv.key", TLS1_2_VERSION, u"localhost", certs().u("ca.crt"), true},
        {"by address", "srv.crt", "srv.key", TLS1_2_VERSION, u"127.0.0.1", certs().u("ca.crt"), true},
        {"another CA", "srv.crt", "srv.key", TLS1_2_VERSION, u"localhost", certs().u("other.crt"), false},
        {"wrong host", "srv.crt", "srv.key", TLS1_2_VERSION, u"127.0.0.2", certs().u("ca.crt"), false},
        {"pinned self-signed", "self.crt", "self.key", TLS1_2_VERSION, u"localhost", certs().u("self.crt"), true},
        {"no trust file: the system's CAs do not know it", "self.crt", "self.key", TLS1_2_VERSION, u"localhost", u"", false},
        {"TLS 1.3 only", "srv.crt", "srv.key", TLS1_3_VERSION, u"localhost", certs().u("ca.crt"), false},
    };
    for (const auto& c : cases) {
        Peer peer(serve, c.cert, c.key, c.version);
        TestLog log;
        TBaseSocketConnection s(0, c.host, peer.port, c.trust, false, SocketOptions::DataIntake(),
                                ImportCodec());
        s.Log = log.log.get();
        ASSERT_EQ(s.Connect(), c.ok) << c.what;
        if (c.ok) {
            TkvqRequest r = request(u"reqX");
            s.SendRequestToServer(r);
            auto got = s.ReceiveResponse();
            ASSERT_TRUE(got) << c.what;
            EXPECT_EQ(got->Response->ReqType, u"respOK");
        } else {
            EXPECT_NE(log.Text().find("CreateSSLConnection: "), std::string::npos) << c.what;
        }
    }
    // the installation's trust file
    Peer peer(serve, "srv.crt", "srv.key");
    setenv("VELKORN_SERVER_CA_FILE", certs().s("ca.crt").c_str(), 1);
    TBaseSocketConnection s(0, u"localhost", peer.port, u"", false, SocketOptions::SeekDesk(),
                            ImportCodec());
    s.Log = nullptr;
    EXPECT_TRUE(s.Connect());
    unsetenv("VELKORN_SERVER_CA_FILE");
}

TEST(SocketConnection, PasswordsNeverReachTheLog) {
    Peer peer([](PeerConn& c, int) {
        while (!c.TakeRequest().empty()) c.Write(kOk);
    });
    TestLog log;
    TBaseSocketConnection s(1, u"127.0.0.1", peer.port, u"", false, SocketOptions::DataIntake(),
                            ImportCodec());
    s.Log = log.log.get();
    ASSERT_TRUE(s.Connect());
    for (std::u16string type : {u"reqAuthenticate", u"reqADUser", u"reqADTree"}) {
        TkvqRequest r = request(type);
        r.DataString = u"S3cret-pw";
        s.SendRequestToServer(r);
        s.ReceiveResponse();
        s.SendDataToServer(r, "");
        s.SendXMLToServer(ObjectListToXml({&r}, false, u"US-ASCII", {}, nullptr, nullptr, true,
                                          ImportCodec()));
        s.ReceiveResponse();
    }
    TkvqRequest plain = request(u"reqCalculateExpiredDate");
    s.SendRequestToServer(plain);
    s.ReceiveResponse();
    const std::string text = log.Text();
    EXPECT_EQ(text.find("S3cret-pw"), std::string::npos);
    EXPECT_NE(text.find("SendRequestToServer: <?xml"), std::string::npos);
    EXPECT_NE(text.find("reqCalculateExpiredDate"), std::string::npos);
}
