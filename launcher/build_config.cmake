# ost_write_build_config(<out.cpp> <patcher URL> <CA PEM file or ""> <website URL> [<automation> [<start grace ms>]])
# writes the launcher's build-time settings as a source file. `automation`
# (a true value) lets WebKitWebDriver drive the window when OSTREVAN_AUTOMATION=1;
# left out, the window ignores that variable. `start grace ms` is how long a
# launcher that replaced itself waits for the new build to keep running
# (8000 unless given: only the builds the window tests drive shorten it).
#
# launcher/CMakeLists.txt includes this file and calls the function while
# configuring; a build step that makes its CA first runs it as a script:
#   cmake -DOUT=... -DPATCHER_URL=... -DCA_FILE=... -DWEBSITE_URL=... [-DAUTOMATION=ON] [-DSTART_GRACE_MS=N] -P build_config.cmake
set(OST_BUILD_CONFIG_TEMPLATE ${CMAKE_CURRENT_LIST_DIR}/build_config.cpp.in)

function(ost_write_build_config out url ca_file website)
  set(OSTREVAN_PATCHER_URL "${url}")
  set(OSTREVAN_WEBSITE_URL "${website}")
  set(OST_AUTOMATION false)
  if(ARGC GREATER 4 AND ARGV4)
    set(OST_AUTOMATION true)
  endif()
  set(OST_START_GRACE_MS 8000)
  if(ARGC GREATER 5 AND ARGV5)
    set(OST_START_GRACE_MS ${ARGV5})
  endif()
  if(NOT OST_START_GRACE_MS MATCHES "^[0-9]+$")
    message(FATAL_ERROR "the start grace must be a number of milliseconds: ${OST_START_GRACE_MS}")
  endif()
  set(OST_PATCHER_CA64 "")
  if(ca_file)
    # Stored as unpadded URL-safe Base64, as the launcher decodes it at start.
    execute_process(COMMAND base64 -w0 ${ca_file} OUTPUT_VARIABLE OST_PATCHER_CA64 RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "cannot read ${ca_file}")
    endif()
    string(REPLACE "+" "-" OST_PATCHER_CA64 "${OST_PATCHER_CA64}")
    string(REPLACE "/" "_" OST_PATCHER_CA64 "${OST_PATCHER_CA64}")
    string(REPLACE "=" "" OST_PATCHER_CA64 "${OST_PATCHER_CA64}")
  endif()
  configure_file(${OST_BUILD_CONFIG_TEMPLATE} ${out} @ONLY)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE)
  ost_write_build_config("${OUT}" "${PATCHER_URL}" "${CA_FILE}" "${WEBSITE_URL}" "${AUTOMATION}" "${START_GRACE_MS}")
endif()
