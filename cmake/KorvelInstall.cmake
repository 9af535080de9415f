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
