// Drawing through SDL's own 2D renderer: the backend for machines where no OpenGL 3.3 context can
// be had. SDL picks what it finds (OpenGL 2.1, OpenGL ES 2, or software, which needs no GL at all).
//
// Implements:
//  - PrepareSdlWindow, OpenSdlDrawing, CloseSdlDrawing: one renderer for the window, no vertical
//    sync.
//  - DrawPartWithSdl: the part's streaming texture, rebuilt when stale, copied at its own size onto
//    whole pixels, with nearest sampling, so no filtering can show. Texture alpha is only ever 0
//    or 255 (the image's alpha thresholded at 128, as the OpenGL backend's alpha below 0.5 is
//    skipped), so SDL's blending either copies a texel or leaves the pixel: nothing is blended.
//  - ClearSdlFrame, PresentSdlFrame: the back buffer to black; the present, after which SDL leaves
//    the back buffer undefined, so it is cleared again.
#include <SDL.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "window/draw_backends.h"

namespace {

struct SdlDrawState {
  SDL_Renderer* renderer = nullptr;
  std::string renderer_name;
};

SdlDrawState state;

void ReleaseCopy(DrawnCopy* copy) {
  // The renderer destroys its textures when it goes.
  if (state.renderer && copy->sdl_texture) SDL_DestroyTexture(copy->sdl_texture);
  delete copy;
}

// Copies `part` of the image into the texture with every alpha made 0 or 255.
bool FillTexture(SDL_Texture* texture, const PixelBuffer& frame, const ImagePart& part) {
  void* pixels = nullptr;
  int pitch = 0;
  if (SDL_LockTexture(texture, nullptr, &pixels, &pitch) != 0) return false;
  for (int row = 0; row < part.height; ++row) {
    const uint32_t* from =
        frame.pixels.data() + static_cast<size_t>(part.top + row) * frame.width + part.left;
    auto* to = reinterpret_cast<uint32_t*>(static_cast<uint8_t*>(pixels) +
                                           static_cast<ptrdiff_t>(row) * pitch);
    for (int column = 0; column < part.width; ++column) {
      const uint32_t pixel = from[column];
      to[column] = (pixel & 0xFFFFFFu) | (pixel >> 24 >= 128 ? 0xFF000000u : 0u);
    }
  }
  SDL_UnlockTexture(texture);
  return true;
}

// Gives the image a texture holding `part`, or leaves it without one when SDL cannot make it.
void Upload(Image& image, const ImagePart& part) {
  if (!image.drawn_copy) image.drawn_copy = std::shared_ptr<DrawnCopy>(new DrawnCopy, ReleaseCopy);
  DrawnCopy& copy = *image.drawn_copy;
  image.drawn_copy_stale = true;  // until the texture is filled
  if (copy.sdl_texture && (copy.part.width != part.width || copy.part.height != part.height)) {
    SDL_DestroyTexture(copy.sdl_texture);
    copy.sdl_texture = nullptr;
  }
  if (!copy.sdl_texture) {
    copy.sdl_texture = SDL_CreateTexture(state.renderer, SDL_PIXELFORMAT_ARGB8888,
                                         SDL_TEXTUREACCESS_STREAMING, part.width, part.height);
    if (!copy.sdl_texture) return;
    copy.part = part;  // the texture's size
    SDL_SetTextureBlendMode(copy.sdl_texture, SDL_BLENDMODE_BLEND);
    SDL_SetTextureScaleMode(copy.sdl_texture, SDL_ScaleModeNearest);
  }
  if (!FillTexture(copy.sdl_texture, image.frame, part)) return;
  copy.part = part;
  image.drawn_copy_stale = false;
}

}  // namespace

void PrepareSdlWindow() {
  // The renderer asks for what it needs itself; nothing of a failed OpenGL 3.3 attempt carries
  // over.
  SDL_GL_ResetAttributes();
}

std::string OpenSdlDrawing(SDL_Window* window, int /*width*/, int /*height*/) {
  state.renderer = SDL_CreateRenderer(window, -1, 0);
  if (!state.renderer) return std::string("no SDL renderer: ") + SDL_GetError();
  SDL_RendererInfo info{};
  state.renderer_name =
      SDL_GetRendererInfo(state.renderer, &info) == 0 && info.name ? info.name : "unnamed";
  SDL_SetRenderDrawColor(state.renderer, 0, 0, 0, 255);
  return {};
}

std::string SdlRendererName() {
  return state.renderer_name;
}

void CloseSdlDrawing() {
  if (state.renderer) SDL_DestroyRenderer(state.renderer);
  state = SdlDrawState{};
}

void ClearSdlFrame() {
  SDL_RenderClear(state.renderer);
}

void PresentSdlFrame() {
  SDL_RenderPresent(state.renderer);
  SDL_RenderClear(state.renderer);
}

void DrawPartWithSdl(Image& image, const ImagePart& part, int x, int y) {
  if (!CopyHolds(image, part)) Upload(image, part);
  if (!CopyHolds(image, part)) return;
  const SDL_Rect where{x + part.left, y + part.top, part.width, part.height};
  SDL_RenderCopy(state.renderer, image.drawn_copy->sdl_texture, nullptr, &where);
}
