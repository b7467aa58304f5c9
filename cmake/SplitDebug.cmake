# Splits an executable into the copy the package ships and its debug file:
#   cmake -DEXE=... -DOUT=DIR -DOBJCOPY=... -DREADELF=... -P SplitDebug.cmake
# DIR/NAME is EXE without symbols, debug information or the compiler's
# comment, with a link to its debug file; DIR/debug/.build-id/XX/REST.debug
# holds what was taken out, under the executable's build ID, which is where
# debuggers look for it below /usr/lib/debug. The dynamic symbol table stays:
# stack traces name functions through it.
foreach(var EXE OUT OBJCOPY READELF)
  if(NOT ${var})
    message(FATAL_ERROR "SplitDebug.cmake: ${var} is not set")
  endif()
endforeach()

execute_process(COMMAND ${CMAKE_COMMAND} -E env LC_ALL=C ${READELF} -n ${EXE}
                OUTPUT_VARIABLE notes RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR NOT notes MATCHES "Build ID: ([0-9a-f][0-9a-f])([0-9a-f]+)")
  message(FATAL_ERROR "SplitDebug.cmake: ${EXE} has no build ID (readelf -n: ${rc})")
endif()
set(debug_dir ${OUT}/debug/.build-id/${CMAKE_MATCH_1})
set(debug_file ${debug_dir}/${CMAKE_MATCH_2}.debug)
get_filename_component(name ${EXE} NAME)

# Only this build's debug file may be packaged: an earlier build's goes.
file(REMOVE_RECURSE ${OUT}/debug)
file(MAKE_DIRECTORY ${debug_dir})
foreach(step
    "--only-keep-debug;${EXE};${debug_file}"
    "--strip-all;--remove-section=.comment;--remove-section=.note;--add-gnu-debuglink=${debug_file};${EXE};${OUT}/${name}.new")
  execute_process(COMMAND ${OBJCOPY} ${step} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "SplitDebug.cmake: objcopy ${step}: exit ${rc}")
  endif()
endforeach()
file(CHMOD ${debug_file} FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
file(RENAME ${OUT}/${name}.new ${OUT}/${name})
