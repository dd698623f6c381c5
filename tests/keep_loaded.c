// Preloaded into every process of a sanitized test run (see tests/CMakeLists.txt): a library,
// once loaded, stays mapped until the process ends.
//
// The OpenGL driver is loaded when the window opens and unloaded when SDL closes the display. The
// leak check runs after that, at exit, and can then neither read the driver's data (so the blocks
// it still points to look leaked) nor name its code (so no suppression can match them). Keeping
// it mapped lets the check see what the driver really holds. No program of the project links it.
int dlclose(void* handle) {
  (void)handle;
  return 0;
}
