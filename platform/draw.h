// Drawing over OpenGL 3.3 core: the renderer backend.
//
// Implements:
//  - OpenDrawing / CloseDrawing: the one shader and quad, pixel coordinates with the origin at
//    the top left.
//  - DrawImageAt: an image at its own size with its top-left corner on a pixel. Its texture holds
//    the part of the image that lies inside the window (never more than the window, so no picture
//    can pass the texture size limit) and is rebuilt when a lock has made it stale. Bilinear
//    filtering and clamped edges; texel centres land on pixel centres, so pixels come out exact.
//    Mask blending: texels with alpha below 0.5 are skipped, nothing is blended.
//  - ClearFrame: the back buffer to black.
#pragma once

#include <string>

#include "platform/image.h"

std::string OpenDrawing(int width, int height);
void CloseDrawing();
void ClearFrame();
void DrawImageAt(Image& image, int x, int y);
