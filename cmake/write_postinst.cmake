# Fills the postinst template with this version's installer identity.
foreach(code PRODUCT UPGRADE)
  string(TOLOWER ${code} option)
  execute_process(COMMAND ${PRODUCT_CODE_TOOL} --${option}-code OUTPUT_VARIABLE ${code}_CODE
                  RESULT_VARIABLE result OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT result EQUAL 0 OR NOT ${code}_CODE MATCHES "^{[0-9A-F-]+}$")
    message(FATAL_ERROR "product-code --${option}-code failed: ${result} ${${code}_CODE}")
  endif()
endforeach()
configure_file(${INPUT} ${OUTPUT} @ONLY FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
               GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
