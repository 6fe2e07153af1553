# Installation, in two components:
#   Kalvor    libKalvor.so.1, its public headers under include/kalvor/, the
#             CMake package (find_package(Kalvor) -> Kalvor::Kalvor),
#             kalvor.pc and share/kalvor/tsan.supp;
#   Platform  our stand-ins for what a real system's platform provides: the
#             logging library libtlog.so.1 and the card driver library
#             libk7drv_so.so with the software card's test API (k7sim.h,
#             kalvor-platform.pc), as Kalvor::tlog and Kalvor::k7drv_so.
include(CMakePackageConfigHelpers)

set(KALVOR_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Kalvor)
set(KALVOR_PKGCONFIG_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

install(TARGETS Kalvor EXPORT KalvorTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Kalvor NAMELINK_COMPONENT Kalvor)
# Kalvor.h and exactly the headers it includes, in the same relative layout.
install(FILES Kalvor.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/kalvor COMPONENT Kalvor)
install(FILES dds/callbacks.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/kalvor/dds COMPONENT Kalvor)
install(FILES protocol/TTECardState.h protocol/TTERcvRawMessageQueue.h protocol/TTEServiceState.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/kalvor/protocol COMPONENT Kalvor)
install(EXPORT KalvorTargets NAMESPACE Kalvor:: DESTINATION ${KALVOR_CMAKE_DIR} COMPONENT Kalvor)
# For hosts that run under ThreadSanitizer: what the libraries the service
# uses (Fast DDS, Qt, glib) report about their own unseen locks.
install(FILES tests/sanitizers/tsan.supp DESTINATION ${CMAKE_INSTALL_DATADIR}/kalvor COMPONENT Kalvor)

configure_package_config_file(cmake/KalvorConfig.cmake.in ${PROJECT_BINARY_DIR}/KalvorConfig.cmake
  INSTALL_DESTINATION ${KALVOR_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/KalvorConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/KalvorConfig.cmake ${PROJECT_BINARY_DIR}/KalvorConfigVersion.cmake
        DESTINATION ${KALVOR_CMAKE_DIR} COMPONENT Kalvor)

configure_file(cmake/kalvor.pc.in ${PROJECT_BINARY_DIR}/kalvor.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/kalvor.pc DESTINATION ${KALVOR_PKGCONFIG_DIR} COMPONENT Kalvor)

# The stand-ins name their headers in the source tree for the programs of this
# tree; installed, only k7sim.h goes along.
get_target_property(_k7drv_defs k7drv_so INTERFACE_COMPILE_DEFINITIONS)
set_target_properties(k7drv_so PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES "$<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/platform/k7drv>;$<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>"
  INTERFACE_COMPILE_DEFINITIONS "$<BUILD_INTERFACE:${_k7drv_defs}>")
set_target_properties(tlog PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "$<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}>")
install(TARGETS tlog k7drv_so EXPORT KalvorPlatformTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Platform NAMELINK_COMPONENT Platform)
install(FILES platform/k7drv/k7sim.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/k7drv COMPONENT Platform)
install(EXPORT KalvorPlatformTargets NAMESPACE Kalvor:: DESTINATION ${KALVOR_CMAKE_DIR} COMPONENT Platform)
configure_file(cmake/kalvor-platform.pc.in ${PROJECT_BINARY_DIR}/kalvor-platform.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/kalvor-platform.pc DESTINATION ${KALVOR_PKGCONFIG_DIR} COMPONENT Platform)
