#include "window/run_program.h"

#include <cmath>
#include <cstdio>
#include <memory>
#include <new>
#include <string>
#include <utility>

#include "field/grid.h"
#include "field/plume.h"
#include "field/plume_field.h"
#include "field/transform_splat.h"
#include "maps/field_pictures.h"
#include "maps/image.h"
#include "maps/load_map.h"
#include "render/map_heights.h"
#include "render/map_wind.h"
#include "window/console.h"
#include "window/draw.h"
#include "window/window.h"

namespace {

constexpr int kWindowWidth = 1024;
constexpr int kWindowHeight = 512;
constexpr double kFrameRate = 20.0;
constexpr const char* kProgram = "plumefield";

// A long pass prints the share of its rows done, once a second, on the console.
const ProgressOutput kProgressLines{Milliseconds,
                                    [](float rows_done) { PrintLine(FloatToText(rows_done)); }};

struct Field {
  KernelState kernel_state;
  PlumeField plume;  // heights, accumulator and the heights' transforms (after the first frame)
  bool transforms_tried = false;
  std::unique_ptr<Image> kernel_image;
  std::unique_ptr<Image> result_image;
  int pass = 0;
  KernelState shown_kernel;  // the kernel of the last pass shown
  // The direction: the bearing given at start turned by 15° a step, the steps counted modulo a
  // whole turn, so that no number of turns wears the given bearing away.
  double given_bearing = kDefaultBearing;
  int turns = 0;
  GeoProfile profile;  // the map's: a bearing on the ground is turned into the grid's axes by it
};

constexpr int kTurnsInACircle = 24;

double Bearing(const Field& field) {
  return field.given_bearing + kTurnDegrees * field.turns;
}

// The field's direction in the grid's axes, for the bearing the title shows.
Wind GridWind(const Field& field) {
  return WindToward(BearingOnGrid(Bearing(field), field.profile));
}

// "plumefield — pass 7, kernel 50 × 128, toward 135°": the pass shown, its kernel's full size
// and the direction land's plumes point.
std::string PassTitle(int pass, const KernelState& kernel, double bearing) {
  return std::string(kProgram) + " \u2014 pass " + std::to_string(pass) + ", kernel " +
         std::to_string(KernelColumns(kernel)) + " \u00d7 " + std::to_string(KernelRows(kernel)) +
         ", toward " + BearingText(bearing) + "\u00b0";
}

// One pass: kernel, kernel picture, splat, result picture, growth. When memory for it cannot be
// had the pass is skipped whole: the accumulator and the kernel state stay as they were.
void RunPass(Field& field) {
  try {
    KernelState state = field.kernel_state;
    CentreKernel(state);
    auto kernel_image = MakeKernelImage(state);
    SplatFieldAuto(field.plume, state, kProgressLines);
    field.kernel_state = state;
    field.kernel_image = std::move(kernel_image);
  } catch (const std::bad_alloc&) {
    Complain(kProgram, "pass " + std::to_string(field.pass) + " skipped: not enough memory");
    return;
  }
  GridToImage(field.plume.accumulator, *field.result_image, true);
  SetWindowTitle(PassTitle(field.pass, field.kernel_state, Bearing(field)));
  field.shown_kernel = field.kernel_state;
  GrowKernelState(field.kernel_state);
  ++field.pass;
}

// Turns the direction by `steps` of 15° (clockwise where positive) and shows the passes shown so
// far again toward it: their sum recomputed from pass 0, summed as the renderer sums them for one
// picture. The kernel over the map stays as it is: the kernel before it is turned. When memory
// for it cannot be had the turn is undone whole: direction, accumulator and picture stay.
void Turn(Field& field, int steps) {
  const int turns_before = field.turns;
  field.turns = ((field.turns + steps) % kTurnsInACircle + kTurnsInACircle) % kTurnsInACircle;
  if (field.turns == turns_before) return;
  if (field.pass == 0) {  // pass 0 is still to come, and comes toward the new direction
    TurnPlumeField(field.plume, GridWind(field));
    return;
  }
  Wind wind_before = field.plume.wind;
  Grid accumulator_before;
  try {
    accumulator_before = field.plume.accumulator;
    TurnPlumeField(field.plume, GridWind(field));
    RunFieldPasses(field.plume, field.pass, false, nullptr);
  } catch (const std::bad_alloc&) {
    field.turns = turns_before;
    field.plume.wind = std::move(wind_before);
    if (!accumulator_before.cells.empty()) field.plume.accumulator = std::move(accumulator_before);
    Complain(kProgram, "turn to " + BearingText(Bearing(field) + kTurnDegrees * steps) +
                           "\u00b0 skipped: not enough memory");
    return;
  }
  GridToImage(field.plume.accumulator, *field.result_image, true);
  SetWindowTitle(PassTitle(field.pass - 1, field.shown_kernel, Bearing(field)));
}

void MainLoop(Image& map_image, Field& field, Ticker& frame_timer) {
  bool recompute = true;
  while (!IsKeyDown(kKeyEscape) && !TakeCloseRequest()) {
    if (TakeKeyHits(kKeySpace) != 0) recompute = true;
    // Presses of both arrows since the last look turn by their sum; taken, as space's, at every
    // iteration.
    const int steps = TakeKeyHits(kKeyRight) - TakeKeyHits(kKeyLeft);
    if (steps != 0) Turn(field, steps);
    if (recompute) {
      recompute = false;
      RunPass(field);
    }
    DrawImageAt(map_image, 0, 0);
    if (field.kernel_image) DrawImageAt(*field.kernel_image, 0, 0);
    DrawImageAt(*field.result_image, kWindowWidth / 2, 0);
    WaitTicker(frame_timer);
    FlipBuffers(0);
    // The transforms are planned and the heights' transforms taken once the first picture is
    // up, so that neither the first frame nor the first large pass waits for them.
    if (!field.transforms_tried) {
      field.transforms_tried = true;
      try {
        PrepareTransforms(field.plume);
      } catch (const std::bad_alloc&) {
        // Tried again by the first pass that needs them, which reports it.
      }
    }
  }
}

}  // namespace

double BearingInCircle(double bearing) {
  double degrees = std::fmod(bearing, 360.0);
  if (degrees < 0.0) degrees += 360.0;
  if (degrees >= 360.0 || degrees == 0.0) degrees = 0.0;  // −1e-20 comes to 360; −0 to 0
  return degrees;
}

std::string BearingText(double bearing) {
  char text[32];
  std::snprintf(text, sizeof text, "%.12g", BearingInCircle(bearing));
  return text;
}

int RunProgram(const std::string& map_path, const std::string& folder, double bearing) {
  // The map is read before the window opens, so a bad file is reported without a window flashing
  // up, and even where no display can be had; its heights as the renderer reads them.
  ShownMap map;
  const std::string error_reading = ReadShownMap(map_path, {kFieldSide, kFieldSide}, map);
  if (!error_reading.empty()) {
    Complain(kProgram, "cannot use " + AbsolutePath(map_path) + ": " + error_reading);
    return 1;
  }
  const std::string unsquare = UnsquareCellsLine(AbsolutePath(map_path), map.profile);
  if (!unsquare.empty()) Complain(kProgram, unsquare);

  UseGL2DRenderer();
  std::string error = OpenGraphics(kWindowWidth, kWindowHeight, 0, 60, 0);
  Ticker frame_timer;
  if (error.empty()) error = CreateTicker(kFrameRate, frame_timer);
  if (!error.empty()) {
    Complain(kProgram, "cannot open the window: " + error);
    CloseGraphics();
    return 1;
  }
  {
    LoadTransformWisdom(folder + kWisdomName);  // without it, passes plan their transforms roughly
    Field field;
    // Within the circle, so that a turn of 15° is never lost to the rounding of a large bearing.
    field.given_bearing = BearingInCircle(bearing);
    field.result_image = CreateBlankImage(kFieldSide, kFieldSide);
    field.profile = std::move(map.profile);
    field.plume = MakePlumeField(std::move(map.heights), LoadSplatCosts(folder + kCostsName),
                                 DefaultTransformThreads(), GridWind(field));
    MainLoop(*map.picture, field, frame_timer);
    map.picture.reset();  // its texture goes while the context still exists
  }
  CloseGraphics();
  return 0;
}
