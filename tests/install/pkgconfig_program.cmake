# Builds and runs a program with the flags pkg-config gives for the installed korvel_trader.pc.
include(${CMAKE_CURRENT_LIST_DIR}/run_step.cmake)
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
set(ENV{PKG_CONFIG_PATH} ${PREFIX}/${LIBDIR}/pkgconfig)

# The file names the prefix it was installed to.
run_step("pkg-config --variable=prefix" COMMAND ${PKG_CONFIG} --variable=prefix korvel_trader
  OUTPUT prefix)
string(STRIP "${prefix}" prefix)
if(NOT prefix STREQUAL PREFIX)
  message(FATAL_ERROR "korvel_trader.pc names the prefix '${prefix}', installed to '${PREFIX}'")
endif()
run_step("pkg-config --print-requires" COMMAND ${PKG_CONFIG} --print-requires korvel_trader
  OUTPUT requires)
foreach(m protobuf fmt libcrypto)
  if(NOT requires MATCHES "(^|\n)${m}")
    message(FATAL_ERROR "korvel_trader.pc does not require ${m}:\n${requires}")
  endif()
endforeach()

run_step("pkg-config --cflags --libs" COMMAND ${PKG_CONFIG} --cflags --libs korvel_trader
  OUTPUT flags)
string(STRIP "${flags}" flags)
separate_arguments(flag_list UNIX_COMMAND "${flags}")
run_step("compiling and linking with pkg-config's flags (${flags})"
  COMMAND ${CXX} -std=c++20 ${SOURCE} -o ${WORK}/program ${flag_list})
run_step("the program" COMMAND ${WORK}/program OUTPUT out)
message(STATUS "${out}")
