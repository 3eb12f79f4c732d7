// Writes each argument as one console line, so that tests can read the
// bytes a script sees.  Exit code 3 when the output cannot be written.
#include <system_error>

#include "kvq/common_methods.h"
#include "kvq/text.h"

int main(int argc, char** argv) {
    try {
        for (int i = 1; i < argc; ++i) kvq::WriteConsoleText(kvq::Utf8ToUtf16(argv[i]));
    } catch (const std::system_error&) {
        return 3;
    }
    return kvq::GetStdOutType() ? 0 : 4;
}
