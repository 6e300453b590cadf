# Windows programs load the system DLLs that are not Known DLLs (winhttp,
# crypt32, bcrypt, ...) only when first called, not from the import table:
# the import table is resolved before main runs, with the program's own
# folder searched first, so a winhttp.dll beside an installer in Downloads
# would be loaded. Called later, after main has limited the search to
# System32 (SetDefaultDllDirectories), they come from there only. The
# linker's dependent-load flag would do it for the import table itself, but
# Debian 12's binutils (2.40) has no such option and mingw-w64 10 writes no
# load configuration directory to hold it.
#
# ost_delay_import(<dll>) makes the target ost_delayed_<dll>: a delay-import
# library with every function of mingw-w64's import library lib<dll>.a, and
# the helper that loads the DLL on the first call.

if(NOT OST_MINGW)
  set(OST_MINGW x86_64-w64-mingw32)
endif()

function(ost_delay_import dll)
  set(target ost_delayed_${dll})
  if(TARGET ${target})
    return()
  endif()
  find_library(OST_IMPORT_LIB_${dll} NAMES lib${dll}.a REQUIRED)
  set(import_lib ${OST_IMPORT_LIB_${dll}})
  find_program(OST_MINGW_NM NAMES ${OST_MINGW}-nm REQUIRED)
  find_program(OST_MINGW_DLLTOOL NAMES ${OST_MINGW}-dlltool REQUIRED)
  execute_process(COMMAND ${OST_MINGW_NM} ${import_lib} OUTPUT_VARIABLE symbols RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${OST_MINGW_NM} ${import_lib} failed")
  endif()
  string(REGEX MATCHALL " I __imp_[A-Za-z0-9_@?$]+" imports "${symbols}")
  list(TRANSFORM imports REPLACE "^ I __imp_" "")
  list(REMOVE_DUPLICATES imports)
  list(SORT imports)
  if(NOT imports)
    message(FATAL_ERROR "${import_lib} names no function")
  endif()
  set(dir ${CMAKE_BINARY_DIR}/delay-import)
  file(MAKE_DIRECTORY ${dir})
  string(REPLACE ";" "\n" exports "${imports}")
  file(WRITE ${dir}/${dll}.def.new "LIBRARY ${dll}.dll\nEXPORTS\n${exports}\n")
  file(COPY_FILE ${dir}/${dll}.def.new ${dir}/${dll}.def ONLY_IF_DIFFERENT)
  file(REMOVE ${dir}/${dll}.def.new)
  set(lib ${dir}/lib${dll}_delay.a)
  add_custom_command(
    OUTPUT ${lib}
    COMMAND ${OST_MINGW_DLLTOOL} --input-def ${dir}/${dll}.def --dllname ${dll}.dll --output-delaylib ${lib}
    DEPENDS ${dir}/${dll}.def
    COMMENT "Delay-import library of ${dll}.dll"
    VERBATIM)
  add_custom_target(${target}_lib DEPENDS ${lib})
  add_library(${target} STATIC IMPORTED GLOBAL)
  set_target_properties(${target} PROPERTIES IMPORTED_LOCATION ${lib} INTERFACE_LINK_LIBRARIES delayimp)
  add_dependencies(${target} ${target}_lib)
  set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${import_lib})
endfunction()
