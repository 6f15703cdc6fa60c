# The runtime packs of this build: the sample engine as the app pack, a node pack whose
# node.exe starts the system's node, and the build manifest the shell embeds. The packs
# land in <build>/packs, a folder DRAVIK_RUNTIME_PACKS can point at.

find_package(Python3 REQUIRED COMPONENTS Interpreter)
find_program(DRAVIK_SYSTEM_NODE node)

set(DRAVIK_UPDATE_SERVER_URL "https://update.norquel.com" CACHE STRING "Built-in update server address (https)")
set(DRAVIK_PACKS_DIR ${CMAKE_CURRENT_BINARY_DIR}/packs)
set(DRAVIK_PACK_APP_TREE ${PROJECT_SOURCE_DIR}/examples/engine CACHE PATH "App pack tree")

target_compile_definitions(dravik_shell PRIVATE DRAVIK_DEFAULT_SERVER_URL="${DRAVIK_UPDATE_SERVER_URL}")

# node.exe of the node pack: a script that runs the system's node.
set(node_tree ${CMAKE_CURRENT_BINARY_DIR}/packs-src/node)
set(node_exe_text "#!/bin/sh\n# Node.js pack stand-in: runs the system's node.\n")
if(DRAVIK_SYSTEM_NODE)
  string(APPEND node_exe_text "[ -x \"${DRAVIK_SYSTEM_NODE}\" ] && exec \"${DRAVIK_SYSTEM_NODE}\" \"$@\"\n")
endif()
string(APPEND node_exe_text "exec node \"$@\"\n")
file(CONFIGURE OUTPUT ${node_tree}/node.exe CONTENT "${node_exe_text}" @ONLY)
file(CHMOD ${node_tree}/node.exe PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
  WORLD_READ WORLD_EXECUTE)

set(node_version 22.14.0)
if(DRAVIK_SYSTEM_NODE)
  execute_process(COMMAND ${DRAVIK_SYSTEM_NODE} --version OUTPUT_VARIABLE v OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE rc ERROR_QUIET)
  if(rc EQUAL 0 AND v MATCHES "^v([0-9]+\\.[0-9]+\\.[0-9]+)$")
    set(node_version ${CMAKE_MATCH_1})
  endif()
endif()

if(NOT DRAVIK_TEST_NO_MANIFEST)
  file(GLOB_RECURSE app_inputs CONFIGURE_DEPENDS ${DRAVIK_PACK_APP_TREE}/*)
  set(manifest ${CMAKE_CURRENT_BINARY_DIR}/generated/build-manifest.json)
  add_custom_command(OUTPUT ${manifest}
    COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tools/mkpack.py --version ${PROJECT_VERSION}
      --node-version ${node_version} --app ${DRAVIK_PACK_APP_TREE} --node ${node_tree}
      --out ${DRAVIK_PACKS_DIR} --manifest ${manifest} --ui ${DRAVIK_UI_DIR} --preload ${PRELOAD_JS}
    DEPENDS ${PROJECT_SOURCE_DIR}/tools/mkpack.py ${app_inputs} ${node_tree}/node.exe
      ${DRAVIK_UI_FILES} ${GEN}/assets_inputs.txt ${PRELOAD_JS}
    COMMENT "Building the runtime packs and their build manifest" VERBATIM)
  embed_text(${CMAKE_CURRENT_BINARY_DIR}/generated/build_manifest.cpp dravik kBuildManifestText ${manifest})
  target_sources(dravik_shell PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/generated/build_manifest.cpp)
endif()
