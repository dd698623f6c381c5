/*
 * Routes each drawing call to the backend OpenDrawing opened, kept in one file-scope state with
 * the window's size. Clearing, presenting, drawing and closing do nothing while no backend is
 * open. OpenDrawing closes any open backend first and records the new one only once it has opened.
 * DrawImageAt clips the image to the window and hands the backend only the visible part.
 */
#include "window/draw.h"

#include <SDL.h>

#include <algorithm>

#include "window/draw_backends.h"

namespace {

struct DrawState {
  bool open = false;
  DrawingBackend backend = DrawingBackend::kOpenGL33;
  int width = 0, height = 0;
};

DrawState state;

}  // namespace

uint32_t PrepareWindowFor(DrawingBackend backend) {
  if (backend == DrawingBackend::kOpenGL33) {
    PrepareGLWindow();
    // The flag the window must be made with to get an OpenGL context; the SDL renderer needs none.
    return SDL_WINDOW_OPENGL;
  }
  PrepareSdlWindow();
  return 0;
}

std::string OpenDrawing(DrawingBackend backend, SDL_Window* window, int width, int height) {
  CloseDrawing();
  std::string error = backend == DrawingBackend::kOpenGL33 ? OpenGLDrawing(window, width, height)
                                                           : OpenSdlDrawing(window, width, height);
  if (!error.empty()) return error;
  // Recorded only here, after success; on failure the state stays as CloseDrawing above left it,
  // closed.
  state = DrawState{true, backend, width, height};
  return {};
}

std::string DrawingDescription() {
  if (!state.open) return "nothing";
  if (state.backend == DrawingBackend::kOpenGL33) return "OpenGL 3.3";
  return "SDL's " + SdlRendererName() + " renderer";
}

void CloseDrawing() {
  if (!state.open) return;
  if (state.backend == DrawingBackend::kOpenGL33) {
    CloseGLDrawing();
  } else {
    CloseSdlDrawing();
  }
  state = DrawState{};
}

void ClearFrame() {
  if (!state.open) return;
  if (state.backend == DrawingBackend::kOpenGL33) {
    ClearGLFrame();
  } else {
    ClearSdlFrame();
  }
}

void PresentFrame() {
  if (!state.open) return;
  if (state.backend == DrawingBackend::kOpenGL33) {
    PresentGLFrame();
  } else {
    PresentSdlFrame();
  }
}

void DrawImageAt(Image& image, int x, int y) {
  if (!state.open) return;
  // In 64 bits: a far-off position must not wrap around into the window.
  const int64_t left = std::max<int64_t>(0, -int64_t{x});
  const int64_t top = std::max<int64_t>(0, -int64_t{y});
  // Example: a 600-pixel-wide image at x = 700 in a 1024-wide window gives right = min(600, 324) =
  // 324, so columns 0 to 323 are drawn.
  const int64_t right = std::min<int64_t>(image.frame.width, int64_t{state.width} - x);
  const int64_t bottom = std::min<int64_t>(image.frame.height, int64_t{state.height} - y);
  if (left >= right || top >= bottom) return;
  const ImagePart part{static_cast<int>(left), static_cast<int>(top),
                       static_cast<int>(right - left), static_cast<int>(bottom - top)};
  if (state.backend == DrawingBackend::kOpenGL33) {
    DrawPartWithGL(image, part, x, y);
  } else {
    DrawPartWithSdl(image, part, x, y);
  }
}
