/*
 * Sends a piece of a screen image to a server for text recognition and returns the answer as one
 * line of items. The piece gets a margin, is written as a TIFF into memory, encoded as Base64 and
 * sent in a request; the lines of the reply are then joined with quotes where needed. The memory
 * file callbacks serve libtiff in place of a real file. Helpers cut the piece out of a larger
 * bitmap, order the corners of a selection and read the server's settings.
 */
#include "seekdesk/ocr.h"

#include <openssl/evp.h>
#include <tiffio.h>

#include <cstring>

#include "kvq/ini_file.h"
#include "kvq/request_xml.h"
#include "kvq/socket_connection.h"
#include "kvq/text.h"
#include "seekdesk/params.h"

namespace seekdesk {

namespace {

// A TIFF written into memory.
struct MemFile {
    // The size of data is the file size, and pos is where the next write goes.
    std::string data;
    toff_t pos = 0;
};

tsize_t mem_read(thandle_t, tdata_t, tsize_t) { return 0; }
tsize_t mem_write(thandle_t h, tdata_t buf, tsize_t n) {
    auto* m = static_cast<MemFile*>(h);
    // Grows only when the write passes the end. libtiff goes back to fill in offsets it wrote
    // earlier, and such a write must leave the rest alone: with 8 bytes held, 4 bytes at position
    // 4 keep the size at 8, while 10 bytes at position 8 make it 18.
    if (m->pos + toff_t(n) > m->data.size()) m->data.resize(size_t(m->pos) + size_t(n));
    std::memcpy(m->data.data() + m->pos, buf, size_t(n));
    m->pos += toff_t(n);
    return n;
}
toff_t mem_seek(thandle_t h, toff_t off, int whence) {
    auto* m = static_cast<MemFile*>(h);
    const toff_t base = whence == SEEK_CUR ? m->pos : whence == SEEK_END ? m->data.size() : 0;
    m->pos = base + off;
    // A seek beyond the end fills the gap with zero bytes, so pos never lies outside data when
    // mem_write copies.
    if (m->pos > m->data.size()) m->data.resize(size_t(m->pos));
    return m->pos;
}
int mem_close(thandle_t) { return 0; }
toff_t mem_size(thandle_t h) { return static_cast<MemFile*>(h)->data.size(); }
int mem_map(thandle_t, tdata_t*, toff_t*) { return 0; }
void mem_unmap(thandle_t, tdata_t, toff_t) {}

}  // namespace

Bitmap24 Bitmap24::Cut(int x, int y, int w, int h) const {
    Bitmap24 out(w, h);
    for (int r = 0; r < h; ++r)
        for (int c = 0; c < w; ++c)
            if (x + c >= 0 && x + c < width && y + r >= 0 && y + r < height)
                std::memcpy(out.at(c, r), at(x + c, y + r), 3);
    return out;
}

// Orders the corners so that x0 <= x1 and y0 <= y1, whichever way the selection was drawn. A start
// at x 50 dragged back to 20 gives x0 = 20 and x1 = 50.
Area NormalizeArea(int selX, int selY, int x, int y) {
    Area a{selX, selY, selX, selY};
    if (selX < x) {
        a.x1 = x;
    } else {
        a.x1 = selX;
        a.x0 = x;
    }
    if (selY < y) {
        a.y1 = y;
    } else {
        a.y1 = selY;
        a.y0 = y;
    }
    return a;
}

std::string MarginTiff(const Bitmap24& area, double dpi) {
    Bitmap24 page(area.width + 2 * kOcrMargin, area.height + 2 * kOcrMargin);
    // Copied row by row because the page's rows are longer than the area's by two margins; each
    // pixel takes 3 bytes.
    for (int r = 0; r < area.height; ++r)
        std::memcpy(page.at(kOcrMargin, kOcrMargin + r), area.at(0, r), size_t(area.width) * 3);
    MemFile mem;
    TIFF* tif = TIFFClientOpen("area.tif", "w", &mem, mem_read, mem_write, mem_seek, mem_close,
                               mem_size, mem_map, mem_unmap);
    if (!tif) return {};
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, uint32_t(page.width));
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, uint32_t(page.height));
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
    // The whole page forms a single strip.
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, uint32_t(page.height));
    TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
    TIFFSetField(tif, TIFFTAG_XRESOLUTION, float(dpi));
    TIFFSetField(tif, TIFFTAG_YRESOLUTION, float(dpi));
    bool ok = true;
    for (int r = 0; r < page.height && ok; ++r)
        ok = TIFFWriteScanline(tif, page.at(0, r), uint32_t(r), 0) >= 0;
    // Closing writes what libtiff still holds, including the directory, so mem.data is complete
    // only from here on, and mem has to outlive the handle.
    TIFFClose(tif);
    return ok ? mem.data : std::string();
}

std::string Base64(std::string_view bytes) {
    // Four characters for every three bytes begun: 5 bytes need 4 * (7 / 3) = 8. EVP_EncodeBlock
    // also writes a closing zero, which falls on the string's own terminator.
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    const int n =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                        reinterpret_cast<const unsigned char*>(bytes.data()), int(bytes.size()));
    out.resize(size_t(n));
    return out;
}

// CR, LF and the pair CR LF each end one line. A blank line in between stays as an empty item,
// while a break at the very end adds none. The lines "ab" and "c d" become ab "c d".
std::u16string JoinOcrLines(std::u16string_view text) {
    Items lines;
    size_t start = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != u'\r' && text[i] != u'\n') continue;
        lines.emplace_back(text.substr(start, i - start));
        if (text[i] == u'\r' && i + 1 < text.size() && text[i + 1] == u'\n') ++i;
        start = i + 1;
    }
    if (start < text.size()) lines.emplace_back(text.substr(start));
    // a tab or another control character in a line does not quote it
    return JoinQuotedItems(lines, false);
}

OcrServer ReadOcrServer(const std::string& profilePath) {
    const kvq::IniFile f(profilePath);
    OcrServer s;
    s.host = f.ReadString(u"Server", u"Server", u"localhost");
    s.port = f.ReadInteger(u"Server", u"Port", 50001);
    const std::u16string nossl = f.ReadString(u"Server", u"NoSSL", u"false");
    // Only "true" in any case or "1" turns the plain connection on; another value leaves it off.
    s.plain = kvq::SameText(nossl, u"true") || nossl == u"1";
    return s;
}

std::u16string RequestOcrText(const Bitmap24& area, double dpi, const OcrServer& server,
                              std::u16string_view profile, int readTimeoutMs) {
    kvq::TBaseSocketConnection conn(server.plain ? 1 : 0, server.host, server.port, u"", false,
                                    kvq::SocketOptions::SeekDesk(), kvq::ImportCodec());
    conn.ServerReadTimeout = readTimeoutMs;
    conn.Connect();  // a failed connection shows as a missing answer
    kvq::TkvqRequest req;
    req.ReqType = u"reqGetOCRText";
    req.Profile = profile;
    req.FileName = u".tif";
    req.DataString = kvq::Utf8ToUtf16(Base64(MarginTiff(area, dpi)));
    conn.SendRequestToServer(req);
    const auto reply = conn.ReceiveResponse();
    conn.Disconnect();
    // No reply and a reply of another type both come back as an empty text, with no error raised.
    if (!reply || reply->Response->ReqType != u"respOcr") return {};
    return JoinOcrLines(reply->Response->DataString);
}

}  // namespace seekdesk
