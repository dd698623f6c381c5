# The default map goes beside the program only where no map is: a map the user put there (or a
# link to one, even a broken link) stays as it is through every rebuild.
#
# Included, it defines place_default_map(TARGET MAP), which adds the step to TARGET's build. Run
# with `cmake -DMAP=... -DDESTINATION=... -P default_map.cmake`, it is that step.

if(CMAKE_SCRIPT_MODE_FILE)
  if(NOT EXISTS "${DESTINATION}" AND NOT IS_SYMLINK "${DESTINATION}")
    file(COPY_FILE "${MAP}" "${DESTINATION}")
  endif()
  return()
endif()

function(place_default_map target map)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -DMAP=${map} -DDESTINATION=$<TARGET_FILE_DIR:${target}>/map.png
            -P ${CMAKE_CURRENT_FUNCTION_LIST_FILE}
    VERBATIM)
endfunction()
