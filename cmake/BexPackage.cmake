# What `cmake --install` gives a vendor's build: find_package(Bex) with the
# imported targets Bex::client and Bex::bex, and pkg-config's bex-client.
include(CMakePackageConfigHelpers)
set(bex_package_directory ${CMAKE_INSTALL_LIBDIR}/cmake/Bex)

install(EXPORT BexTargets NAMESPACE Bex:: FILE BexTargets.cmake
        DESTINATION ${bex_package_directory} COMPONENT development)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/BexConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/BexConfig.cmake INSTALL_DESTINATION ${bex_package_directory})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/BexConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/BexConfig.cmake ${CMAKE_CURRENT_BINARY_DIR}/BexConfigVersion.cmake
        DESTINATION ${bex_package_directory} COMPONENT development)

# The prefix follows the .pc file, so that an install with --prefix elsewhere works.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(bex_pc_prefix "${CMAKE_INSTALL_PREFIX}")
else()
  file(RELATIVE_PATH bex_pc_up "/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/")
  string(REGEX REPLACE "/$" "" bex_pc_up "${bex_pc_up}")
  set(bex_pc_prefix "\${pcfiledir}/${bex_pc_up}")
endif()
set(bex_pc_sodium "")
if(BEX_UPDATE_KEY)
  set(bex_pc_sodium "-lsodium") # the library checks signed updates too
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/bex-client.pc.in ${CMAKE_CURRENT_BINARY_DIR}/bex-client.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/bex-client.pc
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT development)
