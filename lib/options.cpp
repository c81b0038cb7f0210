#include "options.h"

#include "streams.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

static void report(const char *program, const char *what, char letter)
{
    const char quoted[] = {'\'', letter, '\'', '\n', '\0'};
    write_message(program, what, quoted);
}

// Moves to the next option word from parser.index on.  Returns 0 there, -1
// at the end of the options, or 'h' for the help word, which it steps past.
static int find_option_word(option_parser &parser, int argc, const char *const argv[])
{
    for (;; parser.index++) {
        if (parser.index >= argc)
            return -1;
        const char *word = argv[parser.index];
        if (strcmp(word, "--") == 0) {
            parser.index = argc;
            return -1;
        }
        if (parser.help_word && strcmp(word, "--help") == 0) {
            parser.index++;
            return 'h';
        }
        if (word[0] == '-' && word[1] != '\0')
            return 0;
        if (parser.posix)
            return -1;
    }
}

int next_option(option_parser &parser, int argc, char *const argv[], const char *options)
{
    if (!parser.started) {
        parser.started = true;
        parser.posix = getenv("POSIXLY_CORRECT") != nullptr;
    }
    parser.argument = nullptr;
    if (parser.letter == 0) {
        const int found = find_option_word(parser, argc, argv);
        if (found != 0)
            return found;
        parser.letter = 1;
    }

    const char *word = argv[parser.index];
    const char letter = word[parser.letter++];
    const bool word_ends = word[parser.letter] == '\0';
    const char *declared = letter == ':' ? nullptr : strchr(options, letter);
    const char *program = argc > 0 ? argv[0] : "";

    if (declared == nullptr || declared[1] != ':') {
        if (word_ends) {
            parser.index++;
            parser.letter = 0;
        }
        if (declared == nullptr) {
            report(program, ": invalid option -- ", letter);
            return '?';
        }
        return letter;
    }

    // The argument is the rest of this word, or else the whole next word.
    const char *rest = word + parser.letter;
    parser.letter = 0;
    parser.index++;
    if (!word_ends) {
        parser.argument = rest;
    } else if (parser.index < argc) {
        parser.argument = argv[parser.index++];
    } else {
        report(program, ": option requires an argument -- ", letter);
        return '?';
    }
    return letter;
}

static int digit_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    c = char(c | 0x20);  // lower case
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return 16;
}

int parse_number(const char *text, int &value)
{
    const char *p = text;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r'))
        p++;
    const bool negative = *p == '-';
    if (*p == '-' || *p == '+')
        p++;
    int base = 10;
    if (*p == '0') {
        base = 8;
        // "0x" counts as a prefix only before a hexadecimal digit; otherwise
        // the number is the 0 and the x is left over.
        if ((p[1] | 0x20) == 'x' && digit_value(p[2]) < 16) {
            base = 16;
            p += 2;
        }
    }
    // The magnitude stops growing past 2^31, where the clamp takes over.
    constexpr unsigned long long limit = 1ULL << 31;
    unsigned long long magnitude = 0;
    const char *digits = p;
    for (int d; (d = digit_value(*p)) < base; p++) {
        magnitude = magnitude * unsigned(base) + unsigned(d);
        if (magnitude > limit)
            magnitude = limit;
    }
    if (p == digits || *p != '\0')
        return -1;
    if (negative)
        value = magnitude >= limit ? -0x7fffffff - 1 : -int(magnitude);
    else
        value = magnitude >= limit ? 0x7fffffff : int(magnitude);
    return 0;
}
