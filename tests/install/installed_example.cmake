# The installed example as a user takes it: copied out of <prefix>/share/korvel_trader/examples,
# configured as a project of its own with CMAKE_PREFIX_PATH=<prefix>, built, and run (it starts
# its simulated daemon in its own process and exits 0 once its order filled).
include(${CMAKE_CURRENT_LIST_DIR}/run_step.cmake)
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
file(COPY ${PREFIX}/${DATADIR}/korvel_trader/examples DESTINATION ${WORK})
run_step("configuring the example"
  COMMAND ${CMAKE_COMMAND} -S ${WORK}/examples -B ${WORK}/build -G ${GENERATOR}
          -DCMAKE_CXX_COMPILER=${CXX} -DCMAKE_BUILD_TYPE=RelWithDebInfo
          -DCMAKE_PREFIX_PATH=${PREFIX})
run_step("building the example" COMMAND ${CMAKE_COMMAND} --build ${WORK}/build --parallel 2)
run_step("running the example" COMMAND ${WORK}/build/engine_example OUTPUT out)
if(NOT out MATCHES "filled 1 lot")
  message(FATAL_ERROR "the example ran, but its order did not fill:\n${out}")
endif()
message(STATUS "${out}")
