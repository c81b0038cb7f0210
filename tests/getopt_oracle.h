// What an option parser makes of one argument vector, as text: a line per
// option (its letter, and its argument where it has one), then what it wrote
// on standard error.  The project's parser and the C library's GNU getopt are
// run alike, so that the two texts can be compared.
#pragma once

#include "options.h"

#include <getopt.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace getopt_oracle {

inline std::string describe(int c, const char *arg)
{
    std::string line(1, char(c));
    if (c != '?' && arg)
        line += std::string(" [") + arg + "]";
    return line + "\n";
}

// Runs parse(argc, argv) on a copy of words (GNU getopt permutes its argv)
// with standard error captured.
template <typename Parse>
std::string record(const std::vector<std::string> &words, Parse parse)
{
    static const int capture = memfd_create("stderr", 0);
    if (capture < 0 || ftruncate(capture, 0) != 0 || lseek(capture, 0, SEEK_SET) != 0)
        abort();
    std::vector<std::string> copy = words;
    std::vector<char *> argv;
    for (auto &w : copy)
        argv.push_back(w.data());
    argv.push_back(nullptr);

    fflush(stderr);
    const int saved = dup(2);
    dup2(capture, 2);
    std::string out = parse(int(words.size()), argv.data());
    fflush(stderr);
    dup2(saved, 2);
    close(saved);

    const off_t size = lseek(capture, 0, SEEK_END);
    std::string text(size_t(size), '\0');
    if (size > 0 && pread(capture, text.data(), text.size(), 0) != size)
        abort();
    return out + "stderr:" + text;
}

inline std::string ours(const std::vector<std::string> &words, const char *options)
{
    return record(words, [&](int argc, char **argv) {
        std::string out;
        option_parser parser;
        for (int c; (c = next_option(parser, argc, argv, options)) != -1;)
            out += describe(c, parser.argument);
        return out;
    });
}

inline std::string glibc(const std::vector<std::string> &words, const char *options)
{
    return record(words, [&](int argc, char **argv) {
        std::string out;
        optind = 0;  // a full restart, which also looks at POSIXLY_CORRECT again
        for (int c; (c = getopt(argc, argv, options)) != -1;)
            out += describe(c, optarg);
        return out;
    });
}

}  // namespace getopt_oracle
