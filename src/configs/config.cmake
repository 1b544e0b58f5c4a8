# configs: the service configuration record, its binding from the
# environment and the environment-file loader.
vf_add_module(configs
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/config.cc ${CMAKE_CURRENT_LIST_DIR}/env_file.cc
  PUBLIC_DEPS absl::status absl::statusor vf_net
  PRIVATE_DEPS fmt::fmt vf_sys vf_text PkgConfig::UUID)

vf_add_test(configs_config_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/config_test.cc
  DEPS vf_configs
  LABELS unit
  TIMEOUT 30)

vf_add_test(configs_env_file_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/env_file_test.cc
  DEPS vf_configs
  LABELS unit
  TIMEOUT 30)
