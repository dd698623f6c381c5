// The TGA reader: colour-mapped (8- or 16-bit indices into 15-, 16-, 24- or 32-bit entries),
// true-colour (15, 16, 24, 32 bits) and grey (8 bits, or 16 with alpha), plain or run-length
// encoded, in any of the four row and column orders. It decodes straight into the picture's one
// frame and checks every length against the bytes there are.
//
// Colour-map entries are numbered from the header's first entry index; an index outside the map
// reads as black, which the mask rule then makes transparent. Run-length packets may cross rows,
// as the format allows; what the last one holds beyond the last pixel is ignored. The top bit of
// a 16-bit colour and the fourth byte of a 32-bit one are alpha only when the header gives the
// picture attribute (alpha) bits.
#pragma once

#include <cstdint>
#include <span>

#include "maps/image.h"

// TGA files have no signature: whether the header's fields have values a TGA file can have.
bool LooksLikeTga(std::span<const uint8_t> bytes);

ImageLoad DecodeTga(std::span<const uint8_t> bytes);
