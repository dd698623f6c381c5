// Inside the drawing layer: what draw.cpp hands each renderer backend, and the drawn copy of an
// image that both keep in `Image::drawn_copy`. Nothing outside window/draw*.cpp includes this.
#pragma once

#include <string>

#include "maps/image.h"

struct SDL_Window;
struct SDL_Texture;

// The part of an image that lies inside the window, in the image's own pixels.
struct ImagePart {
  int left = 0, top = 0, width = 0, height = 0;
  bool operator==(const ImagePart&) const = default;
};

// Each backend fills in only its own handle.
struct DrawnCopy {
  unsigned int gl_texture = 0;
  SDL_Texture* sdl_texture = nullptr;
  ImagePart part;
};

// Whether the image's drawn copy exists, is fresh and holds `part`.
inline bool CopyHolds(const Image& image, const ImagePart& part) {
  return !image.drawn_copy_stale && image.drawn_copy && image.drawn_copy->part == part;
}

// OpenGL 3.3 core: draw_gl.cpp.
void PrepareGLWindow();
std::string OpenGLDrawing(SDL_Window* window, int width, int height);
void CloseGLDrawing();
void ClearGLFrame();
void PresentGLFrame();
// Draws `part` of the image with its top-left corner at (x, y) of the window.
void DrawPartWithGL(Image& image, const ImagePart& part, int x, int y);

// SDL's 2D renderer: draw_sdl.cpp.
void PrepareSdlWindow();
std::string OpenSdlDrawing(SDL_Window* window, int width, int height);
// SDL's own name of the backend it chose: "software", "opengl", ...
std::string SdlRendererName();
void CloseSdlDrawing();
void ClearSdlFrame();
void PresentSdlFrame();
void DrawPartWithSdl(Image& image, const ImagePart& part, int x, int y);
