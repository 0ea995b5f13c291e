# Writes the shell completion scripts that the built vup prints.
# Run as: cmake -DVUP=<binary> -DOUT=<dir> -DHOME_DIR=<dir> -P completions.cmake
#
# vup creates its configuration directory under HOME on every command with an
# action, so it runs here with a throw-away HOME inside the build tree.
foreach(var VUP OUT HOME_DIR)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "completions.cmake: ${var} is not set")
  endif()
endforeach()

file(REMOVE_RECURSE "${HOME_DIR}")
file(MAKE_DIRECTORY "${HOME_DIR}" "${OUT}")

# shell, file name
set(scripts bash vup.bash zsh _vup fish vup.fish)
while(scripts)
  list(POP_FRONT scripts shell name)
  execute_process(
    COMMAND "${CMAKE_COMMAND}" -E env "HOME=${HOME_DIR}"
            --unset=VUP_DAEMON --unset=DISPLAY --unset=WAYLAND_DISPLAY
            "${VUP}" completion ${shell}
    RESULT_VARIABLE status
    OUTPUT_VARIABLE script
    ERROR_VARIABLE errors)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "`vup completion ${shell}` failed (${status}): ${errors}")
  endif()
  if(script STREQUAL "")
    message(FATAL_ERROR "`vup completion ${shell}` printed nothing")
  endif()
  # Write beside and rename, so that a failed run leaves no half script.
  file(WRITE "${OUT}/${name}.tmp" "${script}")
  file(RENAME "${OUT}/${name}.tmp" "${OUT}/${name}")
endwhile()

file(REMOVE_RECURSE "${HOME_DIR}")
