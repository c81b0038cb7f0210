// The repeatable generator of the differential tests: the same start value
// gives the same cases on every machine.
#pragma once

inline unsigned long long random_state = 1;

inline unsigned next_random(unsigned bound)
{
    random_state = random_state * 6364136223846793005ULL + 1442695040888963407ULL;
    return unsigned(random_state >> 33) % bound;
}
