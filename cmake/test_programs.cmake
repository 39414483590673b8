# velquor_program_path(VAR TARGET): the path a test starts one of our own
# programs by. Natively that is the program itself. In a cross build whose
# programs run under an emulator (CMAKE_CROSSCOMPILING_EMULATOR) it is a small
# launcher script that starts the program through the emulator, since a child
# started by execve/posix_spawn/popen would otherwise need the kernel to know
# the foreign format (binfmt_misc), which a build machine need not have. The
# launcher keeps the process (exec), so signals and exit statuses are the
# program's, and it passes its own path as argv[0], so the program sees the
# name it was started by.
function(velquor_program_path var target)
  if(CMAKE_CROSSCOMPILING AND CMAKE_CROSSCOMPILING_EMULATOR)
    set(launcher ${CMAKE_BINARY_DIR}/launchers/${target})
    set(${var} ${launcher} PARENT_SCOPE)
    get_property(written GLOBAL PROPERTY VELQUOR_LAUNCHER_${target})
    if(written)
      return()
    endif()
    set_property(GLOBAL PROPERTY VELQUOR_LAUNCHER_${target} TRUE)
    set(emulator "")
    foreach(word IN LISTS CMAKE_CROSSCOMPILING_EMULATOR)
      string(APPEND emulator "'${word}' ")
    endforeach()
    file(GENERATE OUTPUT ${launcher}
      CONTENT "#!/bin/sh\nexec ${emulator}-0 \"$0\" '$<TARGET_FILE:${target}>' \"$@\"\n"
      FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                       WORLD_READ WORLD_EXECUTE)
  else()
    set(${var} "$<TARGET_FILE:${target}>" PARENT_SCOPE)
  endif()
endfunction()
