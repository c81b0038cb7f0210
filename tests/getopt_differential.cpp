// Compares the project's option parser with the host C library's GNU getopt
// over many generated argument vectors: the same letters, the same arguments
// and the same messages on standard error, with and without POSIXLY_CORRECT.
//
//   getopt_differential [trials] [seed]

#include "gnu_getopt.h"

#include <fcntl.h>
#include <getopt.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

unsigned long long state;

unsigned next_random(unsigned bound)
{
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return unsigned(state >> 33) % bound;
}

const char *const fixed_words[] = {
    "-1", "-2", "-3", "-r", "-w", "-f", "-s", "-o", "-h", "-x", "-", "--", "-rw", "-w1abc", "-1-w",
    "a", "b", "", "0x10", "010", "-:", "-wq", "-r5", "---", "-;", "-W", "- ", "w", "-\xc3\xa9",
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

// Runs a parser over argv with standard error sent to a scratch file and
// returns what it gave, one line per option, followed by what it wrote.
template <typename Parse>
std::string record(const std::vector<std::string> &words, Parse parse)
{
    std::vector<std::string> copy = words;
    std::vector<char *> argv;
    for (auto &w : copy)
        argv.push_back(w.data());
    argv.push_back(nullptr);

    FILE *scratch = tmpfile();
    fflush(stderr);
    int saved = dup(2);
    dup2(fileno(scratch), 2);
    std::string out = parse(int(words.size()), argv.data());
    dup2(saved, 2);
    close(saved);

    out += "stderr:";
    rewind(scratch);
    for (int c; (c = fgetc(scratch)) != EOF;)
        out += char(c);
    fclose(scratch);
    return out;
}

std::string describe(int c, const char *arg)
{
    std::string line(1, char(c));
    if (c != '?' && arg)
        line += std::string(" [") + arg + "]";
    return line + "\n";
}

}  // namespace

int main(int argc, char *argv[])
{
    const long trials = argc > 1 ? atol(argv[1]) : 20000;
    state = argc > 2 ? strtoull(argv[2], nullptr, 0) : 1;
    const char *const option_strings[] = {"1:2:3:rw", "r:wf:o:s:h"};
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

        std::string ours = record(words, [&](int n, char **v) {
            std::string out;
            option_parser parser;
            for (int c; (c = next_option(parser, n, v, options)) != -1;)
                out += describe(c, parser.argument);
            return out;
        });
        std::string theirs = record(words, [&](int n, char **v) {
            std::string out;
            optind = 0;  // a full restart, which also looks at POSIXLY_CORRECT again
            for (int c; (c = getopt(n, v, options)) != -1;)
                out += describe(c, optarg);
            return out;
        });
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
