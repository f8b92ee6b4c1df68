# The user-interface files built into the server. Each name is a file of
# src/browser/production/, served under "/vorex/" by the browser routes; the
# contents are compiled into the executable as they stand at build time.
set(VOREX_UI_FILES
  index.html
  index_bundle-2019-07-02T18-48-01Z.js
  loader.css
  logo.svg
  favicon-16x16.png
  favicon-32x32.png
  favicon-96x96.png
  chrome.png
  firefox.png
  safari.png)

# vorex_embed_ui(<target>): adds to <target> a generated source that holds the
# files' bytes (assembled in with .incbin, so nothing is converted or copied)
# and the table `embeddedFiles` that ui_assets.cpp reads. A changed file
# rebuilds only that source.
function(vorex_embed_ui target)
  set(dir "${CMAKE_SOURCE_DIR}/src/browser/production")
  set(out "${CMAKE_BINARY_DIR}/generated/browser/ui_assets_data.cpp")
  set(asm "")
  set(decls "")
  set(rows "")
  set(deps "")
  set(i 0)
  foreach(name IN LISTS VOREX_UI_FILES)
    if(NOT EXISTS "${dir}/${name}")
      message(FATAL_ERROR "user-interface file ${dir}/${name} is missing")
    endif()
    string(APPEND asm "    \".balign 16\\n\"\n    \"vorex_ui_file_${i}:\\n\"\n    \".incbin \\\"${dir}/${name}\\\"\\n\"\n    \"vorex_ui_file_${i}_end:\\n\"\n")
    string(APPEND decls "extern \"C\" const unsigned char vorex_ui_file_${i}[], vorex_ui_file_${i}_end[];\n")
    string(APPEND rows "    {\"production/${name}\", vorex_ui_file_${i}, vorex_ui_file_${i}_end},\n")
    list(APPEND deps "${dir}/${name}")
    math(EXPR i "${i} + 1")
  endforeach()
  set(text "// Generated from src/browser/ui_assets.cmake: do not edit.\n#include \"browser/ui_assets_table.h\"\n\n")
  string(APPEND text "asm(\".pushsection .rodata,\\\"a\\\"\\n\"\n${asm}    \".popsection\\n\");\n\n${decls}\n")
  string(APPEND text "namespace vorex::browser {\n\nconst embeddedFile embeddedFiles[] = {\n${rows}};\n")
  string(APPEND text "const size_t embeddedFileCount = ${i};\n\n}  // namespace vorex::browser\n")
  file(CONFIGURE OUTPUT "${out}" CONTENT "${text}" @ONLY)
  set_source_files_properties("${out}" PROPERTIES OBJECT_DEPENDS "${deps}" SKIP_UNITY_BUILD_INCLUSION ON)
  target_sources(${target} PRIVATE "${out}")
endfunction()
