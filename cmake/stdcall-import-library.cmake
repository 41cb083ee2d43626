# The import library of a 32-bit DLL whose __stdcall exports carry their
# plain names. The linker's --kill-at drops the @N of the decorated names
# from the DLL's export table and from the import library it writes; but a
# C program built with qir.h refers to kq_init as kq_init@4 and would find
# no such symbol there. This import library is rebuilt from the decorated
# names, each mapped onto the plain export with the ordinal of the .def file
# (dlltool -k), so that such a program links and imports kq_init.
#
#   cmake -DNM=... -DDLLTOOL=... -DDEF=src/exports.def -DDLL=qir.dll
#         -DIMPLIB=libqir.dll.a -DOBJECTS="a.obj|b.obj|..." -P stdcall-import-library.cmake
foreach(var NM DLLTOOL DEF DLL IMPLIB OBJECTS)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "stdcall-import-library: ${var} not given")
  endif()
endforeach()
string(REPLACE "|" ";" objects "${OBJECTS}")

# The decorated names the objects define: "T _kq_init@4" gives kq_init@4.
execute_process(COMMAND ${NM} --defined-only ${objects}
                OUTPUT_VARIABLE symbols RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "stdcall-import-library: ${NM} failed")
endif()
string(REGEX MATCHALL "[ \t]T _[A-Za-z0-9_]+@[0-9]+" symbols "${symbols}")
set(decorated)
foreach(symbol IN LISTS symbols)
  string(REGEX REPLACE "^[ \t]T _" "" symbol "${symbol}")
  string(REGEX REPLACE "@[0-9]+$" "" plain "${symbol}")
  set(decorated_${plain} ${symbol})
endforeach()

# Every export of the .def file, "name @ordinal", under its decorated name.
file(STRINGS ${DEF} lines REGEX "^[ \t]+[A-Za-z_][A-Za-z0-9_]*[ \t]+@[0-9]+")
get_filename_component(dll_name ${DLL} NAME)
set(text "LIBRARY ${dll_name}\nEXPORTS\n")
foreach(line IN LISTS lines)
  string(REGEX REPLACE "^[ \t]+([A-Za-z0-9_]+)[ \t]+(@[0-9]+).*" "\\1;\\2" entry "${line}")
  list(GET entry 0 name)
  list(GET entry 1 ordinal)
  if(NOT DEFINED decorated_${name})
    message(FATAL_ERROR "stdcall-import-library: ${name} is not defined as a __stdcall function (no ${name}@N in the objects)")
  endif()
  string(APPEND text "    ${decorated_${name}} ${ordinal}\n")
endforeach()
list(LENGTH lines count)
if(count EQUAL 0)
  message(FATAL_ERROR "stdcall-import-library: no exports in ${DEF}")
endif()

set(def_out ${IMPLIB}.def)
file(WRITE ${def_out} "${text}")
execute_process(COMMAND ${DLLTOOL} -k -d ${def_out} -D ${dll_name} -l ${IMPLIB} RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "stdcall-import-library: ${DLLTOOL} failed")
endif()
