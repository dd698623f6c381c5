// Drawing the program's pictures in its window, through one of two renderer backends that give
// the same pixels.
//
// Implements:
//  - PrepareWindowFor / OpenDrawing / CloseDrawing: OpenGL 3.3 core (draw_gl.cpp), or SDL's own 2D
//    renderer (draw_sdl.cpp) with whichever backend SDL finds, its software one needing no OpenGL
//    at all. The window layer tries the first and falls back to the second.
//  - DrawImageAt: an image at its own size with its top-left corner on a pixel, so no filtering
//    shows. The drawn copy holds only the part of the image inside the window (never more than the
//    window, so no picture can pass a texture size limit) and is rebuilt when a lock has made it
//    stale. Mask blending: texels with alpha below 0.5 are skipped, nothing is blended.
//  - ClearFrame: the back buffer to black.
//  - PresentFrame: shows the back buffer without waiting for the vertical blank, then clears the
//    new back buffer, so that every frame is drawn over the same black.
#pragma once

#include <cstdint>
#include <string>

#include "maps/image.h"

struct SDL_Window;

enum class DrawingBackend { kOpenGL33, kSdlRenderer };

// Sets up what the backend needs of a window before the window is made, and gives the flags to
// make it with.
uint32_t PrepareWindowFor(DrawingBackend backend);
// Empty once the backend draws in `window` (width × height pixels), else why it cannot. On failure
// nothing of the backend is left open.
std::string OpenDrawing(DrawingBackend backend, SDL_Window* window, int width, int height);
// What draws the frames, for messages: "OpenGL 3.3", "SDL's software renderer", ...
std::string DrawingDescription();
void CloseDrawing();

void ClearFrame();
void PresentFrame();
void DrawImageAt(Image& image, int x, int y);
