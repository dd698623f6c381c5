// The BMP reader: Windows headers of 40 to 124 bytes and the OS/2 12-byte header; 1, 4 and
// 8-bit colour tables, plain or run-length encoded (RLE4, RLE8); 16, 24 and 32-bit pixels, plain
// or with bit-field masks. It decodes straight into the picture's one frame and checks every
// length against the bytes there are.
//
// Where a file leaves a pixel undefined it reads as black, which the mask rule then makes
// transparent: a colour index beyond the colour table, and the pixels that run-length data
// skips (a delta, an early end of line or end of bitmap).
#pragma once

#include <cstdint>
#include <span>

#include "maps/image.h"

// `bytes` starts with "BM".
ImageLoad DecodeBmp(std::span<const uint8_t> bytes);
