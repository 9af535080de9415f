# Installs the build into an empty prefix, as `cmake --install <build> --prefix <prefix>` does for
# a user, and checks that the package files are where a user looks for them.
include(${CMAKE_CURRENT_LIST_DIR}/run_step.cmake)
file(REMOVE_RECURSE ${PREFIX})
run_step("the installation" COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX})
foreach(f ${LIBDIR}/cmake/korvel_trader/korvel_traderConfig.cmake
          ${LIBDIR}/pkgconfig/korvel_trader.pc
          include/korvel_trader/log.hpp
          include/korvel_trader/gateways/updates.hpp
          include/korvel_trader/concurrent/keyed_store.hpp
          ${DATADIR}/korvel_trader/examples/CMakeLists.txt
          ${DATADIR}/korvel_trader/examples/engine_example.cpp)
  if(NOT EXISTS ${PREFIX}/${f})
    message(FATAL_ERROR "the installation has no ${f} under ${PREFIX}")
  endif()
endforeach()
