# Run by CPack (CPACK_PRE_BUILD_SCRIPTS) on the staged packages, before they
# are made: each ELF file's debug symbols go to
# <build>/debug/.build-id/xx/yyyy.debug, found by build ID as gdb looks them
# up under /usr/lib/debug, and the packaged file is stripped as dh_strip
# strips (no .comment or .note sections; libraries keep their dynamic
# symbols only).
set(debug_root ${CPACK_KEL_DEBUG_DIR}/.build-id)
file(GLOB_RECURSE staged LIST_DIRECTORIES false "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*")
foreach(f ${staged})
  if(IS_SYMLINK ${f})
    continue()
  endif()
  execute_process(COMMAND file -b ${f} OUTPUT_VARIABLE kind)
  if(NOT kind MATCHES "^ELF.*not stripped")
    continue()
  endif()
  execute_process(COMMAND readelf -n ${f} OUTPUT_VARIABLE notes)
  if(NOT notes MATCHES "Build ID: ([0-9a-f][0-9a-f])([0-9a-f]+)")
    message(FATAL_ERROR "${f} has no build ID")
  endif()
  set(debug_file ${debug_root}/${CMAKE_MATCH_1}/${CMAKE_MATCH_2}.debug)
  get_filename_component(debug_dir ${debug_file} DIRECTORY)
  file(MAKE_DIRECTORY ${debug_dir})
  execute_process(COMMAND objcopy --only-keep-debug --compress-debug-sections ${f} ${debug_file}
    COMMAND_ERROR_IS_FATAL ANY)
  set(strip_args --remove-section=.comment --remove-section=.note)
  if(kind MATCHES "shared object" AND NOT kind MATCHES "pie executable")
    list(APPEND strip_args --strip-unneeded)
  endif()
  execute_process(COMMAND strip ${strip_args} ${f} COMMAND_ERROR_IS_FATAL ANY)
  execute_process(COMMAND objcopy --add-gnu-debuglink=${debug_file} ${f} COMMAND_ERROR_IS_FATAL ANY)
  message(STATUS "stripped ${f}; debug symbols in ${debug_file}")
endforeach()
