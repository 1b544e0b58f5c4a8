# gstconfig: the pipeline description builder and the host-address check.
vf_add_module(gstconfig
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/gstconfig.cc
  PUBLIC_DEPS vf_proto_vidforge)

vf_add_test(gstconfig_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/gstconfig_test.cc
  DEPS vf_gstconfig
  LABELS unit
  TIMEOUT 30)
