// ASCII letter and digit classes shared by the configuration readers; they
// do not depend on the locale.
#pragma once

inline bool cfg_is_letter(int c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

inline bool cfg_is_digit(int c)
{
    return c >= '0' && c <= '9';
}
