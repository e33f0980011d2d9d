# Version resources and manifests for the Windows programs, install rules and
# CPack: a ZIP of the Windows programs, a .tar.gz and a .deb of the Linux ones.
set(kestrovan_programs
    "KestrovanUpdater|Installs a staged release of Kestrovan as a crash-safe transaction"
    "KestrovanDelta|Generates, inspects and applies Kestrovan delta packages"
    "KestrovanLauncher|Starts programs unelevated through the desktop shell")

foreach(entry IN LISTS kestrovan_programs)
  string(REPLACE "|" ";" fields "${entry}")
  list(GET fields 0 KV_TARGET)
  list(GET fields 1 KV_DESCRIPTION)
  if(NOT TARGET ${KV_TARGET})
    continue()
  endif()
  if(WIN32)
    set(gen ${CMAKE_BINARY_DIR}/resources/${KV_TARGET})
    set(KV_MANIFEST ${gen}.manifest)
    configure_file(${PROJECT_SOURCE_DIR}/cmake/windows/program.manifest.in ${KV_MANIFEST} @ONLY)
    configure_file(${PROJECT_SOURCE_DIR}/cmake/windows/program.rc.in ${gen}.rc @ONLY)
    target_sources(${KV_TARGET} PRIVATE ${gen}.rc)
  endif()
  install(TARGETS ${KV_TARGET} RUNTIME DESTINATION bin)
endforeach()

install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION share/doc/kestrovan)

# The launcher's PAM service. The .deb installs it as /etc/pam.d/kestrovan-launcher (an
# absolute destination, which the DEB generator stages); an archive cannot hold a path outside
# its prefix (CPack would install it on the building machine), so the .tar.gz leaves that
# component out and carries the file beside the documentation only.
if(TARGET KestrovanLauncher AND NOT WIN32)
  set(kestrovan_pam_service ${PROJECT_SOURCE_DIR}/launcher/pam/kestrovan-launcher)
  install(FILES ${kestrovan_pam_service} DESTINATION /etc/pam.d COMPONENT pam)
  install(FILES ${kestrovan_pam_service} DESTINATION share/doc/kestrovan)
  set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_BINARY_DIR}/cpack-options.cmake)
  file(CONFIGURE OUTPUT ${CPACK_PROJECT_CONFIG_FILE} CONTENT [[
if(NOT CPACK_GENERATOR STREQUAL "DEB")
  set(CPACK_INSTALL_CMAKE_PROJECTS "@CMAKE_BINARY_DIR@;@PROJECT_NAME@;Unspecified;/")
endif()
]] @ONLY)
endif()

set(CPACK_PACKAGE_NAME kestrovan)
set(CPACK_PACKAGE_VENDOR Kestrovan)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Kestrovan update system: updater, delta tool and launcher")
set(CPACK_PACKAGE_CONTACT "Kestrovan developers <dev@kestrovan.invalid>")
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_SYSTEM_NAME windows-x86_64)
else()
  set(CPACK_GENERATOR "TGZ;DEB")
  set(CPACK_SYSTEM_NAME linux-x86_64)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libzstd1, libssl3, libpam0g")
  set(CPACK_DEBIAN_PACKAGE_SECTION utils)
endif()
include(CPack)
