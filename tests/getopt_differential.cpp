// Compares the project's option parser with the host C library's GNU getopt
// over many generated argument vectors: the same letters, the same arguments
// and the same messages on standard error, with and without POSIXLY_CORRECT.
//
//   getopt_differential [trials] [start]
//
// start is the first value of the generator of argument vectors.

#include "getopt_oracle.h"
#include "next_random.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

const char *const fixed_words[] = {
    "-1",   "-2", "-3", "-r", "-w",   "-f",  "-s", "-o",  "-h",  "-x",  "-",  "--", "--help", "-rw", "-w1abc",
    "-1-w", "a",  "b",  "",   "0x10", "010", "-:", "-wq", "-r5", "---", "-;", "-W", "- ",     "w",   "-\xc3\xa9",
};

std::string random_word()
{
    if (next_random(3) != 0)
        return fixed_words[next_random(sizeof fixed_words / sizeof *fixed_words)];
    static const char letters[] = "123rwfoshx:-Wa0";
    std::string word = next_random(4) ? "-" : "";
    for (unsigned n = next_random(5) + 1; n > 0; n--)
        word += letters[next_random(sizeof letters - 1)];
    return word;
}

}  // namespace

int main(int argc, char *argv[])
{
    const long trials = argc > 1 ? atol(argv[1]) : 20000;
    random_state = argc > 2 ? strtoull(argv[2], nullptr, 0) : 1;
    const char *const option_strings[] = {"1:2:3:rwf:h", "r:wf:o:s:h"};
    long failures = 0;

    for (long trial = 0; trial < trials; trial++) {
        const char *options = option_strings[trial % 2];
        const bool posix = next_random(4) == 0;
        std::vector<std::string> words{"prog"};
        for (unsigned n = next_random(8); n > 0; n--)
            words.push_back(random_word());
        if (posix)
            setenv("POSIXLY_CORRECT", "1", 1);
        else
            unsetenv("POSIXLY_CORRECT");

        const std::string ours = getopt_oracle::ours(words, options);
        const std::string theirs = getopt_oracle::glibc(words, options);
        if (ours != theirs) {
            if (++failures <= 10) {
                fprintf(stderr, "differs for options \"%s\"%s:", options, posix ? " with POSIXLY_CORRECT" : "");
                for (auto &w : words)
                    fprintf(stderr, " '%s'", w.c_str());
                fprintf(stderr, "\n--- ours\n%s\n--- glibc\n%s\n", ours.c_str(), theirs.c_str());
            }
        }
    }
    printf("%ld argument vectors, %ld differ\n", trials, failures);
    return failures == 0 ? 0 : 1;
}
