// Command-line options and numbers, read the same on every C library.
//
// The target's C library does not permute: there an option after a
// non-option word would be lost.  This parser behaves as GNU getopt does for
// an option string of letters with optional ':' markers:
//  - option words may follow non-option words, unless POSIXLY_CORRECT is set
//    in the environment, in which case the first non-option word ends them;
//  - "--" ends the options, and "-" alone is a non-option word;
//  - letters may be clustered, and an argument is either the rest of the word
//    or the whole next word, whatever it begins with;
//  - an unknown letter, or a missing argument, is reported on standard error
//    as "%s: invalid option -- '%c'" or "%s: option requires an argument --
//    '%c'" with the program's name as invoked, and gives '?'.
// A tool may also take the exact word "--help" as "-h" (help_word): only
// where an option word may stand, so not as an option's argument, nor after
// "--" or, with POSIXLY_CORRECT, after the first non-option word.  GNU getopt
// has no such word; without help_word the parser reads "--help" as it does,
// as the letters '-', 'h', 'e', 'l', 'p'.
#pragma once

struct option_parser {
    int index = 1;   // word being looked at
    int letter = 0;  // position in that word; 0 between words
    const char *argument = nullptr;
    bool posix = false;
    bool started = false;
    bool help_word = false;  // the word "--help" gives 'h'
};

// Returns the next option letter, '?' after a reported error, or -1 at the
// end of the options.  The argument of a letter with ':' is in parser.argument.
int next_option(option_parser &parser, int argc, char *const argv[], const char *options);

// An option's number as strtol reads it in base 0 (leading blanks and one
// sign, 0x hexadecimal, 0 octal, decimal otherwise), clamped to the signed
// 32-bit range as on the 32-bit target.  The whole text must be the number.
// Returns 0 with the value in value, or -1.
int parse_number(const char *text, int &value);
