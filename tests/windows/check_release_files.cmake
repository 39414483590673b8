# The programs and the DLL as a release carries them (stripped): no path of
# the build machine in them (the source and build trees, the dependency
# cache, Unix places such as /usr/local/ssl where OpenSSL would look for its
# configuration), OpenSSL's built-in directories only under Program Files,
# and in each a version resource with the project's version; in each program
# the application manifest.
#
#   cmake -DFILES=a.exe;b.dll -DVERSION=1.0 -DSTRIP=... -DWINDRES=...
#         -DBUILD_PATHS=dir;dir -DSCRATCH=dir -P check_release_files.cmake
#
# STRIP may be empty when the files are stripped already (the zip's).
foreach(v FILES VERSION WINDRES SCRATCH)
  if(NOT ${v})
    message(FATAL_ERROR "${v} is not set")
  endif()
endforeach()
file(MAKE_DIRECTORY "${SCRATCH}")

# Paths of this machine, and what each of them would be below its parent
# folder (the cache folder holds every recipe's prefix).
set(needles /var/cache /usr/local /usr/lib/ssl /etc/ssl /usr/share/ca-certificates /home/ /root/ velquor-cross)
foreach(p IN LISTS BUILD_PATHS)
  if(p)
    list(APPEND needles "${p}")
    get_filename_component(parent "${p}" DIRECTORY)
    if(parent AND NOT parent STREQUAL "/")
      list(APPEND needles "${parent}")
    endif()
  endif()
endforeach()
list(REMOVE_DUPLICATES needles)

set(problems "")
foreach(f IN LISTS FILES)
  get_filename_component(name "${f}" NAME)
  set(shipped "${f}")
  if(STRIP)
    set(shipped "${SCRATCH}/${name}")
    execute_process(COMMAND "${STRIP}" -o "${shipped}" "${f}" RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "cannot strip ${f}")
    endif()
  endif()

  file(STRINGS "${shipped}" texts)
  foreach(needle IN LISTS needles)
    foreach(t IN LISTS texts)
      string(FIND "${t}" "${needle}" at)
      if(NOT at EQUAL -1)
        string(SUBSTRING "${t}" ${at} 120 shown)
        list(APPEND problems "${name} holds a build-machine path (${needle}): ${shown}")
        break()
      endif()
    endforeach()
  endforeach()
  foreach(t IN LISTS texts)
    if(t MATCHES "^(OPENSSLDIR|ENGINESDIR|MODULESDIR): \"(.*)\"$" AND NOT CMAKE_MATCH_2 MATCHES "^C:/Program Files/")
      list(APPEND problems "${name}: OpenSSL's ${CMAKE_MATCH_1} is ${CMAKE_MATCH_2}, not a folder under Program Files")
    endif()
  endforeach()

  execute_process(COMMAND "${WINDRES}" -i "${shipped}" -O rc OUTPUT_VARIABLE rc_text ERROR_VARIABLE rc_error
    RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    list(APPEND problems "${name}: windres cannot read its resources: ${rc_error}")
    continue()
  endif()
  set(wanted
    "VERSIONINFO"
    "VALUE \"FileVersion\", \"${VERSION}\""
    "VALUE \"ProductVersion\", \"${VERSION}\""
    "VALUE \"OriginalFilename\", \"${name}\"")
  if(name MATCHES "\\.exe$")
    list(APPEND wanted
      "1 24 /* RT_MANIFEST */"
      "level=\"\"asInvoker\"\""
      "<supportedOS Id=\"\"{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}\"\"/>"
      ">UTF-8</activeCodePage>"
      ">true</longPathAware>")
  endif()
  foreach(w IN LISTS wanted)
    string(FIND "${rc_text}" "${w}" at)
    if(at EQUAL -1)
      list(APPEND problems "${name}: no ${w} in its resources")
    endif()
  endforeach()
endforeach()

if(problems)
  list(JOIN problems "\n  " text)
  message(FATAL_ERROR "release files:\n  ${text}")
endif()
list(LENGTH FILES n)
message(STATUS "release files: ${n} files, no build path, version ${VERSION} and manifests in place")
