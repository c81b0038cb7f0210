// The floor of the benchmark's size and memory figures: the least a static
// program built as the tools are can be, one that writes a line and exits.
// bench/bench.py compiles it with the command that compiles zq_flash's
// source and links it with the command that links zq_flash.
#include <unistd.h>

int main()
{
    static const char line[] = "floor\n";
    (void)!write(STDOUT_FILENO, line, sizeof line - 1);
    return 0;
}
