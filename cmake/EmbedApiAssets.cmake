# qv_embed_api_assets(<target>)
# Adds to <target> a generated source holding the two HTML pages of the local
# HTTP interface (src/api/assets/control_panel.html and docs.html) as raw byte
# arrays, reached through src/api/assets/embedded_assets.h. The source is
# regenerated when a page or the generator script changes.
function(qv_embed_api_assets target)
  set(dir "${PROJECT_SOURCE_DIR}/src/api/assets")
  set(pages "${dir}/control_panel.html" "${dir}/docs.html")
  set(script "${PROJECT_SOURCE_DIR}/cmake/EmbedApiAssetsScript.cmake")
  set(out "${CMAKE_CURRENT_BINARY_DIR}/generated/api_assets.cpp")
  add_custom_command(
    OUTPUT "${out}"
    COMMAND ${CMAKE_COMMAND} -DASSETS_DIR=${dir} -DOUT=${out} -P "${script}"
    DEPENDS ${pages} "${script}"
    COMMENT "Embedding the control panel and documentation pages"
    VERBATIM)
  target_sources(${target} PRIVATE "${out}")
endfunction()
