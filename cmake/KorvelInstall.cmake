# Installs the libraries and headers and exports the targets for find_package(korvel_trader).
include(CMakePackageConfigHelpers)

get_property(_korvel_targets GLOBAL PROPERTY KORVEL_EXPORTED_TARGETS)
if(_korvel_targets)
  install(TARGETS ${_korvel_targets} korvel_options korvel_options_relaxed korvel_asio
    EXPORT korvel_traderTargets
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(EXPORT korvel_traderTargets NAMESPACE korvel::
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/korvel_trader)
endif()
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/korvel_traderConfig.cmake.in
  ${PROJECT_BINARY_DIR}/korvel_traderConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/korvel_trader)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/korvel_traderConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/korvel_traderConfig.cmake
  ${PROJECT_BINARY_DIR}/korvel_traderConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/korvel_trader)

# ---- pkg-config: korvel_trader.pc in <libdir>/pkgconfig, beside the CMake package -------------
# The libraries an engine links, in link order (static libraries: every one is listed), and the
# pkg-config modules of their dependencies, as found for this build. The file is written at
# install time, so that it names the prefix actually installed to (cmake --install --prefix).
set(_korvel_pc_libs "")
foreach(_t korvel_futu_gateway korvel_gateway_base korvel_config futu_client futu_api opend_proto
           korvel_core)
  if(TARGET ${_t})
    get_target_property(_name ${_t} OUTPUT_NAME)
    if(NOT _name)
      set(_name ${_t})
    endif()
    string(APPEND _korvel_pc_libs " -l${_name}")
  endif()
endforeach()
string(APPEND _korvel_pc_libs " -pthread")
string(STRIP "${_korvel_pc_libs}" KORVEL_PC_LIBS)

find_package(PkgConfig QUIET)
set(_korvel_pc_requires "")
foreach(_m protobuf fmt libcrypto tomlplusplus)
  set(_version "")
  if(PKG_CONFIG_FOUND)
    pkg_check_modules(_korvel_pc_${_m} QUIET ${_m})
    set(_version "${_korvel_pc_${_m}_VERSION}")
  endif()
  if(_version)
    list(APPEND _korvel_pc_requires "${_m} >= ${_version}")
  else()
    message(STATUS "korvel_trader.pc: pkg-config does not know ${_m}; listed without a version")
    list(APPEND _korvel_pc_requires "${_m}")
  endif()
endforeach()
list(JOIN _korvel_pc_requires ", " KORVEL_PC_REQUIRES)

set(KORVEL_PC_PREFIX "@KORVEL_INSTALL_PREFIX@")
foreach(_kind LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${_kind}}")
    set(KORVEL_PC_${_kind} "${CMAKE_INSTALL_${_kind}}")
  else()
    set(KORVEL_PC_${_kind} "\${prefix}/${CMAKE_INSTALL_${_kind}}")
  endif()
endforeach()
configure_file(${PROJECT_SOURCE_DIR}/cmake/korvel_trader.pc.in
  ${PROJECT_BINARY_DIR}/korvel_trader.pc.in-prefix @ONLY)
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(_korvel_pc_dir "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
else()
  set(_korvel_pc_dir "\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig")
endif()
install(CODE "
  file(READ \"${PROJECT_BINARY_DIR}/korvel_trader.pc.in-prefix\" _korvel_pc)
  string(REPLACE \"@KORVEL_INSTALL_PREFIX@\" \"\${CMAKE_INSTALL_PREFIX}\" _korvel_pc \"\${_korvel_pc}\")
  set(_korvel_pc_file \"\$ENV{DESTDIR}${_korvel_pc_dir}/korvel_trader.pc\")
  message(STATUS \"Installing: \${_korvel_pc_file}\")
  file(WRITE \"\${_korvel_pc_file}\" \"\${_korvel_pc}\")
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${_korvel_pc_file}\")
")

# ---- The example, as a user copies it: a project of its own against the installed package ------
install(FILES ${PROJECT_SOURCE_DIR}/examples/CMakeLists.txt
  ${PROJECT_SOURCE_DIR}/examples/engine_example.cpp
  DESTINATION ${CMAKE_INSTALL_DATADIR}/korvel_trader/examples)
