/*
 * Checks text recognition from the dragged screen area to the text in the form. The first tests
 * take the steps singly: ordering the corners, wrapping the pixels in a TIFF with a margin,
 * Base64, turning an answer into one line and reading the server from a profile. The last test
 * runs them together through the form's getocrtext, against a loopback socket served by a thread
 * that records the request and sends a canned reply. Profiles and the registry file lie in
 * temporary directories, so each case writes its file before the call that reads it.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <tiffio.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "frame_fixture.h"
#include "kvq/registry.h"
#include "kvq/text.h"
#include "seekdesk/ocr.h"

using namespace seekdesk;
namespace fs = std::filesystem;

TEST(Ocr, AreaCorners) {
    const struct {
        int sx, sy, x, y;
        Area want;
        bool large;
    } cases[] = {
        {10, 20, 110, 50, {10, 20, 110, 50}, true},
        {110, 50, 10, 20, {10, 20, 110, 50}, true},   // lower right to upper left
        {110, 20, 10, 50, {10, 20, 110, 50}, true},
        {10, 10, 21, 21, {10, 10, 21, 21}, true},     // 11 pixels
        {10, 10, 20, 40, {10, 10, 20, 40}, false},    // 10 wide
        {10, 10, 10, 10, {10, 10, 10, 10}, false},    // a click
    };
    for (const auto& c : cases) {
        const Area a = NormalizeArea(c.sx, c.sy, c.x, c.y);
        // Compared as arrays, so one failure prints all four corners of both areas.
        EXPECT_EQ((std::array{a.x0, a.y0, a.x1, a.y1}),
                  (std::array{c.want.x0, c.want.y0, c.want.x1, c.want.y1}));
        EXPECT_EQ(a.LargeEnough(), c.large);
    }
}

TEST(Ocr, MarginImageReadsBack) {
    Bitmap24 area(100, 30);
    for (int y = 0; y < 30; ++y)
        for (int x = 0; x < 100; ++x) {
            // Each pixel carries its own position, so a shifted, mirrored or channel-swapped image
            // shows up in the values read back.
            uint8_t* p = area.at(x, y);
            p[0] = uint8_t(x);
            p[1] = uint8_t(y);
            p[2] = 7;
        }
    const std::string tiff = MarginTiff(area, 96);
    std::string tmpl = (fs::temp_directory_path() / "kvqtif-XXXXXX").string();
    // mkstemp creates the file and writes the chosen name over the X's in tmpl, so tmpl is the
    // real path from here on.
    const int fd = mkstemp(tmpl.data());
    ASSERT_EQ(write(fd, tiff.data(), tiff.size()), ssize_t(tiff.size()));
    close(fd);
    TIFF* t = TIFFOpen(tmpl.c_str(), "r");
    ASSERT_TRUE(t);
    uint32_t w = 0, h = 0;
    float dpi = 0;
    TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(t, TIFFTAG_IMAGELENGTH, &h);
    TIFFGetField(t, TIFFTAG_XRESOLUTION, &dpi);
    // 20 white pixels on each side: 100 + 2 * 20 = 140 wide and 30 + 2 * 20 = 70 high.
    EXPECT_EQ(w, 140u);
    EXPECT_EQ(h, 70u);
    EXPECT_FLOAT_EQ(dpi, 96);
    std::vector<uint32_t> px(size_t(w) * h);
    // libtiff's plain RGBA read puts the bottom row first; asking for top left lets px be indexed
    // by y * w + x from the top.
    ASSERT_TRUE(TIFFReadRGBAImageOriented(t, w, h, px.data(), ORIENTATION_TOPLEFT, 0));
    TIFFClose(t);
    fs::remove(tmpl);
    auto rgb = [&](int x, int y) {
        const uint32_t p = px[size_t(y) * w + size_t(x)];
        return std::array{int(TIFFGetR(p)), int(TIFFGetG(p)), int(TIFFGetB(p))};
    };
    EXPECT_EQ(rgb(0, 0), (std::array{255, 255, 255})) << "white margin";
    EXPECT_EQ(rgb(19, 19), (std::array{255, 255, 255}));
    EXPECT_EQ(rgb(20, 20), (std::array{0, 0, 7})) << "the area at (20, 20)";
    // Last pixel of the area: 119 - 20 = 99 and 49 - 20 = 29. One step further, at (120, 50), the
    // margin begins again.
    EXPECT_EQ(rgb(119, 49), (std::array{99, 29, 7}));
    EXPECT_EQ(rgb(120, 50), (std::array{255, 255, 255}));
}

TEST(Ocr, Base64AndAnswers) {
    EXPECT_EQ(Base64(""), "");
    EXPECT_EQ(Base64("f"), "Zg==");
    EXPECT_EQ(Base64("foobar"), "Zm9vYmFy");
    // 100 bytes make 34 groups of 4, that is 136 characters, longer than the 64 or 76 at which
    // many encoders break the line.
    EXPECT_EQ(Base64(std::string(100, '\xff')).find('\n'), std::string::npos) << "no line breaks";
    // Line ends become single blanks, and one at the very end adds nothing. A line holding a blank
    // or a quote is wrapped in quotes, with inner quotes doubled. An answer of just a line end is
    // one empty line and gives a pair of quotes, while an empty answer stays empty.
    const struct {
        std::u16string answer, want;
    } cases[] = {
        {u"Rechnung 4711\r\nKunde", u"\"Rechnung 4711\" Kunde"},
        {u"Rechnung 4711\nKunde\n", u"\"Rechnung 4711\" Kunde"},
        {u"a\rb", u"a b"},
        {u"a\tb", u"a\tb"},  // a tab alone does not quote
        {u"sagte \"ja\"", u"\"sagte \"\"ja\"\"\""},
        {u"\r\n", u"\"\""},
        {u"", u""},
    };
    for (const auto& c : cases) EXPECT_EQ(JoinOcrLines(c.answer), c.want) << kvq::Utf16ToUtf8(c.answer);
}

TEST(Ocr, ServerOfTheProfile) {
    std::string tmpl = (fs::temp_directory_path() / "kvqcon-XXXXXX").string();
    const fs::path dir = mkdtemp(tmpl.data());
    // Missing entries fall back to localhost and 50001. TRUE and 1 switch NoSSL on, yes does not,
    // and a Server entry in another section is not taken.
    const struct {
        std::string text;
        std::u16string host;
        int port;
        bool plain;
    } cases[] = {
        {"[Server]\nServer=archiv.example\nPort=50010\nNoSSL=TRUE\n", u"archiv.example", 50010, true},
        {"[Server]\nNoSSL=1\n", u"localhost", 50001, true},
        {"[Server]\nNoSSL=yes\n", u"localhost", 50001, false},
        {"[Connection]\nServer=db\n", u"localhost", 50001, false},
    };
    for (const auto& c : cases) {
        // The temporary stream closes at the end of the statement, so the text is on disk before
        // ReadOcrServer opens the file; opening it again truncates the previous case.
        std::ofstream(dir / "p.con") << c.text;
        const OcrServer s = ReadOcrServer((dir / "p.con").string());
        EXPECT_EQ(s.host, c.host) << c.text;
        EXPECT_EQ(s.port, c.port) << c.text;
        EXPECT_EQ(s.plain, c.plain) << c.text;
    }
    fs::remove_all(dir);
}

namespace {

// A plain loopback peer that takes one request and gives one reply.
struct Peer {
    int fd = -1;
    int port = 0;
    std::string request;
    std::thread th;
    explicit Peer(std::string reply) {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        // The port in a is still 0, so the kernel picks a free one; getsockname then reads it back
        // for the profile the test writes.
        bind(fd, reinterpret_cast<sockaddr*>(&a), len);
        listen(fd, 1);
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        // The reply is captured by value because the constructor's parameter is gone when the
        // thread uses it. The captured this ties the thread to the object's address, so a Peer
        // must stay where it was built.
        th = std::thread([this, reply] {
            const int c = accept(fd, nullptr, nullptr);
            if (c < 0) return;
            char buf[65536];
            // A request may arrive in pieces, so reading goes on until the closing tag or the end
            // of the stream. The thread appends nothing more to request once it sends the reply.
            while (request.find("</kvqReq>") == std::string::npos) {
                const ssize_t n = read(c, buf, sizeof buf);
                if (n <= 0) break;
                request.append(buf, size_t(n));
            }
            (void)!write(c, reply.data(), reply.size());
            // For an empty reply this close is the whole answer: the client sees the stream end.
            close(c);
        });
    }
    ~Peer() {
        // Wakes an accept that is still waiting, as when no client came; otherwise join would
        // hang. The descriptor is closed only after the thread has ended, so its number cannot be
        // reused under it.
        shutdown(fd, SHUT_RDWR);
        th.join();
        close(fd);
    }
};

std::string Reply(const std::string& type, const std::string& data) {
    // The data goes in unescaped, so callers write XML entities themselves, such as &#10; for a
    // line feed.
    return "<?xml version=\"1.0\" encoding=\"US-ASCII\"?><kvqReq><_kvqReq__reqtype typ=\"str\">" + type +
           "</_kvqReq__reqtype><_kvqReq__data typ=\"unicode\">" + data + "</_kvqReq__data></kvqReq>";
}

}  // namespace

TEST(Ocr, FormRequestProfileAndBusyFlag) {
    Fixture f;
    ExeDirHere exe(f.dir);
    const Bitmap24 area(40, 20);
    const std::string registry = (f.dir / "registry.ini").string();

    // no profile anywhere: nothing is sent, the text stays, the key is made
    f.form->fsOCR = u"alt";
    f.form->getocrtext(area);
    EXPECT_EQ(f.form->fsOCR, u"alt");
    EXPECT_FALSE(f.form->fbingetocrtext);
    kvq::TRegistry reg(registry);
    EXPECT_TRUE(reg.OpenKey(kViewerLoginKey, false));
    // Asserted, since the requests in the loop below find their profile only through this value.
    ASSERT_TRUE(reg.WriteString(u"Conn", u"demo"));

    const struct {
        std::string reply;
        std::u16string want;
    } cases[] = {
        {Reply("respOcr", "Rechnung 4711&#10;Kunde"), u"\"Rechnung 4711\" Kunde"},
        {Reply("respError", "kaputt"), u""},
        {"", u""},  // the connection closed without a reply
    };
    for (const auto& c : cases) {
        Peer peer(c.reply);
        // Each Peer gets a port of its own, so the profile is rewritten for each case.
        std::ofstream(f.dir / "demo.con") << "[Server]\nServer=127.0.0.1\nPort=" << peer.port << "\nNoSSL=1\n";
        // Set anew each time, so an empty result proves that a failed request clears the text,
        // unlike a call without a profile, which keeps it.
        f.form->fsOCR = u"alt";
        f.form->getocrtext(area);
        EXPECT_EQ(f.form->fsOCR, c.want) << c.reply;
        EXPECT_FALSE(f.form->fbingetocrtext);
        EXPECT_NE(peer.request.find("reqGetOCRText"), std::string::npos) << peer.request;
        EXPECT_NE(peer.request.find(">demo<"), std::string::npos) << "the registry's profile";
        EXPECT_NE(peer.request.find(">.tif<"), std::string::npos);
    }

    // the form's own profile comes before the registry's
    {
        Peer peer(Reply("respOcr", "eigen"));
        std::ofstream(f.dir / "mein.con") << "[Server]\nServer=127.0.0.1\nPort=" << peer.port << "\nNoSSL=1\n";
        // demo.con still names the port of a peer that has gone, so the answer can come only
        // through this profile.
        f.form->fProfil = u"mein";
        f.form->getocrtext(area);
        EXPECT_EQ(f.form->fsOCR, u"eigen");
    }

    // a request while one runs: the message (in the chosen language), nothing else
    f.form->Translate(u"en", false);
    // Set by hand to stand for a running request. The refused call must leave the flag on, because
    // it belongs to that other request.
    f.form->fbingetocrtext = true;
    f.form->fsOCR = u"alt";
    f.form->getocrtext(area);
    EXPECT_EQ(f.form->fsOCR, u"alt");
    EXPECT_TRUE(f.form->fbingetocrtext);
    ASSERT_EQ(f.capture.messages.size(), 1u);
    EXPECT_EQ(f.capture.messages[0], u"OCR is already in use, please wait a few seconds \rand try again.");
}
