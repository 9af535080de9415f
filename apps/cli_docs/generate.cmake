# Writes a program's completion scripts and man page as the program prints them:
#   cmake -DPROGRAM=path -DOUT_DIR=dir -DNAME=name -P generate.cmake
# gives OUT_DIR/NAME.bash, OUT_DIR/_NAME (zsh) and OUT_DIR/NAME.1.
cmake_minimum_required(VERSION 3.25)
file(MAKE_DIRECTORY ${OUT_DIR})
foreach(_what "bash;--print-completion;bash;${NAME}.bash" "zsh;--print-completion;zsh;_${NAME}"
        "man;--print-man;;${NAME}.1")
  list(GET _what 1 _option)
  list(GET _what 2 _argument)
  list(GET _what 3 _file)
  set(_args ${_option})
  if(_argument)
    list(APPEND _args ${_argument})
  endif()
  execute_process(COMMAND ${PROGRAM} ${_args}
    OUTPUT_FILE ${OUT_DIR}/${_file}.tmp
    RESULT_VARIABLE _rc
    ERROR_VARIABLE _err)
  if(NOT _rc EQUAL 0)
    file(REMOVE ${OUT_DIR}/${_file}.tmp)
    message(FATAL_ERROR "${PROGRAM} ${_args} failed (${_rc}): ${_err}")
  endif()
  file(RENAME ${OUT_DIR}/${_file}.tmp ${OUT_DIR}/${_file})
endforeach()
