# Run by CPack on its staging folder before packing: the server modules are
# installed as a folder (not as targets), so CPACK_STRIP_FILES misses them;
# their debug information would be nine tenths of the package.
file(GLOB_RECURSE files "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*.so")
file(GLOB_RECURSE more "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*/velkorn-render")
foreach(f IN LISTS files more)
  execute_process(COMMAND strip --strip-debug "${f}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "strip ${f} failed")
  endif()
endforeach()
