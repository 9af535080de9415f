# Build options shared by every target of the project, as interface targets (no global flags).

add_library(korvel_options INTERFACE)
target_compile_features(korvel_options INTERFACE cxx_std_20)
# GCC 12 reports -Wrestrict inside libstdc++'s std::string at -O2 where there is no overlap (GCC
# bug 105329), so that one check is off; -Wnull-dereference is left out for the same reason (false
# reports through inlined asio and GoogleTest code).
target_compile_options(korvel_options INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast -Wcast-align
  -Wunused -Woverloaded-virtual -Wformat=2 -Wimplicit-fallthrough
  $<$<CXX_COMPILER_ID:GNU>:-Wno-restrict>
  $<$<BOOL:${KORVEL_WERROR}>:-Werror>)

if(KORVEL_SANITIZE)
  string(REPLACE "," ";" _san_list "${KORVEL_SANITIZE}")
  set(_san_flags -fsanitize=${KORVEL_SANITIZE} -fno-omit-frame-pointer -g)
  if("undefined" IN_LIST _san_list)
    list(APPEND _san_flags -fno-sanitize-recover=undefined)
  endif()
  target_compile_options(korvel_options INTERFACE ${_san_flags})
  target_link_options(korvel_options INTERFACE -fsanitize=${KORVEL_SANITIZE})
endif()

# Generated and third-party code: the language level and sanitizers, but not the warnings.
add_library(korvel_options_relaxed INTERFACE)
target_compile_features(korvel_options_relaxed INTERFACE cxx_std_20)
if(KORVEL_SANITIZE)
  target_compile_options(korvel_options_relaxed INTERFACE ${_san_flags})
  target_link_options(korvel_options_relaxed INTERFACE -fsanitize=${KORVEL_SANITIZE})
endif()

# korvel_add_library(<name> ALIAS <ns::name> SOURCES ... PUBLIC_LIBS ... PRIVATE_LIBS ...)
function(korvel_add_library name)
  cmake_parse_arguments(ARG "" "ALIAS" "SOURCES;PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
  add_library(${name} ${ARG_SOURCES})
  if(ARG_ALIAS)
    add_library(${ARG_ALIAS} ALIAS ${name})
    # Installed as the alias's name: korvel::core, korvel::futu_gateway, ...
    string(REGEX REPLACE "^.*::" "" _export_name "${ARG_ALIAS}")
    set_target_properties(${name} PROPERTIES EXPORT_NAME ${_export_name})
  endif()
  target_include_directories(${name} PUBLIC
    $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  target_link_libraries(${name} PUBLIC ${ARG_PUBLIC_LIBS} PRIVATE korvel_options ${ARG_PRIVATE_LIBS})
  target_compile_features(${name} PUBLIC cxx_std_20)
  set_property(GLOBAL APPEND PROPERTY KORVEL_EXPORTED_TARGETS ${name})
endfunction()
