/*
 * Draws images into an OpenGL 3.3 core context as textured quads placed in window pixels, using
 * one shader program and one unit quad held in the file-wide DrawState. OpenDrawing must succeed
 * before the other calls do anything; each of them returns at once while the state is not open.
 * DrawImageAt clips the image to the window and keeps, in the image's DrawnCopy, a texture of just
 * the visible part. Upload rebuilds that texture when the visible part changes or when the image's
 * pixels were marked stale. CloseDrawing releases the program and the quad and returns the state
 * to closed.
 */
#include "platform/draw.h"

#include <epoxy/gl.h>

#include <algorithm>

// The image's texture together with the rectangle of image pixels it was made from; DrawImageAt
// reuses it only for the same rectangle.
struct DrawnCopy {
  GLuint texture = 0;
  int left = 0, top = 0, width = 0, height = 0;  // the part of the image it holds
};

namespace {

// Filled by OpenDrawing. open is true only after a successful OpenDrawing and until CloseDrawing,
// and each drawing call checks it first.
struct DrawState {
  bool open = false;
  // Window size in pixels, used for clipping in DrawImageAt and sent as the viewport uniform.
  int width = 0, height = 0;
  GLuint program = 0, vertex_array = 0, vertex_buffer = 0;
  // Locations of the rect and viewport uniforms, looked up once after linking.
  GLint rect_location = -1, viewport_location = -1;
};

DrawState state;

// Places the unit quad's corner at rect in window pixels, then maps that to clip space with y
// flipped, because the window origin is at the top left. In an 800×600 viewport, pixel (0, 0)
// becomes (−1, 1) and (800, 600) becomes (1, −1). The corner itself serves as the texture
// coordinate.
const char* const kVertexShader = R"(#version 330 core
layout(location = 0) in vec2 corner;
uniform vec4 rect;      // left, top, width, height in window pixels
uniform vec2 viewport;  // window size in pixels
out vec2 texel;
void main() {
  vec2 p = rect.xy + corner * rect.zw;
  texel = corner;
  gl_Position = vec4(p.x / viewport.x * 2.0 - 1.0, 1.0 - p.y / viewport.y * 2.0, 0.0, 1.0);
}
)";

// Texels with alpha under 0.5 are discarded, so masked pixels leave what is behind them. Blending
// is off, so every other texel replaces what was there.
const char* const kFragmentShader = R"(#version 330 core
in vec2 texel;
uniform sampler2D picture;
out vec4 colour;
void main() {
  vec4 c = texture(picture, texel);
  if (c.a < 0.5) discard;
  colour = c;
}
)";

// Leaves the new shader in shader even when compilation fails, so the caller can delete it. The
// log is cut to 1023 characters.
std::string CompileShader(GLenum kind, const char* source, GLuint& shader) {
  shader = glCreateShader(kind);
  glShaderSource(shader, 1, &source, nullptr);
  glCompileShader(shader);
  GLint ok = GL_FALSE;
  glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
  if (ok) return {};
  char log[1024] = {};
  glGetShaderInfoLog(shader, sizeof log, nullptr, log);
  return std::string("the drawing shader does not compile: ") + log;
}

// Deleter of the image's shared DrawnCopy. The texture is freed only while drawing is open; the
// struct is always freed.
void ReleaseCopy(DrawnCopy* copy) {
  if (state.open && copy->texture) glDeleteTextures(1, &copy->texture);
  delete copy;
}

// Makes the copy and its texture on first use, then replaces the texture's whole contents with the
// given rectangle.
void Upload(Image& image, int left, int top, int width, int height) {
  DrawnCopy* copy = image.drawn_copy.get();
  if (!copy) {
    image.drawn_copy = std::shared_ptr<DrawnCopy>(new DrawnCopy, ReleaseCopy);
    copy = image.drawn_copy.get();
    glGenTextures(1, &copy->texture);
  }
  glBindTexture(GL_TEXTURE_2D, copy->texture);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
  // The row length is the full image width and the skips pick the rectangle's corner, so GL reads
  // the sub-rectangle straight from the image's pixels with no copy. For left 100 and top 20 it
  // starts at pixel 20 × frame width + 100.
  glPixelStorei(GL_UNPACK_ROW_LENGTH, image.frame.width);
  glPixelStorei(GL_UNPACK_SKIP_PIXELS, left);
  glPixelStorei(GL_UNPACK_SKIP_ROWS, top);
  // Each 32-bit pixel, 0xAARRGGBB, is read as one packed BGRA word, so the pixel words need no
  // conversion.
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, width, height, 0, GL_BGRA, GL_UNSIGNED_INT_8_8_8_8_REV,
               image.frame.pixels.data());
  copy->left = left;
  copy->top = top;
  copy->width = width;
  copy->height = height;
  // Cleared here so DrawImageAt can reuse this texture until the next lock.
  image.drawn_copy_stale = false;
}

}  // namespace

// Compiles and links the program, builds the quad and sets the fixed state. On failure it returns
// the reason and leaves drawing closed.
std::string OpenDrawing(int width, int height) {
  GLuint vertex = 0, fragment = 0;
  std::string error = CompileShader(GL_VERTEX_SHADER, kVertexShader, vertex);
  if (error.empty()) error = CompileShader(GL_FRAGMENT_SHADER, kFragmentShader, fragment);
  if (!error.empty()) {
    glDeleteShader(vertex);
    glDeleteShader(fragment);
    return error;
  }
  state.program = glCreateProgram();
  glAttachShader(state.program, vertex);
  glAttachShader(state.program, fragment);
  glLinkProgram(state.program);
  // The linked program keeps what it needs, so the shaders can be deleted.
  glDeleteShader(vertex);
  glDeleteShader(fragment);
  GLint linked = GL_FALSE;
  glGetProgramiv(state.program, GL_LINK_STATUS, &linked);
  if (!linked) {
    glDeleteProgram(state.program);
    return "the drawing shader does not link";
  }
  state.rect_location = glGetUniformLocation(state.program, "rect");
  state.viewport_location = glGetUniformLocation(state.program, "viewport");

  // A triangle strip over (0,0), (1,0), (0,1) and (1,1): the unit square that the vertex shader
  // stretches over rect.
  const float corners[] = {0, 0, 1, 0, 0, 1, 1, 1};
  glGenVertexArrays(1, &state.vertex_array);
  glBindVertexArray(state.vertex_array);
  glGenBuffers(1, &state.vertex_buffer);
  glBindBuffer(GL_ARRAY_BUFFER, state.vertex_buffer);
  glBufferData(GL_ARRAY_BUFFER, sizeof corners, corners, GL_STATIC_DRAW);
  glEnableVertexAttribArray(0);
  glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, 0, nullptr);

  glUseProgram(state.program);
  // The sampler reads texture unit 0, which is made active below and is where Upload and
  // DrawImageAt bind each texture.
  glUniform1i(glGetUniformLocation(state.program, "picture"), 0);
  glUniform2f(state.viewport_location, static_cast<float>(width), static_cast<float>(height));
  glViewport(0, 0, width, height);
  glDisable(GL_BLEND);
  glDisable(GL_DEPTH_TEST);
  glDisable(GL_DITHER);
  glClearColor(0.0f, 0.0f, 0.0f, 1.0f);
  glActiveTexture(GL_TEXTURE0);
  state.width = width;
  state.height = height;
  // Set before the error check so that CloseDrawing, which does nothing while closed, releases
  // what was made.
  state.open = true;
  if (glGetError() != GL_NO_ERROR) {
    CloseDrawing();
    return "the OpenGL context cannot draw";
  }
  return {};
}

void CloseDrawing() {
  if (!state.open) return;
  glDeleteBuffers(1, &state.vertex_buffer);
  glDeleteVertexArrays(1, &state.vertex_array);
  glDeleteProgram(state.program);
  // Back to defaults, so open is false and later draws do nothing.
  state = DrawState{};
}

void ClearFrame() {
  if (state.open) glClear(GL_COLOR_BUFFER_BIT);
}

void DrawImageAt(Image& image, int x, int y) {
  if (!state.open) return;
  // Clips the image to the window in image pixels, using 64 bits so that x and y far off screen
  // cannot overflow. A 1000×500 image at (−100, 50) in an 800×600 window gives left 100, top 0,
  // right min(1000, 900) = 900 and bottom min(500, 550) = 500, so 800×500 pixels are drawn at
  // window (0, 50).
  const int64_t left = std::max<int64_t>(0, -int64_t{x});
  const int64_t top = std::max<int64_t>(0, -int64_t{y});
  const int64_t right = std::min<int64_t>(image.frame.width, int64_t{state.width} - x);
  const int64_t bottom = std::min<int64_t>(image.frame.height, int64_t{state.height} - y);
  if (left >= right || top >= bottom) return;
  const int width = static_cast<int>(right - left), height = static_cast<int>(bottom - top);
  const DrawnCopy* copy = image.drawn_copy.get();
  // A lock, or a move that puts a different part on screen, forces a new upload; otherwise the
  // kept texture is only bound.
  if (image.drawn_copy_stale || !copy || copy->left != left || copy->top != top ||
      copy->width != width || copy->height != height) {
    Upload(image, static_cast<int>(left), static_cast<int>(top), width, height);
  } else {
    glBindTexture(GL_TEXTURE_2D, copy->texture);
  }
  // The quad covers exactly the visible part, one texel to a pixel.
  glUniform4f(state.rect_location, static_cast<float>(x + left), static_cast<float>(y + top),
              static_cast<float>(width), static_cast<float>(height));
  glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
}
