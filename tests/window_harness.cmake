# Starting the program on a private X server and watching its window: the window tests and the
# window benchmark both link this.
include_guard(GLOBAL)
find_package(X11 REQUIRED COMPONENTS Xtst Xdamage)
add_library(plumefield_window_harness STATIC ${CMAKE_CURRENT_LIST_DIR}/window_harness.cpp)
include(${CMAKE_CURRENT_LIST_DIR}/reference_field.cmake)
target_link_libraries(plumefield_window_harness PUBLIC plumefield_reference plumefield_maps
  PRIVATE X11::X11 X11::Xtst X11::Xdamage)
