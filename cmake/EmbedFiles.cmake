# ost_embed_files(<out.cpp> <ns::function> <files...>): a build step that
# writes <out.cpp> holding the files' bytes (see embed_files.cmake), run again
# whenever one of the files changes.
set(OST_EMBED_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/embed_files.cmake)

function(ost_embed_files out function)
  set(files ${ARGN})
  string(REPLACE ";" "|" joined "${files}")
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DOUT=${out} -DFUNCTION=${function} -DFILES=${joined} -P ${OST_EMBED_SCRIPT}
    DEPENDS ${files} ${OST_EMBED_SCRIPT}
    COMMENT "Embedding ${function}"
    VERBATIM)
endfunction()
