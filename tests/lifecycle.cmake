# Single-instance test host: a small program that runs the hand-off the way the
# shell's entry does, so the tests can start it as real processes. Its extension
# keeps it out of the test programs' *.cpp globs.
add_executable(single_instance_host ${CMAKE_CURRENT_SOURCE_DIR}/mirel/single_instance_host.cc)
target_link_libraries(single_instance_host PRIVATE dravik_shell)
if(TARGET test_mirel)
  add_dependencies(test_mirel single_instance_host)
  target_compile_definitions(test_mirel PRIVATE SINGLE_INSTANCE_HOST="$<TARGET_FILE:single_instance_host>")
endif()
