# embed_text(<out.cpp> <namespace> <symbol> <input>): a text file as a std::string_view constant.
function(embed_text out ns sym input)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DIN=${input} -DOUT=${out} -DNS=${ns} -DSYM=${sym} -P ${PROJECT_SOURCE_DIR}/cmake/embed_run.cmake
    DEPENDS ${input} ${PROJECT_SOURCE_DIR}/cmake/embed_run.cmake VERBATIM)
endfunction()
