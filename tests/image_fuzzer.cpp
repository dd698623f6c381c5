// Feeds arbitrary bytes to the image loader, the same entry LoadImageFile uses once it has read a
// file. Every input must give a picture or a reason; a crash, a sanitizer report, a leak or an
// allocation far beyond the loader's declared limits is a bug.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "maps/image.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const ImageLoad load = DecodeImage(std::span<const uint8_t>(data, size));
  if (load.image) {
    const PixelBuffer& frame = load.image->frame;
    const bool consistent = frame.width > 0 && frame.height > 0 && frame.width <= kMaxImageSide &&
                            frame.height <= kMaxImageSide &&
                            static_cast<int64_t>(frame.width) * frame.height <= kMaxImagePixels &&
                            frame.pixels.size() == static_cast<size_t>(frame.width) * frame.height;
    if (!consistent || !load.error.empty()) std::abort();
  } else if (load.error.empty()) {
    std::abort();  // a refusal must say why
  }
  return 0;
}
