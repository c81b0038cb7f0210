// Fuzzes the option parser against the C library's GNU getopt.
//
// Input layout: byte 0 chooses POSIXLY_CORRECT (bit 0) and the option string
// (bits 1-2: miscctl's, zq_flash's, or one taken from the input); the rest,
// split at zero bytes, is the option string when taken from the input,
// followed by the argument vector, program name first.  Both parsers must
// give the same letters and arguments and write the same text to standard
// error.

#include "getopt_oracle.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr size_t max_words = 64;

// Letters with optional ':' markers, the only form the parser takes: GNU's
// leading '+', '-' and ':', "::" and "W;" have meanings of their own.
std::string option_string_from(const std::string &raw)
{
    std::string out;
    for (char c : raw) {
        if (c == ':') {
            if (!out.empty() && out.back() != ':')
                out += c;
        } else if (c != '-' && c != '+' && c != ';' && c != 'W' && c > ' ' && c < 127) {
            out += c;
        }
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    const bool posix = (data[0] & 1) != 0;
    const int choice = (data[0] >> 1) & 3;

    std::vector<std::string> pieces;
    const char *text = reinterpret_cast<const char *>(data + 1);
    const char *end = reinterpret_cast<const char *>(data + size);
    while (text < end && pieces.size() <= max_words) {
        const char *zero = static_cast<const char *>(memchr(text, '\0', size_t(end - text)));
        const char *stop = zero ? zero : end;
        pieces.emplace_back(text, size_t(stop - text));
        text = stop + 1;
    }

    std::string options = choice == 0 ? "1:2:3:rwf:h" : choice == 1 ? "r:wf:o:s:h" : "";
    size_t first_word = 0;
    if (choice >= 2) {
        if (pieces.empty())
            return 0;
        options = option_string_from(pieces[0]);
        first_word = 1;
    }
    std::vector<std::string> words(pieces.begin() + long(first_word), pieces.end());
    if (words.empty())
        words.emplace_back("prog");

    if (posix)
        setenv("POSIXLY_CORRECT", "1", 1);
    else
        unsetenv("POSIXLY_CORRECT");

    const std::string ours = getopt_oracle::ours(words, options.c_str());
    const std::string theirs = getopt_oracle::glibc(words, options.c_str());
    if (ours != theirs) {
        fprintf(stderr, "options \"%s\"%s:", options.c_str(), posix ? " with POSIXLY_CORRECT" : "");
        for (auto &w : words)
            fprintf(stderr, " '%s'", w.c_str());
        fprintf(stderr, "\n--- ours\n%s\n--- glibc\n%s\n", ours.c_str(), theirs.c_str());
        abort();
    }
    return 0;
}
