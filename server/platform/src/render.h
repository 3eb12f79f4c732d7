// The rendering engine shared by the local renderer module and the
// converter host: a TIFF, PNG, JPEG or PDF document (recognised by its first
// bytes) becomes a multi-page colour TIFF of all its pages, or one page
// (counted from 0) as PNG or JPEG.  Pure C++; failures throw
// std::runtime_error with a text for the caller.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pixels.h"

namespace vkplat {

struct RenderSettings {
    int pdf_dpi = 150;                           // resolution of PDF pages
    int jpeg_quality = 85;                       // 1..100
    std::uint64_t max_pixels = kMaxImagePixels;  // of one page, see pixels.h
};

struct Image {
    int width = 0, height = 0;
    std::vector<std::uint8_t> rgb;  // 3 bytes per pixel, rows top to bottom
};

// Output type of a type text ("tif"/"tiff", "png", "jpg"/"jpeg"); throws for
// any other.
enum class OutType { Tiff, Png, Jpeg };
OutType out_type(const std::string& text);

// The page number of an option text such as "color=color,page=2"; `fallback`
// when the text names none.  Throws on a page that is not a whole number.
int option_page(const std::string& options, int fallback);

// Renders `data`: every page for a TIFF output, else page `page` alone.
// Throws for an unknown input, a missing page or a damaged file.
std::string render(const std::string& data, OutType type, int page, const RenderSettings& s);

// Number of pages of `data` (for tests and the host's log).
int page_count(const std::string& data, const RenderSettings& s);

// render() in a child process, the program `program` started with
// "--render-job" (see render_job), so that a job can be ended at its
// deadline: the decoders cannot be interrupted inside a thread.  The input
// and the output pass as files in `workdir` (removed afterwards).  After
// `timeout` seconds the child is killed and the call throws "rendering took
// longer than N s"; a child that fails throws its error text.  Called
// without the GIL; safe from several threads at once.
std::string render_in_child(const std::string& program, const std::string& workdir,
                            const std::string& data, OutType type, int page,
                            const RenderSettings& s, double timeout);

// The child's side: argv is {program, "--render-job", IN, OUT, TYPE, PAGE,
// PDF_DPI, JPEG_QUALITY, MAX_PIXELS}; renders IN into OUT.  Exit status 0,
// else 1 with the error text on standard error (2 for a wrong command line).
int render_job(int argc, char** argv);

}  // namespace vkplat

namespace vkplat {

// Settings of "renderer.cfg", an INI file of lines NAME=VALUE (section lines
// and lines starting with ";" or "#" are skipped): tempdir, pdf_dpi,
// jpeg_quality.  Throws when the file cannot be read or a number is bad.
RenderSettings read_render_config(const std::string& path, std::string& tempdir);

// Standard Base64 of `bytes`.
std::string base64(const std::string& bytes);

}  // namespace vkplat
