# The direct sums as the rules state them, which the tests and benchmarks hold the program's own
# forms of a pass to.
include_guard(GLOBAL)
add_library(plumefield_reference STATIC ${CMAKE_CURRENT_LIST_DIR}/reference_field.cpp)
target_link_libraries(plumefield_reference PUBLIC plumefield_field)
