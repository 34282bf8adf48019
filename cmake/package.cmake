# The Debian package (`make package`): the executable and its data files in the install root,
# the systemd unit, the tray's autostart entry, and maintainer scripts that prepare the
# directories, write the installer identity and start the service.

file(READ ${CMAKE_SOURCE_DIR}/resources/version.json QUORVAN_VERSION_JSON)
string(JSON QUORVAN_PRODUCT_VERSION GET "${QUORVAN_VERSION_JSON}" version)
set(QUORVAN_INSTALL_LOCATION "/opt/Quorvan AI Deskwright")
set(QUORVAN_PACKAGE_SCRIPTS ${CMAKE_BINARY_DIR}/package)

install(TARGETS quorvan-ai-deskwright RUNTIME DESTINATION "opt/Quorvan AI Deskwright"
  PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
# The windows, loaded by the window modes from lib/ beside the executable.
install(TARGETS quorvan_windows LIBRARY DESTINATION "opt/Quorvan AI Deskwright/lib"
  PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
# The PowerShell scripts under resources/windows belong to the Windows build only.
install(DIRECTORY ${CMAKE_SOURCE_DIR}/resources/ DESTINATION "opt/Quorvan AI Deskwright/resources"
  FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
  DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE
  PATTERN "windows" EXCLUDE)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/linux/quorvan-ai-deskwright.service DESTINATION lib/systemd/system)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/linux/quorvan-ai-deskwright.tmpfiles DESTINATION usr/lib/tmpfiles.d
  RENAME quorvan-ai-deskwright.conf)
# What pkexec asks for the elevated child: a repair, or control of the service.
install(FILES ${CMAKE_SOURCE_DIR}/packaging/linux/com.quorvan.deskwright.policy DESTINATION usr/share/polkit-1/actions
  PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

# The tray starts at every user's sign-in through the desktop's XDG autostart.
configure_file(${CMAKE_SOURCE_DIR}/packaging/linux/quorvan-ai-deskwright-tray.desktop.in
  ${QUORVAN_PACKAGE_SCRIPTS}/quorvan-ai-deskwright-tray.desktop @ONLY)
install(FILES ${QUORVAN_PACKAGE_SCRIPTS}/quorvan-ai-deskwright-tray.desktop DESTINATION etc/xdg/autostart
  PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

# The postinst carries the product code of this version, which the product-code tool computes.
add_custom_command(OUTPUT ${QUORVAN_PACKAGE_SCRIPTS}/postinst
  COMMAND ${CMAKE_COMMAND} -DPRODUCT_CODE_TOOL=$<TARGET_FILE:product-code> -DPRODUCT_VERSION=${QUORVAN_PRODUCT_VERSION}
          "-DINSTALL_LOCATION=${QUORVAN_INSTALL_LOCATION}" -DINPUT=${CMAKE_SOURCE_DIR}/packaging/linux/postinst.in
          -DOUTPUT=${QUORVAN_PACKAGE_SCRIPTS}/postinst -P ${CMAKE_SOURCE_DIR}/cmake/write_postinst.cmake
  DEPENDS product-code ${CMAKE_SOURCE_DIR}/packaging/linux/postinst.in ${CMAKE_SOURCE_DIR}/cmake/write_postinst.cmake
          ${CMAKE_SOURCE_DIR}/resources/version.json
  VERBATIM)
add_custom_target(debian_scripts ALL DEPENDS ${QUORVAN_PACKAGE_SCRIPTS}/postinst)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quorvan-ai-deskwright)
set(CPACK_PACKAGE_VERSION ${QUORVAN_PRODUCT_VERSION})
set(CPACK_PACKAGE_VENDOR "Quorvan")
set(CPACK_PACKAGE_CONTACT "Quorvan AI Deskwright maintainers <support@quorvan.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Prepares office multifunction printers for scanning and printing")
set(CPACK_PACKAGING_INSTALL_PREFIX "/")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The provisioning scripts drive these tools; pkexec, with polkitd deciding, elevates the repairs. The libraries the
# executable loads where they are used are not among its linked ones, so they are named here.
string(REGEX MATCH "^[0-9]+" QUORVAN_ICU_MAJOR "${ICU_VERSION}")
set(CPACK_DEBIAN_PACKAGE_DEPENDS
  "bash, jq, passwd, cups-client, pkexec, polkitd, libcups2, libsmbclient, libxml2, libicu${QUORVAN_ICU_MAJOR}")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "cups, samba")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  "${QUORVAN_PACKAGE_SCRIPTS}/postinst;${CMAKE_SOURCE_DIR}/packaging/linux/prerm;${CMAKE_SOURCE_DIR}/packaging/linux/postrm")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
include(CPack)
