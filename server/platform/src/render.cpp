#include "render.h"

#include <jpeglib.h>
#include <png.h>
#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-image.h>
#include <poppler/cpp/poppler-page-renderer.h>
#include <poppler/cpp/poppler-page.h>
#include <tiffio.h>

#include <algorithm>
#include <csetjmp>
#include <cstdarg>
#include <cstdio>
#include <cstring>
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

struct Tif {
    TIFF* t = nullptr;
    MemFile mem;
    std::string error;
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

int tiff_pages(std::string data) {
    Tif f(data, "r");
    return int(TIFFNumberOfDirectories(f.t));
}

// Pages `page` (or all for -1), one at a time, so that a whole document is
// never held decoded.
void tiff_decode(std::string data, int page, std::uint64_t max_pixels, const PageFn& fn) {
    Tif f(data, "r");
    int n = int(TIFFNumberOfDirectories(f.t));
    if (page >= n) throw Err("no such page");
    for (int i = page < 0 ? 0 : page; i < (page < 0 ? n : page + 1); ++i) {
        if (!TIFFSetDirectory(f.t, tdir_t(i))) throw Err("TIFF: cannot read page");
        fn(tiff_page(f.t, f.error, max_pixels), i, n);
    }
}

// A multi-page RGB TIFF (deflate) written page by page.  Each strip goes to
// libtiff whole, which lets it compress with libdeflate where it has it.
class TiffWriter {
public:
    TiffWriter() : f_(buf_, "w") {}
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

private:
    static constexpr int kRowsPerStrip = 16;
    std::string buf_;  // before f_: the open file writes into it
    Tif f_;
};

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

void png_append(png_structp p, png_bytep d, png_size_t n) {
    static_cast<std::string*>(png_get_io_ptr(p))->append(reinterpret_cast<const char*>(d), n);
}
void png_flush(png_structp) {}
[[noreturn]] void png_fail(png_structp p, png_const_charp msg) {
    *static_cast<std::string*>(png_get_error_ptr(p)) = msg;
    png_longjmp(p, 1);
}

// One pass of the full writer (the simplified one compresses twice when it
// writes to memory).  Sub and up filters only: on document pages the other
// two rarely win and cost half the time.
std::string png_encode(const Image& img) {
    std::string out, error;
    png_structp p = png_create_write_struct(PNG_LIBPNG_VER_STRING, &error, png_fail, nullptr);
    if (!p) throw Err("PNG: out of memory");
    png_infop info = png_create_info_struct(p);
    if (!info || setjmp(png_jmpbuf(p))) {
        png_destroy_write_struct(&p, &info);
        throw Err("PNG: " + (error.empty() ? std::string("out of memory") : error));
    }
    png_set_write_fn(p, &out, png_append, png_flush);
    png_set_IHDR(p, info, png_uint_32(img.width), png_uint_32(img.height), 8, PNG_COLOR_TYPE_RGB,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_set_filter(p, PNG_FILTER_TYPE_BASE, PNG_FILTER_SUB | PNG_FILTER_UP);
    png_write_info(p, info);
    const std::size_t row = std::size_t(img.width) * 3;
    for (int y = 0; y < img.height; ++y)
        png_write_row(p, const_cast<png_bytep>(img.rgb.data() + row * std::size_t(y)));
    png_write_end(p, info);
    png_destroy_write_struct(&p, &info);
    return out;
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

std::string jpeg_encode(const Image& img, int quality) {
    jpeg_compress_struct c;
    JpegErr e;
    c.err = jpeg_std_error(&e.mgr);
    e.mgr.error_exit = jpeg_fail;
    unsigned char* mem = nullptr;
    unsigned long size = 0;
    if (setjmp(e.jump)) {
        jpeg_destroy_compress(&c);
        std::free(mem);
        throw Err(std::string("JPEG: ") + e.msg);
    }
    jpeg_create_compress(&c);
    jpeg_mem_dest(&c, &mem, &size);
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
    std::string out(reinterpret_cast<char*>(mem), size);
    jpeg_destroy_compress(&c);
    std::free(mem);
    return out;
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

std::string render(const std::string& data, OutType type, int page, const RenderSettings& s) {
    if (type == OutType::Tiff) {
        TiffWriter w;
        decode(data, -1, s, [&](const Image& im, int i, int n) { w.add(im, i, n); });
        return w.finish();
    }
    std::string out;
    bool done = false;
    decode(data, page, s, [&](const Image& im, int, int) {
        out = type == OutType::Png ? png_encode(im) : jpeg_encode(im, s.jpeg_quality);
        done = true;
    });
    if (!done) throw Err("no such page");
    return out;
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

}  // namespace vkplat

// ------------------------------------------------------------------ jobs in a child process

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <iterator>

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

std::string read_whole(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) throw Err("cannot read " + path);
    return std::string(std::istreambuf_iterator<char>(f), {});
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
    JobFiles files{workdir + "/render-job.in", workdir + "/render-job.out"};
    write_whole(files.in, data);
    std::vector<std::string> args = {program,
                                     "--render-job",
                                     files.in,
                                     files.out,
                                     type_name(type),
                                     std::to_string(page),
                                     std::to_string(s.pdf_dpi),
                                     std::to_string(s.jpeg_quality),
                                     std::to_string(s.max_pixels)};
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
        return read_whole(files.out);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    if (text.empty())
        text = WIFSIGNALED(status) ? "rendering ended by signal " + std::to_string(WTERMSIG(status))
                                   : "rendering failed";
    throw Err(text);
}

int render_job(int argc, char** argv) {
    if (argc != 9 || std::string(argv[1]) != "--render-job") {
        std::fprintf(stderr,
                     "usage: %s --render-job IN OUT TYPE PAGE PDF_DPI JPEG_QUALITY MAX_PIXELS\n",
                     argv[0]);
        return 2;
    }
    RenderSettings s;
    int page = 0;
    if (!parse_number(argv[5], page) || !parse_number(argv[6], s.pdf_dpi) ||
        !parse_number(argv[7], s.jpeg_quality) || !parse_number(argv[8], s.max_pixels)) {
        std::fprintf(stderr, "render job: bad number\n");
        return 2;
    }
    try {
        write_whole(argv[3], render(read_whole(argv[2]), out_type(argv[4]), page, s));
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
}

}  // namespace vkplat
