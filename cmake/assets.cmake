include(${CMAKE_CURRENT_LIST_DIR}/embed.cmake)
set(GEN ${CMAKE_CURRENT_BINARY_DIR}/generated)
file(MAKE_DIRECTORY ${GEN})

# The page-side __MIREL__ global.
embed_text(${GEN}/mirel_js.cpp mirel::js kGlobalApiScript ${PROJECT_SOURCE_DIR}/mirel/js/global_api.js)
set(MIREL_JS_SOURCE ${GEN}/mirel_js.cpp)

# The embedded front-end: every file of the front-end folder, packed by assetpack (a host
# tool) into generated/assets_data.cpp + assets_data.bin, which define dravik::EMBEDDED_ASSETS
# (src/app/embedded_assets.hpp).
set(DRAVIK_UI_DIR ${PROJECT_SOURCE_DIR}/context/ui CACHE PATH "Front-end folder embedded into the shell")

add_executable(assetpack ${PROJECT_SOURCE_DIR}/tools/assetpack.cpp)
target_link_libraries(assetpack PRIVATE PkgConfig::BROTLI OpenSSL::Crypto fmt::fmt Threads::Threads)

file(GLOB_RECURSE DRAVIK_UI_FILES CONFIGURE_DEPENDS LIST_DIRECTORIES false ${DRAVIK_UI_DIR}/*)
# The file list as a file of its own that changes only when the list does, so removing a
# file re-runs the packer too (a dependency that vanishes does not).
string(JOIN "\n" ui_list ${DRAVIK_UI_FILES})
set(ui_list_file ${GEN}/assets_inputs.txt)
set(ui_list_old "")
if(EXISTS ${ui_list_file})
  file(READ ${ui_list_file} ui_list_old)
endif()
if(NOT ui_list_old STREQUAL ui_list)
  file(WRITE ${ui_list_file} "${ui_list}")
endif()

add_custom_command(OUTPUT ${GEN}/assets_data.cpp ${GEN}/assets_data.bin
  COMMAND assetpack ${DRAVIK_UI_DIR} ${GEN}/assets_data.cpp ${GEN}/assets_data.bin
  DEPENDS assetpack ${DRAVIK_UI_FILES} ${ui_list_file}
  COMMENT "Packing the front-end assets from ${DRAVIK_UI_DIR}"
  VERBATIM)
# The object pulls the binary in with .incbin.
set_source_files_properties(${GEN}/assets_data.cpp PROPERTIES OBJECT_DEPENDS ${GEN}/assets_data.bin)

set(DRAVIK_ASSETS_SOURCE ${GEN}/assets_data.cpp)
set(DRAVIK_GENERATED_SOURCES "")
