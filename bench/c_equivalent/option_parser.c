/* The option parser of the two tools, in plain C: the same calls and messages. */
#include "option_parser.h"

#include <stdlib.h>
#include <string.h>
#include <sys/uio.h>
#include <unistd.h>

/* Hands out command line options one per call and writes its complaints to standard error.
   next_option finds the next word that begins with a dash, returns its letters in turn and keeps
   its place in the parser; a bad letter or a missing argument goes through report and comes back
   as '?'. The three parts of a message go out in one writev call. */
static void report(const char *program, const char *what, char letter)
{
    char quoted[4];
    struct iovec parts[3];

    quoted[0] = '\'';
    quoted[1] = letter;
    quoted[2] = '\'';
    quoted[3] = '\n';
    parts[0].iov_base = (char *)program;
    parts[0].iov_len = strlen(program);
    parts[1].iov_base = (char *)what;
    parts[1].iov_len = strlen(what);
    parts[2].iov_base = quoted;
    parts[2].iov_len = sizeof quoted;
    if (writev(STDERR_FILENO, parts, 3) < 0)
        return;
}

int next_option(struct option_parser *parser, int argc, char *const argv[], const char *options)
{
    const char *word, *found, *program, *rest;
    char letter;
    int word_ends;

    if (!parser->started) {
        parser->started = 1;
        parser->posix = getenv("POSIXLY_CORRECT") != NULL;
    }
    parser->argument = NULL;
    if (parser->letter == 0) {
        for (;;) {
            if (parser->index >= argc)
                return -1;
            word = argv[parser->index];
            if (strcmp(word, "--") == 0) {
                /* Moving to argc keeps later calls at -1 too. */
                parser->index = argc;
                return -1;
            }
            if (word[0] == '-' && word[1] != '\0')
                break;
            /* With POSIXLY_CORRECT set the first operand ends the options; otherwise operands are
               skipped. */
            if (parser->posix)
                return -1;
            parser->index++;
        }
        parser->letter = 1;
    }

    word = argv[parser->index];
    letter = word[parser->letter++];
    word_ends = word[parser->letter] == '\0';
    found = letter == ':' ? NULL : strchr(options, letter);
    program = argc > 0 ? argv[0] : "";

    if (found == NULL || found[1] != ':') {
        /* For -rw with two plain letters, the first call leaves letter at 2 for the w, and the
           second reaches the word's end and moves on. */
        if (word_ends) {
            parser->index++;
            parser->letter = 0;
        }
        if (found == NULL) {
            report(program, ": invalid option -- ", letter);
            return '?';
        }
        return letter;
    }

    rest = word + parser->letter;
    parser->letter = 0;
    parser->index++;
    /* For an s that takes an argument, -s8 gives 8 from the same word, while -s 8 takes the next
       word, whatever it begins with. */
    if (!word_ends) {
        parser->argument = rest;
    } else if (parser->index < argc) {
        parser->argument = argv[parser->index++];
    } else {
        report(program, ": option requires an argument -- ", letter);
        return '?';
    }
    return letter;
}

