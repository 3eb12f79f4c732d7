// The marked screen area as an OCR request: the area's corners, the image
// with its white margin as TIFF, Base64, the answer joined into one search
// text, and where the server is (the profile file).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace seekdesk {

// A 24-bit picture, rows top down, 3 bytes (R, G, B) a pixel.
struct Bitmap24 {
    int width = 0, height = 0;
    std::vector<uint8_t> rgb;
    Bitmap24() = default;
    Bitmap24(int w, int h) : width(w), height(h), rgb(size_t(w) * size_t(h) * 3, 255) {}
    uint8_t* at(int x, int y) { return &rgb[(size_t(y) * size_t(width) + size_t(x)) * 3]; }
    const uint8_t* at(int x, int y) const {
        return &rgb[(size_t(y) * size_t(width) + size_t(x)) * 3];
    }
    Bitmap24 Cut(int x, int y, int w, int h) const;
};

struct Area {
    int x0, y0, x1, y1;  // left, top, right, bottom
    bool LargeEnough() const { return x1 - x0 > 10 && y1 - y0 > 10; }
};
// The area between the drag's start and the release point, whichever way
// it was dragged.
Area NormalizeArea(int selX, int selY, int x, int y);

inline constexpr int kOcrMargin = 20;
// The area on white with a margin of 20 pixels all round, as a TIFF file
// (24-bit RGB, LZW) with the screen's resolution in its tags.
std::string MarginTiff(const Bitmap24& area, double dpi);
std::string Base64(std::string_view bytes);

// The answer's lines joined by blanks; a line with a blank or a double
// quote in double quotes (its quotes doubled); one empty line gives "".
std::u16string JoinOcrLines(std::u16string_view text);

struct OcrServer {
    std::u16string host = u"localhost";
    int32_t port = 50001;
    bool plain = false;  // "NoSSL" true (any case) or exactly 1
};
OcrServer ReadOcrServer(const std::string& profilePath);

// Sends the area to the server's OCR (no session needed) and gives the
// recognised text joined into one search text; empty when no "respOcr"
// answer came.  The server's certificate is checked as for every client
// connection.
std::u16string RequestOcrText(const Bitmap24& area, double dpi, const OcrServer& server,
                              std::u16string_view profile, int readTimeoutMs = 60000);

// Freezing a monitor and marking an area on it, as the form sees it.
struct CapturePort {
    virtual ~CapturePort() = default;
    // The monitor under the mouse pointer (0 when none can be told).
    virtual int MonitorUnderPointer() = 0;
    // Copies the monitor into `bmp`; false when it cannot be had.
    virtual bool TakeScreenshot(Bitmap24& bmp, int monitor) = 0;
    // Shows the frozen picture over the monitor until an area is marked
    // (onArea runs with it while the picture still stands, when it is
    // larger than 10 x 10 pixels) or Esc is pressed (onEsc); returns when
    // the picture is gone.
    virtual void FullScreen(const Bitmap24& bmp, int monitor,
                            const std::function<void(const Bitmap24&)>& onArea,
                            const std::function<void()>& onEsc) = 0;
    // The screen's resolution in dots per inch.
    virtual double Dpi() = 0;
    // A message with an OK button; returns when it is confirmed.
    virtual void ShowMessage(const std::u16string& text) = 0;
};

}  // namespace seekdesk
