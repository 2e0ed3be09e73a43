# qv_embed_mozilla_roots(<target>)
# Adds to <target> a generated source holding the Mozilla root certificates of
# Debian's ca-certificates package as PEM texts (see src/net/mozilla_roots.h).
# The source is regenerated when a certificate file or this script changes.
set(QV_MOZILLA_ROOTS_DIR "/usr/share/ca-certificates/mozilla" CACHE PATH
    "Directory of the Mozilla root certificates (Debian ca-certificates)")

function(qv_embed_mozilla_roots target)
  file(GLOB roots CONFIGURE_DEPENDS "${QV_MOZILLA_ROOTS_DIR}/*.crt")
  if(NOT roots)
    message(FATAL_ERROR "No root certificates in ${QV_MOZILLA_ROOTS_DIR}: install ca-certificates")
  endif()
  set(out "${CMAKE_CURRENT_BINARY_DIR}/generated/mozilla_roots.cpp")
  add_custom_command(
    OUTPUT "${out}"
    COMMAND ${CMAKE_COMMAND} -DROOTS_DIR=${QV_MOZILLA_ROOTS_DIR} -DOUT=${out}
            -P "${PROJECT_SOURCE_DIR}/cmake/EmbedMozillaRootsScript.cmake"
    DEPENDS ${roots} "${PROJECT_SOURCE_DIR}/cmake/EmbedMozillaRootsScript.cmake"
    COMMENT "Embedding ${QV_MOZILLA_ROOTS_DIR} root certificates"
    VERBATIM)
  target_sources(${target} PRIVATE "${out}")
endfunction()
