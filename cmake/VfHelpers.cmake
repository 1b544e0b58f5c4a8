# vf_add_module(<name> SOURCES ... [PUBLIC_DEPS ...] [PRIVATE_DEPS ...])
#   One static library per module, target name vf_<name>. Headers are found
#   from the src/ root, so includes read "tools/logger/logger.h".
function(vf_add_module name)
  cmake_parse_arguments(ARG "" "" "SOURCES;PUBLIC_DEPS;PRIVATE_DEPS" ${ARGN})
  if(NOT ARG_SOURCES)
    # Header-only module.
    add_library(vf_${name} INTERFACE)
    target_include_directories(vf_${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(vf_${name} INTERFACE ${ARG_PUBLIC_DEPS})
    return()
  endif()
  add_library(vf_${name} STATIC ${ARG_SOURCES})
  target_include_directories(vf_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(vf_${name} PUBLIC ${ARG_PUBLIC_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
endfunction()

# vf_add_test(<name> SOURCES ... DEPS ... [LABELS unit|integration|e2e] [TIMEOUT s] [SERIAL])
#   A GoogleTest executable registered with CTest through gtest_discover_tests.
#   SERIAL: its tests run while no other test runs (they judge response times).
#   A test named in VF_TSAN_TESTS (see VfSanitize.cmake) is built by the target
#   vf_tsan_tests. The ThreadSanitizer build registers only those with CTest;
#   the others are left out of it and out of "all".
function(vf_add_test name)
  cmake_parse_arguments(ARG "SERIAL" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest GTest::gtest_main)
  # A test's own sources need no -O3: the code under test comes optimised
  # from its libraries, and the test sources (mostly GoogleTest templates)
  # compile in about two thirds of the time at -O1.
  target_compile_options(${name} PRIVATE $<$<CONFIG:Release>:-O1>)
  target_compile_definitions(${name} PRIVATE
    VF_BINARY_DIR="${PROJECT_BINARY_DIR}"
    VF_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  if(name IN_LIST VF_TSAN_TESTS)
    add_dependencies(vf_tsan_tests ${name})
  elseif(VF_SANITIZE_THREAD)
    set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL TRUE)
    return()
  endif()
  set(_serial FALSE)
  if(ARG_SERIAL)
    set(_serial TRUE)
  endif()
  gtest_discover_tests(${name}
    PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT ${ARG_TIMEOUT} RUN_SERIAL ${_serial}
    DISCOVERY_TIMEOUT 60)
endfunction()

# vf_add_proto(<target> FILES a.proto ... [DEPS other_proto_targets]
#              [VARIANT <target2> VARIANT_DEPS libs...])
#   Compiles .proto files (paths relative to proto/) into a static library with
#   the protobuf messages and the gRPC C++ stubs, linked to the shared protobuf
#   and gRPC. VARIANT: a second library from the same files, generated for
#   the lite protobuf runtime (same wire format, no descriptors or reflection:
#   far less code mapped into each process), that links VARIANT_DEPS instead
#   (the worker's static gRPC). This is the project's only protoc rule.
function(vf_add_proto target)
  cmake_parse_arguments(ARG "" "VARIANT" "FILES;DEPS;VARIANT_DEPS" ${ARGN})
  set(out_dir ${PROJECT_BINARY_DIR}/proto_gen)
  set(lite_dir ${PROJECT_BINARY_DIR}/proto_gen_lite)
  set(srcs)
  set(lite_srcs)
  foreach(rel ${ARG_FILES})
    get_filename_component(dir ${rel} DIRECTORY)
    get_filename_component(base ${rel} NAME_WE)
    set(gen ${out_dir}/${dir}/${base}.pb.cc ${out_dir}/${dir}/${base}.pb.h
            ${out_dir}/${dir}/${base}.grpc.pb.cc ${out_dir}/${dir}/${base}.grpc.pb.h)
    add_custom_command(
      OUTPUT ${gen}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${out_dir}
      COMMAND protobuf::protoc
        --proto_path=${PROJECT_SOURCE_DIR}/proto
        --cpp_out=${out_dir}
        --grpc_out=${out_dir}
        --plugin=protoc-gen-grpc=$<TARGET_FILE:gRPC::grpc_cpp_plugin>
        ${PROJECT_SOURCE_DIR}/proto/${rel}
      DEPENDS ${PROJECT_SOURCE_DIR}/proto/${rel}
      COMMENT "protoc ${rel}")
    list(APPEND srcs ${gen})
    if(ARG_VARIANT)
      set(lite ${lite_dir}/${dir}/${base}.pb.cc ${lite_dir}/${dir}/${base}.pb.h
               ${lite_dir}/${dir}/${base}.grpc.pb.cc ${lite_dir}/${dir}/${base}.grpc.pb.h)
      add_custom_command(
        OUTPUT ${lite}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${lite_dir}
        COMMAND protobuf::protoc
          --proto_path=${PROJECT_SOURCE_DIR}/proto
          --cpp_out=lite:${lite_dir}
          --grpc_out=${lite_dir}
          --plugin=protoc-gen-grpc=$<TARGET_FILE:gRPC::grpc_cpp_plugin>
          ${PROJECT_SOURCE_DIR}/proto/${rel}
        DEPENDS ${PROJECT_SOURCE_DIR}/proto/${rel}
        COMMENT "protoc ${rel} (lite)")
      list(APPEND lite_srcs ${lite})
    endif()
  endforeach()
  add_library(${target} STATIC ${srcs})
  # Generated code is not ours to keep warning-free.
  target_compile_options(${target} PRIVATE -w)
  target_include_directories(${target} PUBLIC ${out_dir})
  target_link_libraries(${target} PUBLIC ${ARG_DEPS} protobuf::libprotobuf gRPC::grpc++)
  if(ARG_VARIANT)
    add_library(${ARG_VARIANT} STATIC ${lite_srcs})
    target_compile_options(${ARG_VARIANT} PRIVATE -w)
    target_include_directories(${ARG_VARIANT} PUBLIC ${lite_dir})
    target_link_libraries(${ARG_VARIANT} PUBLIC ${ARG_VARIANT_DEPS})
  endif()
endfunction()

# Adds every listed subdirectory. A listed folder without a CMakeLists.txt is
# an error: a module that is not built must not pass unnoticed.
macro(vf_add_subdirs)
  foreach(_d ${ARGN})
    if(NOT EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${_d}/CMakeLists.txt)
      message(FATAL_ERROR
        "vf_add_subdirs: ${CMAKE_CURRENT_SOURCE_DIR}/${_d} has no CMakeLists.txt")
    endif()
    add_subdirectory(${_d})
  endforeach()
endmacro()
