# The application bundle and its update archive, as a release ships them:
#   build/Quorrel.app/Contents/Info.plist
#   build/Quorrel.app/Contents/MacOS/Quorrel            (launcher)
#   build/Quorrel.app/Contents/Resources/quorrel-<arch> (the agent)
#   build/Quorrel.app/Contents/Resources/xray-<arch>    (the proxy core)
# and build/Quorrel-mac.zip, whose entries all begin with "Quorrel.app/".
set(QUORREL_XRAY_PATH "${CMAKE_BINARY_DIR}/xray-${QUORREL_ARCH}" CACHE FILEPATH
    "Proxy-core executable to ship in the bundle")

add_executable(quorrel_launcher "${CMAKE_SOURCE_DIR}/cmake/launcher.cpp")
target_link_libraries(quorrel_launcher PRIVATE quorrel_platform)

set(QUORREL_BUNDLE "${CMAKE_BINARY_DIR}/Quorrel.app")
set(QUORREL_RELEASE_ZIP "${CMAKE_BINARY_DIR}/Quorrel-mac.zip")
set(QUORREL_BUNDLE_STAMP "${CMAKE_BINARY_DIR}/bundle.stamp")
configure_file("${CMAKE_SOURCE_DIR}/cmake/Info.plist.in" "${CMAKE_BINARY_DIR}/Info.plist" @ONLY)

# Assembled from scratch every time, so nothing of an older layout lingers.
add_custom_command(
  OUTPUT "${QUORREL_BUNDLE_STAMP}"
  COMMAND ${CMAKE_COMMAND} -E rm -rf "${QUORREL_BUNDLE}"
  COMMAND ${CMAKE_COMMAND} -E make_directory "${QUORREL_BUNDLE}/Contents/MacOS"
          "${QUORREL_BUNDLE}/Contents/Resources"
  COMMAND ${CMAKE_COMMAND} -E copy "${CMAKE_BINARY_DIR}/Info.plist"
          "${QUORREL_BUNDLE}/Contents/Info.plist"
  COMMAND ${CMAKE_COMMAND} -E copy "$<TARGET_FILE:quorrel_launcher>"
          "${QUORREL_BUNDLE}/Contents/MacOS/Quorrel"
  COMMAND ${CMAKE_COMMAND} -E copy "$<TARGET_FILE:quorrel_agent>"
          "${QUORREL_BUNDLE}/Contents/Resources/quorrel-${QUORREL_ARCH}"
  COMMAND ${CMAKE_COMMAND} -E copy "${QUORREL_XRAY_PATH}"
          "${QUORREL_BUNDLE}/Contents/Resources/xray-${QUORREL_ARCH}"
  COMMAND ${CMAKE_COMMAND} -E touch "${QUORREL_BUNDLE_STAMP}"
  DEPENDS quorrel_launcher quorrel_agent "${QUORREL_XRAY_PATH}"
          "${CMAKE_BINARY_DIR}/Info.plist"
  COMMENT "Assembling Quorrel.app")
add_custom_target(bundle DEPENDS "${QUORREL_BUNDLE_STAMP}")

add_custom_command(
  OUTPUT "${QUORREL_RELEASE_ZIP}"
  COMMAND ${CMAKE_COMMAND} -E rm -f "${QUORREL_RELEASE_ZIP}"
  COMMAND ${CMAKE_COMMAND} -E tar cf "${QUORREL_RELEASE_ZIP}" --format=zip Quorrel.app
  WORKING_DIRECTORY "${CMAKE_BINARY_DIR}"
  DEPENDS "${QUORREL_BUNDLE_STAMP}"
  COMMENT "Packing Quorrel-mac.zip")
add_custom_target(release-zip DEPENDS "${QUORREL_RELEASE_ZIP}")

# The update tests install and restart the real bundle and release archive;
# their test executable is defined later, in tests/.
function(quorrel_bundle_for_tests)
  if(TARGET update_bundle_update_serial_test)
    add_dependencies(update_bundle_update_serial_test release-zip)
  endif()
endfunction()
cmake_language(DEFER DIRECTORY "${CMAKE_SOURCE_DIR}" CALL quorrel_bundle_for_tests)

# The build's check of a Mac update archive (scripts/build-mac), a program of
# this system that runs the agent's own unpack and staged-bundle check.
add_executable(quorrel_mac_archive_check EXCLUDE_FROM_ALL "${CMAKE_SOURCE_DIR}/cmake/mac/archive_check.cpp")
target_link_libraries(quorrel_mac_archive_check PRIVATE quorrel_update)
