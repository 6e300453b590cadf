cmake_minimum_required(VERSION 3.25)
# cmake -DOBJDUMP=... -DPROGRAMS="a.exe|b.exe" -DPROBE=probe.exe -DPROBE_DLL=name.dll
#       [-DSTARTED_ANYWHERE="a.exe|..."] -P check_imports.cmake
#
# Reads the import table of each program (objdump -p) and fails on any DLL
# outside those every Windows has. The probe imports a DLL of the build's own
# and must be refused for exactly that one, or the check itself is broken.
#
# The programs of STARTED_ANYWHERE may be started from a folder that anyone
# can put a DLL in (Downloads): their import table, which Windows resolves
# with the program's folder first, may name Known DLLs only (those Windows
# always takes from System32). Delay-loaded DLLs are not in it.

# DLLs of every Windows since 10. No C++ runtime, libgcc or winpthread DLL:
# those are linked into the programs.
set(SYSTEM_DLLS
  kernel32.dll user32.dll gdi32.dll advapi32.dll bcrypt.dll crypt32.dll winhttp.dll ole32.dll
  oleaut32.dll shell32.dll shlwapi.dll comctl32.dll comdlg32.dll ws2_32.dll msvcrt.dll ntdll.dll
  version.dll userenv.dll secur32.dll rpcrt4.dll iphlpapi.dll dnsapi.dll)

# HKLM\SYSTEM\CurrentControlSet\Control\Session Manager\KnownDLLs of
# Windows 10 and 11, and ntdll.dll, which every process has before any other.
set(KNOWN_DLLS
  advapi32.dll clbcatq.dll combase.dll comdlg32.dll coml2.dll difxapi.dll gdi32.dll gdiplus.dll imagehlp.dll
  imm32.dll kernel32.dll msctf.dll msvcrt.dll normaliz.dll nsi.dll ole32.dll oleaut32.dll psapi.dll rpcrt4.dll
  sechost.dll setupapi.dll shcore.dll shell32.dll shlwapi.dll user32.dll wldap32.dll ws2_32.dll ntdll.dll)

# The DLLs a program imports, lower-cased, into `out`.
function(imports_of program out)
  execute_process(COMMAND ${OBJDUMP} -p ${program} OUTPUT_VARIABLE dump RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${OBJDUMP} -p ${program} failed: ${err}")
  endif()
  # The import table only: delay-loaded DLLs come after it, when objdump shows them.
  string(REGEX REPLACE "[Dd]elay [Ii]mport [Tt]ables.*" "" dump "${dump}")
  string(REGEX MATCHALL "DLL Name: [^\r\n]+" lines "${dump}")
  set(dlls "")
  foreach(line ${lines})
    string(REGEX REPLACE "^DLL Name: " "" dll "${line}")
    string(STRIP "${dll}" dll)
    string(TOLOWER "${dll}" dll)
    list(APPEND dlls ${dll})
  endforeach()
  set(${out} ${dlls} PARENT_SCOPE)
endfunction()

# The DLLs of `dlls` that the list named `allowed` does not hold, into `out`.
function(not_in dlls allowed out)
  set(left "")
  foreach(dll ${dlls})
    if(NOT dll IN_LIST ${allowed})
      list(APPEND left ${dll})
    endif()
  endforeach()
  set(${out} ${left} PARENT_SCOPE)
endfunction()

imports_of(${PROBE} probe_dlls)
not_in("${probe_dlls}" SYSTEM_DLLS probe_foreign)
string(TOLOWER "${PROBE_DLL}" probe_dll)
if(NOT probe_foreign STREQUAL probe_dll)
  message(FATAL_ERROR "the probe ${PROBE} imports ${probe_dlls}: the check should have refused ${probe_dll} alone, "
                      "it refused '${probe_foreign}'")
endif()

not_in("${probe_dlls}" KNOWN_DLLS probe_unknown)
if(NOT probe_unknown STREQUAL probe_dll)
  message(FATAL_ERROR "the probe ${PROBE} imports ${probe_dlls}: the Known DLL check should have refused ${probe_dll} "
                      "alone, it refused '${probe_unknown}'")
endif()

string(REPLACE "|" ";" PROGRAMS "${PROGRAMS}")
list(LENGTH PROGRAMS count)
if(count EQUAL 0)
  message(FATAL_ERROR "no program to check")
endif()
set(failed "")
foreach(program ${PROGRAMS})
  imports_of(${program} dlls)
  if(NOT dlls)
    list(APPEND failed "${program}: no import table read")
    continue()
  endif()
  not_in("${dlls}" SYSTEM_DLLS foreign)
  get_filename_component(name ${program} NAME)
  if(foreign)
    list(APPEND failed "${name} imports ${foreign}")
  else()
    message(STATUS "${name}: ${dlls}")
  endif()
endforeach()
string(REPLACE "|" ";" STARTED_ANYWHERE "${STARTED_ANYWHERE}")
foreach(program ${STARTED_ANYWHERE})
  imports_of(${program} dlls)
  not_in("${dlls}" KNOWN_DLLS unknown)
  get_filename_component(name ${program} NAME)
  if(NOT dlls)
    list(APPEND failed "${program}: no import table read")
  elseif(unknown)
    string(REPLACE ";" ", " unknown "${unknown}")
    list(APPEND failed "${name} imports ${unknown}, not Known DLLs: a DLL of such a name beside it is loaded")
  endif()
endforeach()
if(failed)
  string(REPLACE ";" "\n  " failed "${failed}")
  message(FATAL_ERROR "DLLs that not every Windows has, or that may be planted:\n  ${failed}")
endif()
message(STATUS "${count} programs import only the system's DLLs")
