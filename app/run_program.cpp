/*
 * Runs the windowed program: it loads map.png from the current directory, opens a 1024×512 window
 * and runs plume passes over the map's top-left field. Field carries the heights, the running sum,
 * the last kernel and their pictures from pass to pass. RunPass advances it by one pass. MainLoop
 * runs a pass at the start and after space is pressed, drawing the map with the kernel over its
 * corner on the left and the sum from x = 512 on the right.
 */
#include "app/run_program.h"

#include <unistd.h>

#include <cstdio>
#include <memory>
#include <new>
#include <string>

#include "field/grid.h"
#include "field/plume.h"
#include "platform/draw.h"
#include "platform/image.h"
#include "platform/window.h"

namespace {

constexpr int kWindowWidth = 1024;
constexpr int kWindowHeight = 512;
constexpr double kFrameRate = 20.0;
constexpr const char* kMapName = "map.png";

void Complain(const std::string& text) {
  std::fprintf(stderr, "plumefield: %s\n", text.c_str());
}

std::string PathInCurrentDirectory(const char* name) {
  char buffer[4096];
  if (!getcwd(buffer, sizeof buffer)) return name;
  return std::string(buffer) + "/" + name;
}

struct Field {
  KernelState kernel_state;
  Grid heights;
  Grid accumulator;
  Grid kernel;
  std::unique_ptr<Image> kernel_image;
  // kernel_image stays null until a pass succeeds, so MainLoop draws it only when set.
  std::unique_ptr<Image> result_image;
  int pass = 0;
};

// One pass: kernel, kernel picture, splat, result picture, growth. When the kernel cannot be
// allocated the pass is skipped whole: the accumulator and the kernel state stay as they were.
void RunPass(Field& field) {
  const int64_t columns = KernelColumns(field.kernel_state);
  const int64_t rows = KernelRows(field.kernel_state);
  Grid kernel;
  std::unique_ptr<Image> kernel_image;
  try {
    // The image takes int sides, so a size beyond INT32_MAX is handled as the same allocation
    // failure.
    if (rows > INT32_MAX || columns > INT32_MAX) throw std::bad_alloc();
    kernel = MakeGrid(columns, rows);
    kernel_image = CreateBlankImage(static_cast<int>(columns), static_cast<int>(rows));
  } catch (const std::bad_alloc&) {
    Complain("pass " + std::to_string(field.pass) + " skipped: not enough memory for its " +
             std::to_string(columns) + "\u00d7" + std::to_string(rows) + " kernel");
    return;
  }
  BuildPlumeKernel(field.kernel_state, kernel);
  GridToImage(kernel, *kernel_image, true);
  // The new kernel and its picture replace the old ones only after both were made, so a skipped
  // pass leaves the previous kernel on screen.
  field.kernel = std::move(kernel);
  field.kernel_image = std::move(kernel_image);
  SplatField(field.heights, field.kernel, field.kernel_state, field.accumulator);
  GridToImage(field.accumulator, *field.result_image, true);
  // The state grows only after the splat, so a skipped pass retries the same kernel and pass
  // counts only passes that ran.
  GrowKernelState(field.kernel_state);
  ++field.pass;
}

void MainLoop(Image& map_image, Field& field, Ticker& frame_timer) {
  bool recompute = true;
  while (!IsKeyDown(kKeyEscape) && !TakeCloseRequest()) {
    // Only whether any hit came is checked, so several presses within one frame run a single pass.
    if (TakeKeyHits(kKeySpace) != 0) recompute = true;
    if (recompute) {
      recompute = false;
      RunPass(field);
    }
    DrawImageAt(map_image, 0, 0);
    if (field.kernel_image) DrawImageAt(*field.kernel_image, 0, 0);
    DrawImageAt(*field.result_image, kWindowWidth / 2, 0);
    // Holds each frame to the ticker's rate of 20 per second, which also bounds how often Escape
    // and closing are checked.
    WaitTicker(frame_timer);
    FlipBuffers(0);
  }
}

}  // namespace

int RunProgram() {
  // The map is read before the window opens, so a bad file is reported without a window flashing
  // up, and even where no display can be had.
  const std::string map_path = PathInCurrentDirectory(kMapName);
  ImageLoad map = LoadImageFile(kMapName);
  if (!map.image) {
    Complain("cannot use " + map_path + ": " + map.error);
    return 1;
  }
  const PixelBuffer& map_frame = map.image->frame;
  if (map_frame.width < kFieldSide || map_frame.height < kFieldSide) {
    Complain("cannot use " + map_path + ": the picture is " + std::to_string(map_frame.width) +
             "\u00d7" + std::to_string(map_frame.height) + ", it must be at least " +
             std::to_string(kFieldSide) + "\u00d7" + std::to_string(kFieldSide));
    return 1;
  }

  UseGL2DRenderer();
  std::string error = OpenGraphics(kWindowWidth, kWindowHeight, 0, 60, 0);
  Ticker frame_timer;
  if (error.empty()) error = CreateTicker(kFrameRate, frame_timer);
  if (!error.empty()) {
    Complain("cannot open the window: " + error);
    CloseGraphics();
    return 1;
  }
  {
    Field field;
    field.heights = MakeGrid(kFieldSide, kFieldSide);
    field.result_image = CreateBlankImage(kFieldSide, kFieldSide);
    field.accumulator = MakeGrid(kFieldSide, kFieldSide);
    GridFromImage(*map.image, field.heights);
    ReshapeHeights(field.heights);
    MainLoop(*map.image, field, frame_timer);
    map.image.reset();  // its texture goes while the context still exists
  }
  CloseGraphics();
  return 0;
}
