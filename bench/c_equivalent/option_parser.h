/* The option parser of the two tools, in plain C. */
#ifndef OPTION_PARSER_H
#define OPTION_PARSER_H

struct option_parser {
    int index;
    int letter;
    const char *argument;
    int posix;
    int started;
};

int next_option(struct option_parser *parser, int argc, char *const argv[], const char *options);

#endif
