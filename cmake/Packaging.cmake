# The installed layout, from which the executable knows it is the packaged build: bin/quelzo, and its resources
# under share/quelzo (build_config.json, VERSION, build/launcher/logo.png, frontend/dist). `cpack` in the build
# tree makes a .deb (installed under /usr) and a .tar.gz (the same layout, runnable where it is unpacked).
set(QUELZO_PACKAGE_ENV "prod" CACHE STRING "Build environment written into the package's build_config.json")
set(QUELZO_UPDATE_PUBLISHER "Quelzo" CACHE STRING "Publisher whose signature the launcher requires on installers")
set(QUELZO_UPDATE_PUBLIC_KEY "" CACHE STRING
  "Base64 Ed25519 public key of that publisher; without one the launcher never runs a downloaded installer")

file(STRINGS ${CMAKE_SOURCE_DIR}/VERSION QUELZO_PACKAGE_VERSION LIMIT_COUNT 1)
string(STRIP "${QUELZO_PACKAGE_VERSION}" QUELZO_PACKAGE_VERSION)
string(TIMESTAMP QUELZO_BUILD_DATE "%Y-%m-%d" UTC)  # honours SOURCE_DATE_EPOCH

# The tree's build_config.json with the package's values; JSON text values need their quotes and backslashes escaped.
function(quelzo_json_text value out)
  string(REPLACE "\\" "\\\\" value "${value}")
  string(REPLACE "\"" "\\\"" value "${value}")
  set(${out} "\"${value}\"" PARENT_SCOPE)
endfunction()
file(READ ${CMAKE_SOURCE_DIR}/build_config.json package_config)
foreach(entry IN ITEMS "env;QUELZO_PACKAGE_ENV" "build_date;QUELZO_BUILD_DATE"
                       "update_publisher;QUELZO_UPDATE_PUBLISHER" "update_public_key;QUELZO_UPDATE_PUBLIC_KEY")
  list(GET entry 0 key)
  list(GET entry 1 variable)
  quelzo_json_text("${${variable}}" text)
  string(JSON package_config SET "${package_config}" ${key} "${text}")
endforeach()
file(WRITE ${CMAKE_BINARY_DIR}/package/build_config.json "${package_config}\n")

install(TARGETS quelzo RUNTIME DESTINATION bin)
install(FILES ${CMAKE_BINARY_DIR}/package/build_config.json ${CMAKE_SOURCE_DIR}/VERSION DESTINATION share/quelzo)
install(FILES ${CMAKE_SOURCE_DIR}/build/launcher/logo.png DESTINATION share/quelzo/build/launcher)
install(DIRECTORY ${CMAKE_SOURCE_DIR}/frontend/dist DESTINATION share/quelzo/frontend)

set(CPACK_GENERATOR "DEB;TGZ")
set(CPACK_PACKAGE_NAME quelzo)
set(CPACK_PACKAGE_VERSION ${QUELZO_PACKAGE_VERSION})
set(CPACK_PACKAGE_VENDOR "Quelzo")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Laser-rifle practice: a webcam scores every shot, a browser shows it")
set(CPACK_PACKAGE_CONTACT "Quelzo Desktop developers")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)           # quelzo_<version>_<arch>.deb
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)            # Depends from the libraries the executable links
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "xdg-utils")  # opening the address in the browser
set(CPACK_PACKAGE_FILE_NAME "quelzo-${QUELZO_PACKAGE_VERSION}-linux-${CMAKE_SYSTEM_PROCESSOR}")  # the .tar.gz
include(CPack)
