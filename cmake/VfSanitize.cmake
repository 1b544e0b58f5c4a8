# VF_SANITIZE selects the sanitizer build:
#   OFF     none
#   ON      AddressSanitizer + UndefinedBehaviorSanitizer (also "address")
#   thread  ThreadSanitizer. Only the tests listed in VF_TSAN_TESTS are
#           defined (see vf_add_test), and the target vf_tsan_tests builds just
#           them, so that this stage builds and runs the concurrent code alone.
set(VF_SANITIZE OFF CACHE STRING
    "Sanitizer build: OFF, ON (AddressSanitizer + UndefinedBehaviorSanitizer) or thread")
set_property(CACHE VF_SANITIZE PROPERTY STRINGS OFF ON address thread)

# The tests of the code whose threads share state: the sync primitives, the
# relay and its packet buffer, and the output table.
set(VF_TSAN_TESTS sync_test ordered_packet_map_test rtp_retranslator_test trans_manager_test)

string(TOLOWER "${VF_SANITIZE}" _vf_sanitize)
if(_vf_sanitize STREQUAL "thread")
  set(VF_SANITIZE_THREAD ON)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # GCC 12 warns that it does not instrument std::atomic_thread_fence,
    # which the standard library headers use; TSan still sees the atomics.
    add_compile_options(-Wno-tsan)
  endif()
elseif(VF_SANITIZE AND NOT _vf_sanitize STREQUAL "off")
  # ON, TRUE, 1, "address": the ASan + UBSan build.
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  # With the sanitizers' instrumentation GCC 12 reports uninitialised reads
  # inside the standard library's <regex> that cannot happen.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options(-Wno-maybe-uninitialized)
  endif()
  add_link_options(-fsanitize=address,undefined)
endif()

# Built in every configuration, so the target name always exists; its
# dependencies are added by vf_add_test.
add_custom_target(vf_tsan_tests)
