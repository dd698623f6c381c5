#include "window/console.h"

#include <chrono>
#include <cstdio>

int32_t Milliseconds() {
  const auto since_epoch = std::chrono::steady_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  // The clock wraps like a 32-bit tick counter; the wrap is done on unsigned values.
  return static_cast<int32_t>(static_cast<uint32_t>(ms));
}

std::string FloatToText(float value) {
  char text[64];
  std::snprintf(text, sizeof text, "%#.9g", static_cast<double>(value));
  return text;
}

void PrintLine(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}
