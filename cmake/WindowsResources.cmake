# A Windows program's resources: the page's icon, the application's version (from the
# page's package.json) and the program's manifest, compiled from an .rc template in which
# @TDL_ICON_FILE@, @TDL_MANIFEST_FILE@, @TDL_VERSION@ and @TDL_VERSION_COMMAS@ are filled
# in. TDL_RESOURCE_DEPENDS in the caller's scope lists what the compiled file depends on,
# for another target that compiles the same file.
function(tdl_windows_resources TARGET TEMPLATE MANIFEST)
  enable_language(RC)
  file(READ ${PROJECT_SOURCE_DIR}/frontend/package.json package_json)
  string(JSON TDL_VERSION GET "${package_json}" version)
  string(REGEX MATCHALL "[0-9]+" parts "${TDL_VERSION}")
  list(APPEND parts 0 0 0 0)
  list(SUBLIST parts 0 4 parts)
  list(JOIN parts "," TDL_VERSION_COMMAS)
  set(TDL_ICON_FILE ${CMAKE_CURRENT_BINARY_DIR}/${TARGET}.ico)
  set(TDL_MANIFEST_FILE ${MANIFEST})
  set(icon_source ${PROJECT_SOURCE_DIR}/frontend/assets/app-icon.png)
  add_custom_command(OUTPUT ${TDL_ICON_FILE}
    COMMAND python3 ${PROJECT_SOURCE_DIR}/scripts/png-to-ico.py ${icon_source} ${TDL_ICON_FILE}
    DEPENDS ${icon_source} ${PROJECT_SOURCE_DIR}/scripts/png-to-ico.py)
  set(rc ${CMAKE_CURRENT_BINARY_DIR}/windows_resources.rc)
  configure_file(${TEMPLATE} ${rc} @ONLY)
  set_source_files_properties(${rc} PROPERTIES OBJECT_DEPENDS "${TDL_ICON_FILE};${TDL_MANIFEST_FILE}")
  target_sources(${TARGET} PRIVATE ${rc})
  set(TDL_RESOURCE_DEPENDS "${TDL_ICON_FILE};${TDL_MANIFEST_FILE}" PARENT_SCOPE)
endfunction()
