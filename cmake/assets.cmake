include(${CMAKE_CURRENT_LIST_DIR}/embed.cmake)
set(GEN ${CMAKE_CURRENT_BINARY_DIR}/generated)
file(MAKE_DIRECTORY ${GEN})

# The page-side __MIREL__ global.
embed_text(${GEN}/mirel_js.cpp mirel::js kGlobalApiScript ${PROJECT_SOURCE_DIR}/mirel/js/global_api.js)
set(MIREL_JS_SOURCE ${GEN}/mirel_js.cpp)

# The embedded front-end (filled in by the asset packer).
set(DRAVIK_ASSETS_SOURCE "")
set(DRAVIK_GENERATED_SOURCES "")
