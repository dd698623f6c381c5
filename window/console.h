// Console and clock: the program's only outputs besides the window, and its time source.
//
// Implements: Milliseconds (a signed 32-bit millisecond clock), FloatToText ("%#.9g" of the value
// widened to double), PrintLine (UTF-8 text and a newline on standard output, flushed at once).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

int32_t Milliseconds();
std::string FloatToText(float value);
void PrintLine(std::string_view text);
