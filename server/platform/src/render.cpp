#include "render.h"

#include <jpeglib.h>
// after jpeglib.h, which it needs
#include <jerror.h>
#include <png.h>
#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-image.h>
#include <poppler/cpp/poppler-page-renderer.h>
#include <poppler/cpp/poppler-page.h>
#include <tiffio.h>

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>

namespace vkplat {

namespace {

using Err = std::runtime_error;

enum class InType { Tiff, Png, Jpeg, Pdf, Unknown };

InType in_type(const std::string& d) {
    auto starts = [&](const char* m, std::size_t n) {
        return d.size() >= n && std::memcmp(d.data(), m, n) == 0;
    };
    if (starts("II*\0", 4) || starts("MM\0*", 4)) return InType::Tiff;
    if (starts("\x89PNG\r\n\x1a\n", 8)) return InType::Png;
    if (starts("\xff\xd8\xff", 3)) return InType::Jpeg;
    if (starts("%PDF", 4)) return InType::Pdf;
    return InType::Unknown;
}

// ------------------------------------------------------------------ TIFF in memory

struct MemFile {
    std::string* buf;
    toff_t pos = 0;
};

tsize_t mem_read(thandle_t h, tdata_t p, tsize_t n) {
    auto* m = static_cast<MemFile*>(h);
    if (m->pos >= m->buf->size()) return 0;
    tsize_t k = std::min<tsize_t>(n, tsize_t(m->buf->size() - m->pos));
    std::memcpy(p, m->buf->data() + m->pos, std::size_t(k));
    m->pos += toff_t(k);
    return k;
}
tsize_t mem_write(thandle_t h, tdata_t p, tsize_t n) {
    auto* m = static_cast<MemFile*>(h);
    if (m->buf->size() < m->pos + toff_t(n)) m->buf->resize(std::size_t(m->pos + toff_t(n)));
    std::memcpy(m->buf->data() + m->pos, p, std::size_t(n));
    m->pos += toff_t(n);
    return n;
}
toff_t mem_seek(thandle_t h, toff_t off, int whence) {
    auto* m = static_cast<MemFile*>(h);
    toff_t base = whence == SEEK_CUR ? m->pos : whence == SEEK_END ? toff_t(m->buf->size()) : 0;
    m->pos = base + off;
    return m->pos;
}
int mem_close(thandle_t) { return 0; }
toff_t mem_size(thandle_t h) { return toff_t(static_cast<MemFile*>(h)->buf->size()); }
int mem_map(thandle_t, tdata_t*, toff_t*) { return 0; }
void mem_unmap(thandle_t, tdata_t, toff_t) {}

int tiff_error(TIFF*, void* user, const char* module, const char* fmt, va_list ap) {
    auto* out = static_cast<std::string*>(user);
    if (out->empty()) {
        char buf[512];
        std::vsnprintf(buf, sizeof buf, fmt, ap);
        *out = (module ? std::string(module) + ": " : std::string()) + buf;
    }
    return 1;
}
int tiff_quiet(TIFF*, void*, const char*, const char*, va_list) { return 1; }

struct OnDisk {};

struct Tif {
    TIFF* t = nullptr;
    MemFile mem;
    std::string error;
    // The file at `path`, read (mode "rm": never mapped, so only what is
    // read is held) or written as it goes.
    Tif(const std::string& path, const char* mode, OnDisk) {
        TIFFOpenOptions* o = TIFFOpenOptionsAlloc();
        TIFFOpenOptionsSetErrorHandlerExtR(o, tiff_error, &error);
        TIFFOpenOptionsSetWarningHandlerExtR(o, tiff_quiet, nullptr);
        t = TIFFOpenExt(path.c_str(), mode, o);
        TIFFOpenOptionsFree(o);
        if (!t) throw Err("TIFF: " + (error.empty() ? std::string("cannot open") : error));
    }
    // `buf` read in place (mode "r" never writes to it) or written.
    Tif(std::string& buf, const char* mode) {
        mem.buf = &buf;
        TIFFOpenOptions* o = TIFFOpenOptionsAlloc();
        TIFFOpenOptionsSetErrorHandlerExtR(o, tiff_error, &error);
        TIFFOpenOptionsSetWarningHandlerExtR(o, tiff_quiet, nullptr);
        t = TIFFClientOpenExt("memory", mode, &mem, mem_read, mem_write, mem_seek, mem_close,
                              mem_size, mem_map, mem_unmap, o);
        TIFFOpenOptionsFree(o);
        if (!t) throw Err("TIFF: " + (error.empty() ? std::string("cannot open") : error));
    }
    ~Tif() {
        if (t) TIFFClose(t);
    }
};

// Called with each decoded page, its index and the document's page count.
using PageFn = std::function<void(const Image&, int index, int count)>;

// 8-bit RGB in one plane, top row first: read strip by strip straight into
// the page instead of through libtiff's RGBA raster (the usual colour scan).
bool plain_rgb(TIFF* t) {
    uint16_t bps = 0, spp = 0, photo = 0, planar = 0, orient = 0;
    TIFFGetFieldDefaulted(t, TIFFTAG_BITSPERSAMPLE, &bps);
    TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLESPERPIXEL, &spp);
    TIFFGetFieldDefaulted(t, TIFFTAG_PLANARCONFIG, &planar);
    TIFFGetFieldDefaulted(t, TIFFTAG_ORIENTATION, &orient);
    if (!TIFFGetField(t, TIFFTAG_PHOTOMETRIC, &photo)) return false;
    return bps == 8 && spp == 3 && photo == PHOTOMETRIC_RGB && planar == PLANARCONFIG_CONTIG &&
           orient == ORIENTATION_TOPLEFT && !TIFFIsTiled(t);
}

Image tiff_page(TIFF* t, const std::string& error, std::uint64_t max_pixels) {
    uint32_t w = 0, h = 0;
    TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(t, TIFFTAG_IMAGELENGTH, &h);
    if (too_many_pixels(w, h, max_pixels)) throw Err("TIFF: bad page size");
    auto failed = [&](const char* what) {
        return Err("TIFF: " + (error.empty() ? std::string(what) : error));
    };
    Image img;
    img.width = int(w);
    img.height = int(h);
    img.rgb.resize(std::size_t(w) * h * 3);
    if (plain_rgb(t)) {
        uint32_t rps = 0;
        TIFFGetFieldDefaulted(t, TIFFTAG_ROWSPERSTRIP, &rps);
        rps = std::clamp<uint32_t>(rps, 1, h);
        const std::size_t row = std::size_t(w) * 3;
        for (uint32_t y = 0; y < h; y += rps) {
            const std::size_t want = row * std::min(rps, h - y);
            tmsize_t got = TIFFReadEncodedStrip(t, TIFFComputeStrip(t, y, 0),
                                                img.rgb.data() + row * y, tmsize_t(want));
            if (got < 0 || std::size_t(got) != want) throw failed("cannot read page");
        }
        return img;
    }
    std::vector<uint32_t> raster(std::size_t(w) * h);
    if (!TIFFReadRGBAImageOriented(t, w, h, raster.data(), ORIENTATION_TOPLEFT, 0))
        throw failed("cannot read page");
    for (std::size_t i = 0; i < raster.size(); ++i) {
        img.rgb[3 * i] = std::uint8_t(TIFFGetR(raster[i]));
        img.rgb[3 * i + 1] = std::uint8_t(TIFFGetG(raster[i]));
        img.rgb[3 * i + 2] = std::uint8_t(TIFFGetB(raster[i]));
    }
    return img;
}

int tiff_pages(const std::string& data) {
    Tif f(const_cast<std::string&>(data), "r");
    return int(TIFFNumberOfDirectories(f.t));
}

// Pages `page` (or all for -1), one at a time, so that a whole document is
// never held decoded.
void tiff_decode(const std::string& data, int page, std::uint64_t max_pixels, const PageFn& fn) {
    Tif f(const_cast<std::string&>(data), "r");
    int n = int(TIFFNumberOfDirectories(f.t));
    if (page >= n) throw Err("no such page");
    for (int i = page < 0 ? 0 : page; i < (page < 0 ? n : page + 1); ++i) {
        if (!TIFFSetDirectory(f.t, tdir_t(i))) throw Err("TIFF: cannot read page");
        fn(tiff_page(f.t, f.error, max_pixels), i, n);
    }
}

// A multi-page RGB TIFF (deflate) written page by page, in memory or into
// a file.  Each strip goes to libtiff whole, which lets it compress with
// libdeflate where it has it.
class TiffWriter {
public:
    TiffWriter() : f_(buf_, "w") {}
    explicit TiffWriter(const std::string& path) : f_(path, "w", OnDisk{}) {}
    void add(const Image& im, int index, int count) {
        TIFF* t = f_.t;
        TIFFSetField(t, TIFFTAG_IMAGEWIDTH, uint32_t(im.width));
        TIFFSetField(t, TIFFTAG_IMAGELENGTH, uint32_t(im.height));
        TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 3);
        TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
        TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
        TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
        TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
        TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, kRowsPerStrip);
        TIFFSetField(t, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE);
        TIFFSetField(t, TIFFTAG_PAGENUMBER, uint16_t(index), uint16_t(count));
        const std::size_t row = std::size_t(im.width) * 3;
        for (int y = 0, strip = 0; y < im.height; y += kRowsPerStrip, ++strip) {
            auto* p = const_cast<std::uint8_t*>(im.rgb.data() + row * std::size_t(y));
            const std::size_t n = row * std::size_t(std::min(kRowsPerStrip, im.height - y));
            if (TIFFWriteEncodedStrip(t, tstrip_t(strip), p, tmsize_t(n)) < 0)
                throw Err("TIFF: write failed");
        }
        if (!TIFFWriteDirectory(t)) throw Err("TIFF: write failed");
    }
    std::string finish() {
        TIFFClose(f_.t);
        f_.t = nullptr;
        return std::move(buf_);
    }

    static constexpr int kRowsPerStrip = 16;

private:
    std::string buf_;  // before f_: the open file writes into it
    Tif f_;
};

// Where an encoder's bytes go; false when they could not be written.
using Sink = std::function<bool(const void*, std::size_t)>;

// ------------------------------------------------------------------ PNG

Image png_decode(const std::string& data, std::uint64_t max_pixels) {
    png_image im;
    std::memset(&im, 0, sizeof im);
    im.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&im, data.data(), data.size()))
        throw Err(std::string("PNG: ") + im.message);
    im.format = PNG_FORMAT_RGB;
    if (too_many_pixels(im.width, im.height, max_pixels)) {
        png_image_free(&im);
        throw Err("PNG: bad image size");
    }
    Image out;
    out.width = int(im.width);
    out.height = int(im.height);
    out.rgb.resize(PNG_IMAGE_SIZE(im));
    if (!png_image_finish_read(&im, nullptr, out.rgb.data(), 0, nullptr)) {
        std::string msg = im.message;
        png_image_free(&im);
        throw Err("PNG: " + msg);
    }
    return out;
}

void png_write_to(png_structp p, png_bytep d, png_size_t n) {
    if (!(*static_cast<const Sink*>(png_get_io_ptr(p)))(d, n)) png_error(p, "write failed");
}
void png_flush(png_structp) {}
[[noreturn]] void png_fail(png_structp p, png_const_charp msg) {
    *static_cast<std::string*>(png_get_error_ptr(p)) = msg;
    png_longjmp(p, 1);
}

// One pass of the full writer (the simplified one compresses twice when it
// writes to memory).  Sub and up filters only: on document pages the other
// two rarely win and cost half the time.
void png_encode(const Image& img, const Sink& sink) {
    std::string error;
    png_structp p = png_create_write_struct(PNG_LIBPNG_VER_STRING, &error, png_fail, nullptr);
    if (!p) throw Err("PNG: out of memory");
    png_infop info = png_create_info_struct(p);
    if (!info || setjmp(png_jmpbuf(p))) {
        png_destroy_write_struct(&p, &info);
        throw Err("PNG: " + (error.empty() ? std::string("out of memory") : error));
    }
    png_set_write_fn(p, const_cast<Sink*>(&sink), png_write_to, png_flush);
    png_set_IHDR(p, info, png_uint_32(img.width), png_uint_32(img.height), 8, PNG_COLOR_TYPE_RGB,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_set_filter(p, PNG_FILTER_TYPE_BASE, PNG_FILTER_SUB | PNG_FILTER_UP);
    png_write_info(p, info);
    const std::size_t row = std::size_t(img.width) * 3;
    for (int y = 0; y < img.height; ++y)
        png_write_row(p, const_cast<png_bytep>(img.rgb.data() + row * std::size_t(y)));
    png_write_end(p, info);
    png_destroy_write_struct(&p, &info);
}

// ------------------------------------------------------------------ JPEG

struct JpegErr {
    jpeg_error_mgr mgr;
    std::jmp_buf jump;
    char msg[JMSG_LENGTH_MAX];
};

void jpeg_fail(j_common_ptr c) {
    auto* e = reinterpret_cast<JpegErr*>(c->err);
    (*c->err->format_message)(c, e->msg);
    std::longjmp(e->jump, 1);
}

Image jpeg_decode(const std::string& data, std::uint64_t max_pixels) {
    jpeg_decompress_struct c;
    JpegErr e;
    c.err = jpeg_std_error(&e.mgr);
    e.mgr.error_exit = jpeg_fail;
    Image out;
    if (setjmp(e.jump)) {
        jpeg_destroy_decompress(&c);
        throw Err(std::string("JPEG: ") + e.msg);
    }
    jpeg_create_decompress(&c);
    jpeg_mem_src(&c, reinterpret_cast<const unsigned char*>(data.data()),
                 (unsigned long)data.size());
    jpeg_read_header(&c, TRUE);
    if (too_many_pixels(c.image_width, c.image_height, max_pixels)) {
        jpeg_destroy_decompress(&c);
        throw Err("JPEG: bad image size");
    }
    c.out_color_space = JCS_RGB;
    jpeg_start_decompress(&c);
    out.width = int(c.output_width);
    out.height = int(c.output_height);
    out.rgb.resize(std::size_t(out.width) * out.height * 3);
    while (c.output_scanline < c.output_height) {
        JSAMPROW row = out.rgb.data() + std::size_t(c.output_scanline) * out.width * 3;
        jpeg_read_scanlines(&c, &row, 1);
    }
    jpeg_finish_decompress(&c);
    jpeg_destroy_decompress(&c);
    return out;
}

// The encoder's bytes to a sink through a buffer of its own.
struct JpegDest {
    jpeg_destination_mgr mgr;
    const Sink* sink;
    JOCTET buf[1 << 16];
};

void jpeg_dest_init(j_compress_ptr c) {
    auto* d = reinterpret_cast<JpegDest*>(c->dest);
    d->mgr.next_output_byte = d->buf;
    d->mgr.free_in_buffer = sizeof d->buf;
}

boolean jpeg_dest_full(j_compress_ptr c) {
    auto* d = reinterpret_cast<JpegDest*>(c->dest);
    if (!(*d->sink)(d->buf, sizeof d->buf)) ERREXIT(c, JERR_FILE_WRITE);
    jpeg_dest_init(c);
    return TRUE;
}

void jpeg_dest_end(j_compress_ptr c) {
    auto* d = reinterpret_cast<JpegDest*>(c->dest);
    const std::size_t n = sizeof d->buf - d->mgr.free_in_buffer;
    if (n > 0 && !(*d->sink)(d->buf, n)) ERREXIT(c, JERR_FILE_WRITE);
}

void jpeg_encode(const Image& img, int quality, const Sink& sink) {
    jpeg_compress_struct c;
    JpegErr e;
    c.err = jpeg_std_error(&e.mgr);
    e.mgr.error_exit = jpeg_fail;
    auto dest = std::make_unique<JpegDest>();
    dest->sink = &sink;
    dest->mgr.init_destination = jpeg_dest_init;
    dest->mgr.empty_output_buffer = jpeg_dest_full;
    dest->mgr.term_destination = jpeg_dest_end;
    if (setjmp(e.jump)) {
        jpeg_destroy_compress(&c);
        throw Err(std::string("JPEG: ") + e.msg);
    }
    jpeg_create_compress(&c);
    c.dest = &dest->mgr;
    c.image_width = JDIMENSION(img.width);
    c.image_height = JDIMENSION(img.height);
    c.input_components = 3;
    c.in_color_space = JCS_RGB;
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, std::clamp(quality, 1, 100), TRUE);
    jpeg_start_compress(&c, TRUE);
    while (c.next_scanline < c.image_height) {
        JSAMPROW row =
            const_cast<JSAMPROW>(img.rgb.data() + std::size_t(c.next_scanline) * img.width * 3);
        jpeg_write_scanlines(&c, &row, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
}

// ------------------------------------------------------------------ PDF

std::unique_ptr<poppler::document> pdf_open(const std::string& data) {
    std::unique_ptr<poppler::document> doc(
        poppler::document::load_from_raw_data(data.data(), int(data.size())));
    if (!doc || doc->is_locked()) throw Err("PDF: cannot open");
    return doc;
}

void pdf_decode(const std::string& data, int page, const RenderSettings& s, const PageFn& fn) {
    auto doc = pdf_open(data);
    int n = doc->pages();
    if (page >= n) throw Err("no such page");
    poppler::page_renderer r;
    r.set_render_hints(poppler::page_renderer::antialiasing |
                       poppler::page_renderer::text_antialiasing);
    r.set_image_format(poppler::image::format_rgb24);
    for (int i = page < 0 ? 0 : page; i < (page < 0 ? n : page + 1); ++i) {
        std::unique_ptr<poppler::page> p(doc->create_page(i));
        if (!p) throw Err("PDF: cannot read page");
        // The page's size at the rendering resolution, before it is drawn.
        const poppler::rectf box = p->page_rect(poppler::media_box);
        if (too_many_pixels(box.width() * s.pdf_dpi / 72.0, box.height() * s.pdf_dpi / 72.0,
                            s.max_pixels))
            throw Err("PDF: bad page size");
        poppler::image im = r.render_page(p.get(), s.pdf_dpi, s.pdf_dpi);
        if (!im.is_valid()) throw Err("PDF: cannot render page");
        Image img;
        img.width = im.width();
        img.height = im.height();
        img.rgb.resize(std::size_t(img.width) * img.height * 3);
        // rgb24: 3 bytes per pixel (R, G, B); rows may be padded.
        for (int y = 0; y < img.height; ++y) {
            const auto* row = reinterpret_cast<const std::uint8_t*>(im.const_data()) +
                              std::size_t(y) * im.bytes_per_row();
            std::memcpy(img.rgb.data() + std::size_t(y) * img.width * 3, row,
                        std::size_t(img.width) * 3);
        }
        fn(img, i, n);
    }
}

// Decodes page `page` of `data`, or every page for -1, handing each to `fn`.
void decode(const std::string& data, int page, const RenderSettings& s, const PageFn& fn) {
    if (page < -1) throw Err("no such page");
    switch (in_type(data)) {
        case InType::Tiff: return tiff_decode(data, page, s.max_pixels, fn);
        case InType::Pdf: return pdf_decode(data, page, s, fn);
        case InType::Png:
        case InType::Jpeg:
            if (page > 0) throw Err("no such page");
            return fn(in_type(data) == InType::Png ? png_decode(data, s.max_pixels)
                                                   : jpeg_decode(data, s.max_pixels),
                      0, 1);
        default: throw Err("unknown document format");
    }
}

}  // namespace

OutType out_type(const std::string& text) {
    std::string t = text;
    for (char& c : t) c = char(std::tolower(static_cast<unsigned char>(c)));
    if (t == "tif" || t == "tiff") return OutType::Tiff;
    if (t == "png") return OutType::Png;
    if (t == "jpg" || t == "jpeg") return OutType::Jpeg;
    throw Err("unknown output type " + text);
}

int option_page(const std::string& options, int fallback) {
    std::size_t start = 0;
    while (start <= options.size()) {
        std::size_t end = options.find(',', start);
        if (end == std::string::npos) end = options.size();
        std::string item = options.substr(start, end - start);
        if (item.rfind("page=", 0) == 0) {
            std::string v = item.substr(5);
            char* stop = nullptr;
            long p = std::strtol(v.c_str(), &stop, 10);
            if (v.empty() || *stop || p < 0 || p > 1000000) throw Err("bad page " + v);
            return int(p);
        }
        start = end + 1;
    }
    return fallback;
}

namespace {

// Page `page` of `data` as PNG or JPEG into `sink`.
void render_page(const std::string& data, OutType type, int page, const RenderSettings& s,
                 const Sink& sink) {
    bool done = false;
    decode(data, page, s, [&](const Image& im, int, int) {
        if (type == OutType::Png)
            png_encode(im, sink);
        else
            jpeg_encode(im, s.jpeg_quality, sink);
        done = true;
    });
    if (!done) throw Err("no such page");
}

}  // namespace

std::string render(const std::string& data, OutType type, int page, const RenderSettings& s) {
    if (type == OutType::Tiff) {
        TiffWriter w;
        decode(data, -1, s, [&](const Image& im, int i, int n) { w.add(im, i, n); });
        return w.finish();
    }
    std::string out;
    render_page(data, type, page, s, [&](const void* p, std::size_t n) {
        out.append(static_cast<const char*>(p), n);
        return true;
    });
    return out;
}

void render_to_file(const std::string& data, OutType type, int page, const RenderSettings& s,
                    const std::string& path) {
    if (type == OutType::Tiff) {
        TiffWriter w(path);
        decode(data, -1, s, [&](const Image& im, int i, int n) { w.add(im, i, n); });
        w.finish();
        return;
    }
    struct Close {
        void operator()(std::FILE* f) const { std::fclose(f); }
    };
    std::unique_ptr<std::FILE, Close> f(std::fopen(path.c_str(), "wb"));
    if (!f) throw Err("cannot write " + path);
    render_page(data, type, page, s,
                [&](const void* p, std::size_t n) { return std::fwrite(p, 1, n, f.get()) == n; });
    if (std::fclose(f.release()) != 0) throw Err("cannot write " + path);
}

int page_count(const std::string& data, const RenderSettings& s) {
    (void)s;
    switch (in_type(data)) {
        case InType::Tiff: return tiff_pages(data);
        case InType::Pdf: return pdf_open(data)->pages();
        case InType::Png:
        case InType::Jpeg: return 1;
        default: throw Err("unknown document format");
    }
}

// ------------------------------------------------------------------ memory of a job

namespace {

constexpr std::uint64_t kMiB = std::uint64_t(1) << 20;
// The job program with its libraries, resident (measured: a job of a page
// of a few pixels peaks at 9 MiB for an image, 12 MiB for a PDF with
// poppler's fonts).
constexpr std::uint64_t kProgramBytes = 16 * kMiB;
// What decoding a page holds per pixel besides the page itself (3 bytes,
// 8-bit RGB): libtiff's RGBA raster for any TIFF that is not plain RGB; a
// PDF page is drawn into poppler's bitmap (4 bytes and an alpha byte), copied
// into its image (4) and then into the page.
constexpr std::uint64_t kPage = 3, kTiffRaster = 4, kPdfDrawing = 9;
// The decoders' and encoders' rows (libjpeg's MCU rows and colour
// conversion, libpng's row and filter buffers, the TIFF writer's strip and
// its compressed copy), per pixel of a page's width.
constexpr std::uint64_t kRowBytes = 2 * 3 * 64;
// Measured per pixel of an A4 page at 300 dpi: 3.0 (plain RGB TIFF, PNG,
// baseline JPEG), 6.9 (bilevel TIFF), 6.0 (progressive JPEG, 4:2:0), 7.0
// (PDF of a scanned page), 8.0 (PDF with transparency groups); the margin
// covers the allocators' rounding and what the libraries keep beside (a
// nested transparency group draws into one more bitmap).
constexpr std::uint64_t kMarginNum = 5, kMarginDen = 4;

// Where a document's headers are read: its file or its bytes in memory.
struct Src {
    const std::string* path = nullptr;
    const std::string* data = nullptr;
    std::uint64_t size = 0;  // of the document
};

// The page that costs most: its pixels and bytes.
struct Peak {
    std::uint64_t pixels = 0, bytes = 0;
    void page(double width, double height, std::uint64_t per_pixel, std::uint64_t beside,
              std::uint64_t max_pixels) {
        if (too_many_pixels(width, height, max_pixels)) return;  // refused before it is decoded
        const auto px = std::uint64_t(width) * std::uint64_t(height);
        const std::uint64_t b = px * per_pixel + beside + std::uint64_t(width) * kRowBytes;
        if (b > bytes) {
            bytes = b;
            pixels = px;
        }
    }
};

// The first `n` bytes of the document (fewer when it is shorter).
std::string head_of(const Src& src, std::size_t n) {
    if (src.data) return src.data->substr(0, n);
    std::string out(n, '\0');
    std::ifstream f(*src.path, std::ios::binary);
    f.read(out.data(), std::streamsize(n));
    out.resize(f ? n : std::size_t(std::max<std::streamsize>(0, f.gcount())));
    return out;
}

// Every directory of a TIFF (or only `page`'s): the page, and for a page
// read through the RGBA raster also the raster and its strip or tile buffer.
void tiff_cost(const Src& src, int page, std::uint64_t max_pixels, Peak& peak) {
    std::unique_ptr<Tif> f = src.data
                                 ? std::make_unique<Tif>(const_cast<std::string&>(*src.data), "r")
                                 : std::make_unique<Tif>(*src.path, "rm", OnDisk{});
    if (page >= 0) {
        if (page >= int(TIFFNumberOfDirectories(f->t)) || !TIFFSetDirectory(f->t, tdir_t(page)))
            return;
    }
    do {
        uint32_t w = 0, h = 0;
        TIFFGetField(f->t, TIFFTAG_IMAGEWIDTH, &w);
        TIFFGetField(f->t, TIFFTAG_IMAGELENGTH, &h);
        std::uint64_t per_pixel = kPage, beside = 0;
        if (!plain_rgb(f->t)) {
            uint16_t planar = 0, spp = 1;
            TIFFGetFieldDefaulted(f->t, TIFFTAG_PLANARCONFIG, &planar);
            TIFFGetFieldDefaulted(f->t, TIFFTAG_SAMPLESPERPIXEL, &spp);
            per_pixel += kTiffRaster;
            beside = TIFFIsTiled(f->t) ? std::uint64_t(TIFFTileSize64(f->t))
                                       : std::uint64_t(TIFFStripSize64(f->t));
            if (planar == PLANARCONFIG_SEPARATE) beside *= spp;
        }
        peak.page(w, h, per_pixel, beside, max_pixels);
    } while (page < 0 && TIFFReadDirectory(f->t));
}

// The width and height of a PNG from its header.
void png_cost(const Src& src, std::uint64_t max_pixels, Peak& peak) {
    const std::string head = head_of(src, 33);
    if (head.size() < 33 || head.compare(12, 4, "IHDR") != 0) return;
    auto be32 = [&](std::size_t at) {
        return (std::uint32_t(std::uint8_t(head[at])) << 24) |
               (std::uint32_t(std::uint8_t(head[at + 1])) << 16) |
               (std::uint32_t(std::uint8_t(head[at + 2])) << 8) | std::uint8_t(head[at + 3]);
    };
    peak.page(be32(16), be32(20), kPage, 0, max_pixels);
}

// A JPEG's size from its header; one of several scans (progressive) is
// decoded through the coefficients of the whole image (2 bytes each).
void jpeg_cost(const Src& src, std::uint64_t max_pixels, Peak& peak) {
    struct Close {
        void operator()(std::FILE* f) const { std::fclose(f); }
    };
    std::unique_ptr<std::FILE, Close> file;
    if (!src.data) {
        file.reset(std::fopen(src.path->c_str(), "rb"));
        if (!file) return;
    }
    jpeg_decompress_struct c;
    JpegErr e;
    c.err = jpeg_std_error(&e.mgr);
    e.mgr.error_exit = jpeg_fail;
    if (setjmp(e.jump)) {
        jpeg_destroy_decompress(&c);
        return;  // fails the same way before any pixel is decoded
    }
    jpeg_create_decompress(&c);
    if (src.data)
        jpeg_mem_src(&c, reinterpret_cast<const unsigned char*>(src.data->data()),
                     (unsigned long)src.data->size());
    else
        jpeg_stdio_src(&c, file.get());
    jpeg_read_header(&c, TRUE);
    std::uint64_t coefficients = 0;
    if (jpeg_has_multiple_scans(&c)) {
        int hmax = 1, vmax = 1;
        for (int i = 0; i < c.num_components; ++i) {
            hmax = std::max(hmax, c.comp_info[i].h_samp_factor);
            vmax = std::max(vmax, c.comp_info[i].v_samp_factor);
        }
        for (int i = 0; i < c.num_components; ++i) {
            const auto hs = std::uint64_t(std::max(1, c.comp_info[i].h_samp_factor));
            const auto vs = std::uint64_t(std::max(1, c.comp_info[i].v_samp_factor));
            auto blocks = [](std::uint64_t size, std::uint64_t samp, std::uint64_t most) {
                std::uint64_t n = (size * samp + most * 8 - 1) / (most * 8);
                return (n + samp - 1) / samp * samp;
            };
            coefficients += blocks(c.image_width, hs, std::uint64_t(hmax)) *
                            blocks(c.image_height, vs, std::uint64_t(vmax)) * 64 * 2;
        }
    }
    const double w = c.image_width, h = c.image_height;
    jpeg_destroy_decompress(&c);
    peak.page(w, h, kPage, coefficients, max_pixels);
}

// Each PDF page to be drawn (or only `page`) at the rendering resolution,
// from its media box as the drawing's bound.
void pdf_cost(const Src& src, int page, const RenderSettings& s, Peak& peak) {
    std::unique_ptr<poppler::document> doc(
        src.data ? poppler::document::load_from_raw_data(src.data->data(), int(src.data->size()))
                 : poppler::document::load_from_file(*src.path));
    if (!doc || doc->is_locked()) return;
    const int n = doc->pages();
    for (int i = page < 0 ? 0 : page; i < (page < 0 ? n : std::min(n, page + 1)); ++i) {
        std::unique_ptr<poppler::page> p(doc->create_page(i));
        if (!p) return;
        const poppler::rectf box = p->page_rect(poppler::media_box);
        peak.page(std::ceil(box.width() * s.pdf_dpi / 72.0),
                  std::ceil(box.height() * s.pdf_dpi / 72.0), kPdfDrawing, 0, s.max_pixels);
    }
}

JobCost cost_of(const Src& src, const std::string& head, OutType type, int page,
                const RenderSettings& s) {
    JobCost c;
    c.input = src.size;
    const int pages = type == OutType::Tiff ? -1 : page;
    Peak peak;
    // Beside the document's bytes: libtiff's buffer of a compressed strip
    // and poppler's objects and fonts, each at most about the document.
    std::uint64_t beside = 0;
    try {
        switch (in_type(head)) {
            case InType::Tiff:
                tiff_cost(src, pages, s.max_pixels, peak);
                beside = src.size;
                break;
            case InType::Pdf:
                pdf_cost(src, pages, s, peak);
                beside = src.size;
                break;
            case InType::Png:
                if (pages <= 0) png_cost(src, s.max_pixels, peak);
                break;
            case InType::Jpeg:
                if (pages <= 0) jpeg_cost(src, s.max_pixels, peak);
                break;
            default: break;  // fails at once
        }
    } catch (const std::runtime_error&) {
        // headers that cannot be read: the job fails the same way before it decodes
    }
    c.pixels = peak.pixels;
    c.child = kProgramBytes + src.size + beside + peak.bytes * kMarginNum / kMarginDen;
    return c;
}

}  // namespace

JobCost job_cost_of_file(const std::string& path, OutType type, int page, const RenderSettings& s) {
    Src src;
    src.path = &path;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) src.size = std::uint64_t(st.st_size);
    return cost_of(src, head_of(src, 8), type, page, s);
}

JobCost job_cost(const std::string& data, OutType type, int page, const RenderSettings& s) {
    Src src;
    src.data = &data;
    src.size = data.size();
    return cost_of(src, data.substr(0, 8), type, page, s);
}

std::uint64_t output_cost(std::uint64_t n) { return 4 * ((n + 2) / 3) + n; }

}  // namespace vkplat

#include <openssl/evp.h>

#include <fstream>

namespace vkplat {

RenderSettings read_render_config(const std::string& path, std::string& tempdir) {
    std::ifstream in(path);
    if (!in) throw Err("cannot read " + path);
    RenderSettings s;
    std::string line;
    auto trim = [](std::string t) {
        std::size_t a = t.find_first_not_of(" \t\r"), b = t.find_last_not_of(" \t\r");
        return a == std::string::npos ? std::string() : t.substr(a, b - a + 1);
    };
    auto number = [](const std::string& v, int lo, int hi) {
        char* stop = nullptr;
        long n = std::strtol(v.c_str(), &stop, 10);
        if (v.empty() || *stop || n < lo || n > hi) throw Err("bad number " + v);
        return int(n);
    };
    while (std::getline(in, line)) {
        line = trim(line);
        if (line.empty() || line[0] == '[' || line[0] == ';' || line[0] == '#') continue;
        std::size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string k = trim(line.substr(0, eq)), v = trim(line.substr(eq + 1));
        // not a setting: the renderer's own work folder of its configuration
        if (k == "tempdir")
            tempdir = v;
        else if (k == "pdf_dpi")
            s.pdf_dpi = number(v, 10, 1200);
        else if (k == "jpeg_quality")
            s.jpeg_quality = number(v, 1, 100);
    }
    return s;
}

std::string base64(const std::string& bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                        reinterpret_cast<const unsigned char*>(bytes.data()), int(bytes.size()));
    out.resize(std::size_t(n));
    return out;
}

void base64_of_file(const std::string& path, std::uint64_t n, char* out) {
    std::ifstream f(path, std::ios::binary);
    if (!f) throw Err("cannot read " + path);
    constexpr std::size_t kChunk = 3 << 16;  // whole groups of three bytes
    std::string buf(kChunk, '\0');
    for (std::uint64_t done = 0; done < n;) {
        const auto want = std::size_t(std::min<std::uint64_t>(kChunk, n - done));
        if (!f.read(buf.data(), std::streamsize(want))) throw Err("cannot read " + path);
        out += EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out),
                               reinterpret_cast<const unsigned char*>(buf.data()), int(want));
        done += want;
    }
    *out = '\0';
}

}  // namespace vkplat

// ------------------------------------------------------------------ jobs in a child process

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <iterator>
#include <new>

extern char** environ;

namespace vkplat {

namespace {

const char* type_name(OutType t) {
    return t == OutType::Tiff ? "tif" : t == OutType::Png ? "png" : "jpg";
}

void write_whole(const std::string& path, const std::string& data) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    if (!f.write(data.data(), std::streamsize(data.size())) || !f.flush())
        throw Err("cannot write " + path);
}

// Read at its size: a string grown as it is read would hold up to three
// times the file while it grows.
std::string read_whole(const std::string& path) {
    std::ifstream f(path, std::ios::binary | std::ios::ate);
    if (!f) throw Err("cannot read " + path);
    const std::streamoff n = f.tellg();
    if (n < 0 || !f.seekg(0)) throw Err("cannot read " + path);
    std::string out(std::size_t(n), '\0');
    if (!f.read(out.data(), n)) throw Err("cannot read " + path);
    return out;
}

// The data the process holds now (what its data limit counts), in bytes;
// 0 when it cannot be read.
std::uint64_t data_now() {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("VmData:", 0) == 0) {
            std::uint64_t kb = 0;
            const char* p = line.c_str() + 7;
            while (*p == ' ' || *p == '\t') ++p;
            std::from_chars(p, line.c_str() + line.size(), kb);
            return kb * 1024;
        }
    return 0;
}

// Removes the job's files whatever way the call ends.
struct JobFiles {
    std::string in, out;
    ~JobFiles() {
        ::unlink(in.c_str());
        ::unlink(out.c_str());
    }
};

template <class T>
bool parse_number(const char* text, T& out) {
    const char* end = text + std::strlen(text);
    auto [p, ec] = std::from_chars(text, end, out);
    return ec == std::errc() && p == end;
}

}  // namespace

std::string render_in_child(const std::string& program, const std::string& workdir,
                            const std::string& data, OutType type, int page,
                            const RenderSettings& s, double timeout) {
    std::string out;
    render_in_child(program, workdir, data, type, page, s, timeout,
                    [&](const std::string& path) { out = read_whole(path); });
    return out;
}

void render_in_child(const std::string& program, const std::string& workdir,
                     const std::string& data, OutType type, int page, const RenderSettings& s,
                     double timeout, const std::function<void(const std::string&)>& take) {
    JobFiles files{workdir + "/render-job.in", workdir + "/render-job.out"};
    const JobCost cost = job_cost(data, type, page, s);
    write_whole(files.in, data);
    std::vector<std::string> args = {program,
                                     "--render-job",
                                     files.in,
                                     files.out,
                                     type_name(type),
                                     std::to_string(page),
                                     std::to_string(s.pdf_dpi),
                                     std::to_string(s.jpeg_quality),
                                     std::to_string(s.max_pixels),
                                     std::to_string(cost.child)};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int err[2];
    // Close-on-exec, so that no other child started meanwhile keeps the
    // pipe open; the child's copy on descriptor 2 stays open.
    if (::pipe2(err, O_CLOEXEC) != 0) throw Err("rendering: cannot make a pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(err[1]);
    if (rc != 0) {
        ::close(err[0]);
        throw Err("rendering: cannot start " + program + ": " + std::strerror(rc));
    }
    // The child's error text (bounded) until it closes standard error at
    // its end, or the deadline.
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + std::chrono::duration_cast<clock::duration>(
                                             std::chrono::duration<double>(timeout));
    std::string text;
    bool open = true, late = false, lost = false;
    int status = 0;
    for (;;) {
        if (!open) {
            pid_t w = ::waitpid(pid, &status, WNOHANG);
            if (w == pid) break;
            if (w < 0 && errno == ECHILD) {  // reaped by someone else: its output tells
                lost = true;
                break;
            }
        }
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
        if (left <= 0) {
            late = true;
            break;
        }
        if (open) {
            pollfd p{err[0], POLLIN, 0};
            int r = ::poll(&p, 1, int(std::min<long long>(left, 1000)));
            if (r < 0 && errno != EINTR) open = false;
            if (r > 0) {
                char buf[4096];
                ssize_t got = ::read(err[0], buf, sizeof buf);
                if (got > 0 && text.size() < 4096) text.append(buf, std::size_t(got));
                if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) open = false;
            }
        } else {
            ::usleep(useconds_t(std::min<long long>(left, 10)) * 1000);
        }
    }
    ::close(err[0]);
    if (late) {
        // Killed and reaped at once: the job's memory and time end here.
        ::kill(pid, SIGKILL);
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        char secs[32];
        auto [end, ec] = std::to_chars(secs, secs + sizeof secs, timeout);
        (void)ec;
        throw Err("rendering took longer than " + std::string(secs, end) + " s");
    }
    if (lost ? text.empty() && ::access(files.out.c_str(), R_OK) == 0
             : WIFEXITED(status) && WEXITSTATUS(status) == 0)
        return take(files.out);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    if (text.empty())
        text = WIFSIGNALED(status) ? "rendering ended by signal " + std::to_string(WTERMSIG(status))
                                   : "rendering failed";
    throw Err(text);
}

int render_job(int argc, char** argv) {
    if ((argc != 9 && argc != 10) || std::string(argv[1]) != "--render-job") {
        std::fprintf(
            stderr,
            "usage: %s --render-job IN OUT TYPE PAGE PDF_DPI JPEG_QUALITY MAX_PIXELS [MEMORY]\n",
            argv[0]);
        return 2;
    }
    RenderSettings s;
    int page = 0;
    std::uint64_t memory = 0;
    if (!parse_number(argv[5], page) || !parse_number(argv[6], s.pdf_dpi) ||
        !parse_number(argv[7], s.jpeg_quality) || !parse_number(argv[8], s.max_pixels) ||
        (argc == 10 && !parse_number(argv[9], memory))) {
        std::fprintf(stderr, "render job: bad number\n");
        return 2;
    }
    // The job's data within twice what was counted for it: a wrong estimate
    // fails here instead of taking the memory of others, while content the
    // page model does not foresee (nested transparency, large soft masks,
    // measured up to about 0.7 of the estimate) still renders.
    if (memory > 0) {
        const rlim_t most = rlim_t(data_now() + 2 * memory);
        const rlimit r{most, most};
        if (::setrlimit(RLIMIT_DATA, &r) != 0) {
            std::fprintf(stderr, "render job: cannot bound its memory\n");
            return 1;
        }
    }
    try {
        render_to_file(read_whole(argv[2]), out_type(argv[4]), page, s, argv[3]);
        return 0;
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "rendering needs more memory than its estimate of %llu bytes\n",
                     (unsigned long long)memory);
        return 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
}

}  // namespace vkplat
