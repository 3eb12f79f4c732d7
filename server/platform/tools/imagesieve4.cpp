// imagesieve4: cuts a rectangle out of one page of an image file into a
// one-page TIFF file.
//
//   imagesieve4 -in=FILE -page=N -cutleft=X -cuttop=Y -cutwidth=W
//               -cutheight=H -out=FILE -savepage=N [-maxpixels=N]
//
// A page larger than -maxpixels (default 2^26, see pixels.h) is refused
// before its pixels are read.
// The page counts from 0; the rectangle is in pixels of that page.  A
// negative width or height counts from the other corner; the rectangle is cut
// to the page.  Exit 0 when the cut-out was written; otherwise a message on
// standard error and exit 1 (2 for a wrong command line).
#include <tiffio.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "../src/pixels.h"

namespace {

int fail(const std::string& msg, int code = 1) {
    std::fprintf(stderr, "imagesieve4: %s\n", msg.c_str());
    return code;
}

bool number(const std::string& s, long& out) {
    if (s.empty()) return false;
    char* end = nullptr;
    out = std::strtol(s.c_str(), &end, 10);
    return *end == '\0';
}

struct Tiff {
    TIFF* t = nullptr;
    ~Tiff() {
        if (t) TIFFClose(t);
    }
};

}  // namespace

int main(int argc, char** argv) {
    static const char* const kNames[] = {"in",       "page",      "cutleft", "cuttop",
                                         "cutwidth", "cutheight", "out",     "savepage"};
    std::map<std::string, std::string> a;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        auto eq = arg.find('=');
        if (arg.size() < 2 || arg[0] != '-' || eq == std::string::npos)
            return fail("unknown argument " + arg, 2);
        a[arg.substr(1, eq - 1)] = arg.substr(eq + 1);
    }
    long v[6];
    const char* nums[] = {"page", "cutleft", "cuttop", "cutwidth", "cutheight", "savepage"};
    for (int i = 0; i < 6; ++i)
        if (!number(a[nums[i]], v[i]))
            return fail(std::string("-") + nums[i] + "= needs a number", 2);
    for (const char* n : kNames)
        if (a[n].empty()) return fail(std::string("-") + n + "= missing", 2);
    long max_pixels = long(vkplat::kMaxImagePixels);
    if (a.count("maxpixels") && (!number(a["maxpixels"], max_pixels) || max_pixels < 1))
        return fail("-maxpixels= needs a number of at least 1", 2);
    long page = v[0], left = v[1], top = v[2], width = v[3], height = v[4];
    if (width < 0) left += width, width = -width;
    if (height < 0) top += height, height = -height;

    TIFFSetWarningHandler(nullptr);
    Tiff in;
    in.t = TIFFOpen(a["in"].c_str(), "r");
    if (!in.t) return fail("cannot open " + a["in"]);
    if (page < 0 || !TIFFSetDirectory(in.t, tdir_t(page)))
        return fail("no page " + std::to_string(page) + " in " + a["in"]);
    uint32_t w = 0, h = 0;
    TIFFGetField(in.t, TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(in.t, TIFFTAG_IMAGELENGTH, &h);
    long x0 = std::clamp(left, 0L, long(w)), y0 = std::clamp(top, 0L, long(h));
    long x1 = std::clamp(left + width, 0L, long(w)), y1 = std::clamp(top + height, 0L, long(h));
    if (x1 <= x0 || y1 <= y0) return fail("the rectangle lies outside the page");
    if (vkplat::too_many_pixels(w, h, std::uint64_t(max_pixels)))
        return fail("page " + std::to_string(page) + " too large (" + std::to_string(w) + " x " +
                    std::to_string(h) + " pixels)");
    std::vector<uint32_t> raster(std::size_t(w) * h);
    if (!TIFFReadRGBAImageOriented(in.t, w, h, raster.data(), ORIENTATION_TOPLEFT, 0))
        return fail("cannot read page " + std::to_string(page));

    const uint32_t cw = uint32_t(x1 - x0), ch = uint32_t(y1 - y0);
    Tiff out;
    out.t = TIFFOpen(a["out"].c_str(), "w");
    if (!out.t) return fail("cannot write " + a["out"]);
    TIFFSetField(out.t, TIFFTAG_IMAGEWIDTH, cw);
    TIFFSetField(out.t, TIFFTAG_IMAGELENGTH, ch);
    TIFFSetField(out.t, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(out.t, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(out.t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(out.t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(out.t, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
    TIFFSetField(out.t, TIFFTAG_ROWSPERSTRIP, ch);
    std::vector<unsigned char> row(std::size_t(cw) * 3);
    for (uint32_t y = 0; y < ch; ++y) {
        const uint32_t* src = raster.data() + std::size_t(y0 + y) * w + x0;
        for (uint32_t x = 0; x < cw; ++x) {
            row[3 * x] = TIFFGetR(src[x]);
            row[3 * x + 1] = TIFFGetG(src[x]);
            row[3 * x + 2] = TIFFGetB(src[x]);
        }
        if (TIFFWriteScanline(out.t, row.data(), y, 0) < 0) return fail("cannot write " + a["out"]);
    }
    return 0;
}
