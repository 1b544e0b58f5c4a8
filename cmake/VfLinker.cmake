# Links with lld where the toolchain can use it: every test and tool links
# gRPC, protobuf and Abseil, and GNU ld takes two to three times as long and
# reads more. VF_LINKER=default keeps the compiler's own linker.
set(VF_LINKER lld CACHE STRING "Linker passed as -fuse-ld: lld, gold or default")
if(NOT VF_LINKER STREQUAL "default")
  include(CheckLinkerFlag)
  check_linker_flag(CXX "-fuse-ld=${VF_LINKER}" VF_HAVE_LINKER_${VF_LINKER})
  if(VF_HAVE_LINKER_${VF_LINKER})
    add_link_options("-fuse-ld=${VF_LINKER}")
  else()
    message(STATUS "-fuse-ld=${VF_LINKER} does not work here: linking with the default linker")
  endif()
endif()
