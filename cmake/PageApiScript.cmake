# Compiles the page API script into a header as a string: page_api_js.hpp
# under OUT_DIR/shell.
function(kel_generate_page_api_header OUT_DIR)
  set(script ${PROJECT_SOURCE_DIR}/src/shell/page_api.js)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${script})
  file(READ ${script} KEL_PAGE_API_JS)
  file(CONFIGURE OUTPUT ${OUT_DIR}/shell/page_api_js.hpp
    CONTENT "#pragma once\n#include <string_view>\nnamespace shell::bridge {\ninline constexpr std::string_view page_api_js = R\"kelpageapi(${KEL_PAGE_API_JS})kelpageapi\";\n}\n"
    @ONLY)
endfunction()
