# The runtime packs of this build: the sample engine as the app pack, a node pack holding
# the system's real node binary as node.exe (as a shipped pack holds one), and the build
# manifest the shell embeds. The packs land in <build>/packs, a folder DRAVIK_RUNTIME_PACKS
# can point at.

find_package(Python3 REQUIRED COMPONENTS Interpreter)
find_program(DRAVIK_SYSTEM_NODE node REQUIRED)
file(REAL_PATH ${DRAVIK_SYSTEM_NODE} system_node_binary)

set(DRAVIK_UPDATE_SERVER_URL "https://update.norquel.com" CACHE STRING "Built-in update server address (https)")
set(DRAVIK_PACKS_DIR ${CMAKE_CURRENT_BINARY_DIR}/packs)
set(DRAVIK_PACK_APP_TREE ${PROJECT_SOURCE_DIR}/examples/engine CACHE PATH "App pack tree")

target_compile_definitions(dravik_shell PRIVATE DRAVIK_DEFAULT_SERVER_URL="${DRAVIK_UPDATE_SERVER_URL}")

# node.exe of the node pack: a copy of the system's node, renewed when that changes.
set(node_tree ${CMAKE_CURRENT_BINARY_DIR}/packs-src/node)
add_custom_command(OUTPUT ${node_tree}/node.exe
  COMMAND ${CMAKE_COMMAND} -E make_directory ${node_tree}
  COMMAND ${CMAKE_COMMAND} -E copy ${system_node_binary} ${node_tree}/node.exe
  DEPENDS ${system_node_binary}
  COMMENT "Copying the system's node into the node pack" VERBATIM)

set(node_version 22.14.0)
execute_process(COMMAND ${system_node_binary} --version OUTPUT_VARIABLE v OUTPUT_STRIP_TRAILING_WHITESPACE
  RESULT_VARIABLE rc ERROR_QUIET)
if(rc EQUAL 0 AND v MATCHES "^v([0-9]+\\.[0-9]+\\.[0-9]+)$")
  set(node_version ${CMAKE_MATCH_1})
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
