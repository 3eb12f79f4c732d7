// The rendering engine shared by the local renderer module and the
// converter host: a TIFF, PNG, JPEG or PDF document (recognised by its first
// bytes) becomes a multi-page colour TIFF of all its pages, or one page
// (counted from 0) as PNG or JPEG.  Pure C++; failures throw
// std::runtime_error with a text for the caller.
#pragma once

#include <cstdint>
#include <functional>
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

// render() into the file `path`, each encoder writing straight to it, so
// that the output is never held in memory.
void render_to_file(const std::string& data, OutType type, int page, const RenderSettings& s,
                    const std::string& path);

// The memory a job holds, about, known from its document's headers before
// anything is decoded: the page that costs most among those the job decodes
// (every directory of a TIFF, a PDF's pages at `pdf_dpi` from their boxes,
// for one page only that page; a page beyond `max_pixels` is refused before
// it is decoded and costs nothing) times the bytes per pixel its decoder
// and the page hold, the document's bytes, and the program itself.  The
// output is written to a file and costs the child nothing.  A document of
// a known type whose headers cannot be read is counted as a page of
// `max_pixels`; bytes of no known type cost only the program (the job fails
// at once).
struct JobCost {
    std::uint64_t pixels = 0;  // of the page that costs most
    std::uint64_t child = 0;   // bytes of the job's process at its peak
    std::uint64_t input = 0;   // bytes of the document, which the caller holds meanwhile
    std::uint64_t total() const { return child + input; }
};
// From the file at `path` (only its headers are read).
JobCost job_cost_of_file(const std::string& path, OutType type, int page, const RenderSettings& s);
// From the document in memory (the same figures as for its file).
JobCost job_cost(const std::string& data, OutType type, int page, const RenderSettings& s);

// What a caller holds for an output of `n` bytes it gets as Base64 text and
// decodes: the text and the bytes decoded from it.
std::uint64_t output_cost(std::uint64_t n);

// render() in a child process, the program `program` started with
// "--render-job" (see render_job), so that a job can be ended at its
// deadline: the decoders cannot be interrupted inside a thread.  The input
// and the output pass as files in `workdir` (removed afterwards).  After
// `timeout` seconds the child is killed and the call throws "rendering took
// longer than N s"; a child that fails throws its error text.  The child's
// data may not grow beyond its job_cost() (a job that needs more fails, and
// so a wrong estimate cannot take more memory than was counted).  Called
// without the GIL; safe from several threads at once.
std::string render_in_child(const std::string& program, const std::string& workdir,
                            const std::string& data, OutType type, int page,
                            const RenderSettings& s, double timeout);
// The same, handing the finished output file (its path) to `take` before
// the job's files are removed.
void render_in_child(const std::string& program, const std::string& workdir,
                     const std::string& data, OutType type, int page, const RenderSettings& s,
                     double timeout, const std::function<void(const std::string&)>& take);

// The child's side: argv is {program, "--render-job", IN, OUT, TYPE, PAGE,
// PDF_DPI, JPEG_QUALITY, MAX_PIXELS[, MEMORY]}; renders IN into OUT, its data
// growing by at most MEMORY bytes (0 or none: no bound).  Exit status 0,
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
// Standard Base64 of the `n` bytes of the file at `path` into `out`, which
// has room for 4 * ceil(n / 3) characters and a terminating NUL; throws
// when the file holds fewer.
void base64_of_file(const std::string& path, std::uint64_t n, char* out);

}  // namespace vkplat
