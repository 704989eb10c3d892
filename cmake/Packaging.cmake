# Install rules and Debian packages (scripts/package.sh builds them into
# build/pkg/): ktv-cash, the counter terminal with its kiosk session;
# ktv-shixuqi, the sequencer agent; ktv-world, the replacement cloud, the
# device simulators and the demo venue, for trying a counter PC with no
# cloud.
#
# Programs and their read-only files go to /usr/lib/ktv/<program>/, which
# the programs cannot write: what they write goes to their data folder
# (src/foundation/DataFolder.h). Their deployment settings are the conffile
# /etc/ktv/<program>/deployment.json, kept across upgrades.

set(KTV_PKG_DIR ${CMAKE_SOURCE_DIR}/packaging)
set(KTV_PKG_STAGE ${CMAKE_BINARY_DIR}/pkg-stage)

# /usr/bin names: symbolic links to the programs (a program finds its folder
# through /proc/self/exe, so the link still finds /usr/lib/ktv/<program>).
file(MAKE_DIRECTORY ${KTV_PKG_STAGE}/bin)
file(CREATE_LINK ../lib/ktv/cash/cash ${KTV_PKG_STAGE}/bin/ktv-cash SYMBOLIC)
file(CREATE_LINK ../lib/ktv/shixuqi/shixuqi ${KTV_PKG_STAGE}/bin/ktv-shixuqi SYMBOLIC)

# Each package's changelog (changelog.Debian.gz: the version has a Debian
# revision), compressed without a time stamp as Debian wants it.
find_program(KTV_GZIP gzip REQUIRED)
string(TIMESTAMP KTV_PKG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
foreach(pkg ktv-cash ktv-shixuqi ktv-world)
  file(MAKE_DIRECTORY ${KTV_PKG_STAGE}/doc/${pkg})
  configure_file(${KTV_PKG_DIR}/changelog.in ${KTV_PKG_STAGE}/doc/${pkg}/changelog @ONLY)
  execute_process(COMMAND ${KTV_GZIP} -9nf ${KTV_PKG_STAGE}/doc/${pkg}/changelog)
endforeach()

# --- ktv-cash -------------------------------------------------------------
install(TARGETS cash RUNTIME DESTINATION lib/ktv/cash COMPONENT cash)
install(FILES ${CMAKE_SOURCE_DIR}/apps/cash/loading.gif DESTINATION lib/ktv/cash COMPONENT cash)
install(FILES ${KTV_PKG_STAGE}/bin/ktv-cash DESTINATION bin COMPONENT cash)
install(FILES ${CMAKE_BINARY_DIR}/bin/deployment.json DESTINATION /etc/ktv/cash COMPONENT cash)
install(PROGRAMS ${KTV_PKG_DIR}/kiosk-session DESTINATION lib/ktv/cash COMPONENT cash)
install(FILES ${KTV_PKG_DIR}/ktv-cash-kiosk.service DESTINATION /lib/systemd/system COMPONENT cash)
install(FILES ${KTV_PKG_DIR}/pam-ktv-kiosk DESTINATION /etc/pam.d RENAME ktv-kiosk COMPONENT cash)
install(FILES ${KTV_PKG_DIR}/copyright DESTINATION share/doc/ktv-cash COMPONENT cash)
install(FILES ${KTV_PKG_STAGE}/doc/ktv-cash/changelog.gz DESTINATION share/doc/ktv-cash
        RENAME changelog.Debian.gz COMPONENT cash)

# --- ktv-shixuqi ----------------------------------------------------------
install(TARGETS shixuqi RUNTIME DESTINATION lib/ktv/shixuqi COMPONENT shixuqi)
install(FILES ${CMAKE_SOURCE_DIR}/apps/cash/loading.gif DESTINATION lib/ktv/shixuqi COMPONENT shixuqi)
install(FILES ${KTV_PKG_STAGE}/bin/ktv-shixuqi DESTINATION bin COMPONENT shixuqi)
install(FILES ${CMAKE_BINARY_DIR}/bin/deployment.json DESTINATION /etc/ktv/shixuqi COMPONENT shixuqi)
install(FILES ${KTV_PKG_DIR}/copyright DESTINATION share/doc/ktv-shixuqi COMPONENT shixuqi)
install(FILES ${KTV_PKG_STAGE}/doc/ktv-shixuqi/changelog.gz DESTINATION share/doc/ktv-shixuqi
        RENAME changelog.Debian.gz COMPONENT shixuqi)

# --- ktv-world ------------------------------------------------------------
# The same layout as a build's bin/ (tools/run-world.sh runs either).
if(KTV_BUILD_TOOLS)
  install(TARGETS ktv-cloud ktv-printer-sim ktv-song-server-sim ktv-yinchuang-sim ktv-stb-box-sim
                  ktv-sequencer-sim
          RUNTIME DESTINATION lib/ktv/world/bin COMPONENT world)
  install(TARGETS ktv-voicecard-sim ktv-rfreader-sim ktv-stb-plugin-sim
          LIBRARY DESTINATION lib/ktv/world/bin COMPONENT world)
  install(DIRECTORY ${CMAKE_BINARY_DIR}/bin/ktv-cloud-data DESTINATION lib/ktv/world/bin COMPONENT world)
  install(FILES ${CMAKE_BINARY_DIR}/bin/deployment.json ${CMAKE_BINARY_DIR}/bin/demo-terminal.json
          DESTINATION lib/ktv/world/bin COMPONENT world)
  install(PROGRAMS ${CMAKE_SOURCE_DIR}/tools/run-world.sh DESTINATION lib/ktv/world COMPONENT world)
  install(PROGRAMS ${KTV_PKG_DIR}/ktv-world DESTINATION bin COMPONENT world)
  install(FILES ${KTV_PKG_DIR}/copyright DESTINATION share/doc/ktv-world COMPONENT world)
  install(FILES ${KTV_PKG_STAGE}/doc/ktv-world/changelog.gz DESTINATION share/doc/ktv-world
          RENAME changelog.Debian.gz COMPONENT world)
endif()

# --- the packages ---------------------------------------------------------
set(CPACK_GENERATOR DEB)
# Staged through DESTDIR, so the files under /etc and /lib land in the
# package and never on the building machine.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "KTV venue terminal developers")
set(CPACK_PACKAGE_CONTACT "KTV venue terminal developers <ktv-terminal@example.com>")
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_SOURCE_DIR}/build/pkg)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING IGNORE)
set(CPACK_COMPONENTS_ALL cash shixuqi)
if(KTV_BUILD_TOOLS)
  list(APPEND CPACK_COMPONENTS_ALL world)
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Files are root's whatever the build user's umask.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

# Run-time needs no library link shows: the Chinese font receipts and pages
# are drawn in, the CUPS client for driver printers, the browser's locale
# and resource files, the Wayland platform plugin, espeak-ng's voices.
set(KTV_PROGRAM_NEEDS "fonts-wqy-zenhei, cups-client, libqt6webengine6-data (>= 6.4), qt6-wayland, espeak-ng-data, libqt6sql6-sqlite, ca-certificates")

set(CPACK_DEBIAN_CASH_PACKAGE_NAME ktv-cash)
set(CPACK_DEBIAN_CASH_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_CASH_PACKAGE_DEPENDS "${KTV_PROGRAM_NEEDS}, libqt6sql6-odbc, cage, xwayland, adduser, libpam-systemd")
set(CPACK_DEBIAN_CASH_PACKAGE_RECOMMENDS "tdsodbc, unixodbc")
set(CPACK_DEBIAN_CASH_PACKAGE_SUGGESTS "ktv-world")
set(CPACK_COMPONENT_CASH_DESCRIPTION "KTV venue counter terminal
The counter terminal of a KTV venue: it logs the PC in to the vendor's
cloud by its MAC address, shows the cloud's web application for the PC's
device type in an embedded Chromium, keeps the cloud's push channel open,
prints bills and kitchen tickets and drives the desk devices.

Includes a systemd unit, ktv-cash-kiosk.service, that runs the terminal
at boot in the cage Wayland kiosk compositor as the unprivileged user
ktv-kiosk.")
set(CPACK_DEBIAN_CASH_PACKAGE_CONTROL_EXTRA
    ${KTV_PKG_DIR}/ktv-cash/conffiles ${KTV_PKG_DIR}/ktv-cash/postinst ${KTV_PKG_DIR}/ktv-cash/prerm
    ${KTV_PKG_DIR}/ktv-cash/postrm)
set(CPACK_DEBIAN_CASH_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_SHIXUQI_PACKAGE_NAME ktv-shixuqi)
set(CPACK_DEBIAN_SHIXUQI_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_SHIXUQI_PACKAGE_DEPENDS "${KTV_PROGRAM_NEEDS}")
set(CPACK_COMPONENT_SHIXUQI_DESCRIPTION "KTV venue power-sequencer agent
The sequencer agent of a KTV venue: it logs the PC in to the vendor's
cloud, shows the cloud's sequencer page in an embedded Chromium and
switches the rooms' power sequencers over UDP.")
set(CPACK_DEBIAN_SHIXUQI_PACKAGE_CONTROL_EXTRA ${KTV_PKG_DIR}/ktv-shixuqi/conffiles)
set(CPACK_DEBIAN_SHIXUQI_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_WORLD_PACKAGE_NAME ktv-world)
set(CPACK_DEBIAN_WORLD_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_WORLD_PACKAGE_DEPENDS "mosquitto")
set(CPACK_COMPONENT_WORLD_DESCRIPTION "KTV venue terminal demo world (replacement cloud and simulators)
A replacement for the vendor's cloud with a demo venue, receipt printer,
song server, YinChuang box, set-top box and sequencer simulators and a
local mosquitto broker, all on loopback addresses, so a counter PC with
ktv-cash can be tried out with no cloud. Start it with ktv-world; its
demo terminal settings are in /usr/lib/ktv/world/bin/demo-terminal.json.")

include(CPack)
