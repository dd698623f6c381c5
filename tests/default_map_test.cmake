# The build step that puts the default map beside the program, exercised through a real build of
# a tiny program that uses the same rule: the first build places the map, a rebuild keeps the
# user's own map (and a link in its place), and a map the user removed is placed again.
#
#   cmake -DSOURCE_DIR=... -DWORK_DIR=... -DGENERATOR=... -P default_map_test.cmake

file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}/source")
set(default_map "${SOURCE_DIR}/assets/map.png")
file(WRITE "${WORK_DIR}/source/program.c" "int main(void) { return 0; }\n")
file(WRITE "${WORK_DIR}/source/CMakeLists.txt" "\
cmake_minimum_required(VERSION 3.25)
project(default_map_check LANGUAGES C)
include(\"${SOURCE_DIR}/cmake/default_map.cmake\")
add_executable(program program.c)
place_default_map(program \"${default_map}\")
")
set(build "${WORK_DIR}/build")
set(placed "${build}/map.png")

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE failed OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(failed)
    message(FATAL_ERROR "${ARGN} failed:\n${out}")
  endif()
endfunction()

# Rebuilds the program, so that its post-build steps run again.
function(rebuild)
  file(TOUCH "${WORK_DIR}/source/program.c")
  run(${CMAKE_COMMAND} --build "${build}")
endfunction()

function(expect_same_file a b why)
  file(SHA256 "${a}" hash_a)
  file(SHA256 "${b}" hash_b)
  if(NOT hash_a STREQUAL hash_b)
    message(FATAL_ERROR "${why}: ${a} differs from ${b}")
  endif()
endfunction()

run(${CMAKE_COMMAND} -S "${WORK_DIR}/source" -B "${build}" -G "${GENERATOR}")
run(${CMAKE_COMMAND} --build "${build}")
expect_same_file("${placed}" "${default_map}" "the first build did not place the default map")

set(users_map "${WORK_DIR}/users_map.png")
file(WRITE "${users_map}" "the user's own map\n")
file(COPY_FILE "${users_map}" "${placed}")
rebuild()
expect_same_file("${placed}" "${users_map}" "a rebuild replaced the user's map")

# A link the user made in its place, even one that leads nowhere, is theirs too.
file(REMOVE "${placed}")
file(CREATE_LINK "${WORK_DIR}/nowhere.png" "${placed}" SYMBOLIC)
rebuild()
if(NOT IS_SYMLINK "${placed}" OR EXISTS "${placed}")
  message(FATAL_ERROR "a rebuild replaced the user's link")
endif()

file(REMOVE "${placed}")
rebuild()
expect_same_file("${placed}" "${default_map}" "a rebuild did not place the default map again")
file(REMOVE_RECURSE "${WORK_DIR}")
