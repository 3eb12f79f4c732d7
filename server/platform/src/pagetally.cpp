// pagetally: prints the page count of a TIFF file as
//   Anzahl Seiten:<n>
// after its banner.  Exit code 0 on success; 1 when the file does not exist
// (the count line still follows, with 0); 255 with a line
// "Allgemeiner Anwendungsfehler: <text>" on any other error.
#include <sys/stat.h>

#include <cstdio>
#include <string>

#include "tiffcount.h"

int main(int argc, char** argv) {
    std::printf("pagetally - Seitenzaehler fuer TIFF-Dateien\n\n");
    if (argc != 2) {
        std::printf("Allgemeiner Anwendungsfehler: Aufruf: pagetally <Datei>\n");
        return 255;
    }
    struct stat st;
    if (::stat(argv[1], &st) != 0 || !S_ISREG(st.st_mode)) {
        std::printf("Anzahl Seiten:0\n");
        return 1;
    }
    vkplat::TiffCount c = vkplat::count_tiff_pages(argv[1]);
    if (!c.ok) {
        std::printf("Allgemeiner Anwendungsfehler: %s\n", c.error.c_str());
        return 255;
    }
    std::printf("Anzahl Seiten:%d\n", c.pages);
    return 0;
}
