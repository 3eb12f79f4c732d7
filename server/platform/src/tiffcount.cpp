/*
 * Counts a TIFF's directories through handlers set for this one open, leaving libtiff's global
 * handlers alone, so concurrent calls keep their messages apart.
 */
#include "tiffcount.h"

#include <tiffio.h>

#include <cstdarg>
#include <cstdio>

namespace vkplat {

namespace {

// libtiff's messages go to the caller, never to standard error.
int on_error(TIFF*, void* user, const char* module, const char* fmt, va_list ap) {
    auto* out = static_cast<std::string*>(user);
    // Keeps the first message only, cut to 511 characters before the module prefix.
    if (out->empty()) {
        char buf[512];
        std::vsnprintf(buf, sizeof buf, fmt, ap);
        *out = (module ? std::string(module) + ": " : std::string()) + buf;
    }
    // Nonzero stops libtiff from passing the message on to its global handler.
    return 1;
}

int on_warning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

}  // namespace

TiffCount count_tiff_pages(const std::string& path) {
    TiffCount r;
    std::string err;
    TIFFOpenOptions* opts = TIFFOpenOptionsAlloc();
    // The opened handle keeps this pointer, so `err` must outlive `tif`.
    TIFFOpenOptionsSetErrorHandlerExtR(opts, on_error, &err);
    TIFFOpenOptionsSetWarningHandlerExtR(opts, on_warning, nullptr);
    TIFF* tif = TIFFOpenExt(path.c_str(), "r", opts);
    TIFFOpenOptionsFree(opts);
    if (!tif) {
        r.error = err.empty() ? "cannot open " + path : err;
        return r;
    }
    tdir_t n = TIFFNumberOfDirectories(tif);
    TIFFClose(tif);
    r.ok = true;
    r.pages = int(n);
    return r;
}

}  // namespace vkplat
