// Drawing over OpenGL 3.3 core: the first choice of renderer backend.
//
// Implements:
//  - PrepareGLWindow, OpenGLDrawing, CloseGLDrawing: the window's OpenGL 3.3 core context, the one
//    shader and quad, pixel coordinates with the origin at the top left, no swap interval.
//  - DrawPartWithGL: the part's texture, rebuilt when stale, drawn as one quad. Bilinear filtering
//    and clamped edges; texel centres land on pixel centres, so pixels come out exact. Texels with
//    alpha below 0.5 are discarded by the shader, and blending is off.
//  - ClearGLFrame, PresentGLFrame: the back buffer to black; the swap, after which the back
//    buffer's content is undefined, so it is cleared again.
#include <SDL.h>
#include <epoxy/gl.h>

#include <memory>

#include "window/draw_backends.h"

namespace {

struct GLDrawState {
  SDL_Window* window = nullptr;
  SDL_GLContext context = nullptr;
  GLuint program = 0, vertex_array = 0, vertex_buffer = 0;
  GLint rect_location = -1;
};

GLDrawState state;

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

// Builds the shader program, the quad and the fixed draw state in the current context.
std::string SetUpContext(int width, int height) {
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
  glDeleteShader(vertex);
  glDeleteShader(fragment);
  GLint linked = GL_FALSE;
  glGetProgramiv(state.program, GL_LINK_STATUS, &linked);
  if (!linked) return "the drawing shader does not link";
  state.rect_location = glGetUniformLocation(state.program, "rect");

  const float corners[] = {0, 0, 1, 0, 0, 1, 1, 1};
  glGenVertexArrays(1, &state.vertex_array);
  glBindVertexArray(state.vertex_array);
  glGenBuffers(1, &state.vertex_buffer);
  glBindBuffer(GL_ARRAY_BUFFER, state.vertex_buffer);
  glBufferData(GL_ARRAY_BUFFER, sizeof corners, corners, GL_STATIC_DRAW);
  glEnableVertexAttribArray(0);
  glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, 0, nullptr);

  glUseProgram(state.program);
  glUniform1i(glGetUniformLocation(state.program, "picture"), 0);
  glUniform2f(glGetUniformLocation(state.program, "viewport"), static_cast<float>(width),
              static_cast<float>(height));
  glViewport(0, 0, width, height);
  glDisable(GL_BLEND);
  glDisable(GL_DEPTH_TEST);
  glDisable(GL_DITHER);
  glClearColor(0.0f, 0.0f, 0.0f, 1.0f);
  glActiveTexture(GL_TEXTURE0);
  if (glGetError() != GL_NO_ERROR) return "the OpenGL context cannot draw";
  return {};
}

void ReleaseCopy(DrawnCopy* copy) {
  // Once the context is gone, so are its textures.
  if (state.context && copy->gl_texture) glDeleteTextures(1, &copy->gl_texture);
  delete copy;
}

void Upload(Image& image, const ImagePart& part) {
  if (!image.drawn_copy) {
    image.drawn_copy = std::shared_ptr<DrawnCopy>(new DrawnCopy, ReleaseCopy);
    glGenTextures(1, &image.drawn_copy->gl_texture);
  }
  glBindTexture(GL_TEXTURE_2D, image.drawn_copy->gl_texture);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
  glPixelStorei(GL_UNPACK_ROW_LENGTH, image.frame.width);
  glPixelStorei(GL_UNPACK_SKIP_PIXELS, part.left);
  glPixelStorei(GL_UNPACK_SKIP_ROWS, part.top);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, part.width, part.height, 0, GL_BGRA,
               GL_UNSIGNED_INT_8_8_8_8_REV, image.frame.pixels.data());
  image.drawn_copy->part = part;
  image.drawn_copy_stale = false;
}

}  // namespace

void PrepareGLWindow() {
  SDL_GL_ResetAttributes();
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 3);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
  SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
  SDL_GL_SetAttribute(SDL_GL_RED_SIZE, 8);
  SDL_GL_SetAttribute(SDL_GL_GREEN_SIZE, 8);
  SDL_GL_SetAttribute(SDL_GL_BLUE_SIZE, 8);
}

std::string OpenGLDrawing(SDL_Window* window, int width, int height) {
  state.window = window;
  state.context = SDL_GL_CreateContext(window);
  if (!state.context) {
    std::string error = std::string("no OpenGL 3.3 context: ") + SDL_GetError();
    state = GLDrawState{};
    return error;
  }
  SDL_GL_SetSwapInterval(0);
  std::string error = SetUpContext(width, height);
  if (!error.empty()) CloseGLDrawing();
  return error;
}

void CloseGLDrawing() {
  if (!state.context) return;
  // Deleting name 0 is allowed, so a half-made set-up is undone the same way.
  glDeleteBuffers(1, &state.vertex_buffer);
  glDeleteVertexArrays(1, &state.vertex_array);
  glDeleteProgram(state.program);
  SDL_GL_DeleteContext(state.context);
  state = GLDrawState{};
}

void ClearGLFrame() {
  glClear(GL_COLOR_BUFFER_BIT);
}

void PresentGLFrame() {
  SDL_GL_SwapWindow(state.window);
  glClear(GL_COLOR_BUFFER_BIT);
}

void DrawPartWithGL(Image& image, const ImagePart& part, int x, int y) {
  if (CopyHolds(image, part)) {
    glBindTexture(GL_TEXTURE_2D, image.drawn_copy->gl_texture);
  } else {
    Upload(image, part);
  }
  glUniform4f(state.rect_location, static_cast<float>(x + part.left),
              static_cast<float>(y + part.top), static_cast<float>(part.width),
              static_cast<float>(part.height));
  glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
}
