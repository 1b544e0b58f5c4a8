# cmake -DREADELF=... -DBINARY=... -P check_needed.cmake
# Fails when the worker binary needs a shared C++ library: the worker links
# those in (see CMakeLists.txt here), and a shared copy next to the linked one
# would both cost the pages saved and split their global state in two.
execute_process(COMMAND ${READELF} -d ${BINARY} OUTPUT_VARIABLE dyn RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "readelf failed on ${BINARY}")
endif()
string(REGEX MATCHALL "\\(NEEDED\\)[^\n]*\\[([^]\n]*)\\]" needed "${dyn}")
foreach(line ${needed})
  if(line MATCHES "\\[(libstdc\\+\\+|libgcc_s|libabsl_|libfmt|libgrpc|libgpr|libprotobuf|libupb|libre2)")
    message(FATAL_ERROR "${BINARY} must not load a shared C++ library: ${line}")
  endif()
endforeach()
