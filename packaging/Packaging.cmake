# The Debian package: install rules for the client, the simulator, the desktop and autostart
# entries, the icons and the metainfo, and CPack's DEB generator with our maintainer scripts.
# Included once at the end of the top level by cmake/Packaging.cmake, where every program target
# exists; `cpack -G DEB` in the build folder (scripts/package) makes the package.
include_guard(GLOBAL)
set(packaging_source ${CMAKE_CURRENT_LIST_DIR})
set(packaging_binary ${CMAKE_BINARY_DIR}/packaging)

set(KARVEX_APP_ID com.karvex.PravonaMiniClient)
set(KARVEX_PACKAGE_NAME karvex-mini-client)
# The DEB generator installs under /usr; the entries name the program by its absolute path.
set(KARVEX_PACKAGE_PREFIX /usr)
set(KARVEX_PACKAGE_BINDIR ${KARVEX_PACKAGE_PREFIX}/bin)
string(TIMESTAMP KARVEX_RELEASE_DATE "%Y-%m-%d" UTC) # honours SOURCE_DATE_EPOCH

find_program(RSVG_CONVERT_EXECUTABLE rsvg-convert)
if(NOT RSVG_CONVERT_EXECUTABLE OR NOT TARGET KarvexMiniClient)
    message(STATUS "No Debian package: it needs rsvg-convert (librsvg2-bin) and the client program")
    return()
endif()

install(TARGETS KarvexMiniClient karvex-sim-server RUNTIME DESTINATION bin)

set(entries ${packaging_binary}/entries)
configure_file(${packaging_source}/${KARVEX_APP_ID}.desktop.in
               ${entries}/applications/${KARVEX_APP_ID}.desktop @ONLY)
configure_file(${packaging_source}/${KARVEX_APP_ID}.autostart.desktop.in
               ${entries}/autostart/${KARVEX_APP_ID}.desktop @ONLY)
configure_file(${packaging_source}/${KARVEX_APP_ID}.metainfo.xml.in
               ${entries}/${KARVEX_APP_ID}.metainfo.xml @ONLY)
install(FILES ${entries}/applications/${KARVEX_APP_ID}.desktop DESTINATION share/applications)
install(FILES ${entries}/${KARVEX_APP_ID}.metainfo.xml DESTINATION share/metainfo)
# Absolute: /etc, not /usr/etc. Starts the client at every user's login.
install(FILES ${entries}/autostart/${KARVEX_APP_ID}.desktop DESTINATION /etc/xdg/autostart)
install(FILES ${packaging_source}/debian/logrotate DESTINATION /etc/logrotate.d
        RENAME ${KARVEX_PACKAGE_NAME})
install(FILES ${PROJECT_SOURCE_DIR}/tools/sim-server/README.md
        DESTINATION share/doc/${KARVEX_PACKAGE_NAME} RENAME karvex-sim-server.md)

# Icons: the drawing in SVG, rendered to the usual PNG sizes at build time.
set(icon_svg ${packaging_source}/icons/${KARVEX_APP_ID}.svg)
set(icon_pngs)
foreach(size IN ITEMS 16 22 24 32 48 64 128 256 512)
    set(png ${packaging_binary}/icons/${size}x${size}/${KARVEX_APP_ID}.png)
    add_custom_command(OUTPUT ${png}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${packaging_binary}/icons/${size}x${size}
        COMMAND ${RSVG_CONVERT_EXECUTABLE} --width ${size} --height ${size} --output ${png}
                ${icon_svg}
        DEPENDS ${icon_svg}
        COMMENT "Rendering the ${size}x${size} icon"
        VERBATIM)
    list(APPEND icon_pngs ${png})
    install(FILES ${png} DESTINATION share/icons/hicolor/${size}x${size}/apps)
endforeach()
add_custom_target(karvex_icons ALL DEPENDS ${icon_pngs})
install(FILES ${icon_svg} DESTINATION share/icons/hicolor/scalable/apps)
install(FILES ${packaging_source}/icons/${KARVEX_APP_ID}-symbolic.svg
        DESTINATION share/icons/hicolor/symbolic/apps)

# The files under /etc are the administrator's once installed.
file(WRITE ${packaging_binary}/debian/conffiles
     "/etc/xdg/autostart/${KARVEX_APP_ID}.desktop\n/etc/logrotate.d/${KARVEX_PACKAGE_NAME}\n")
foreach(script IN ITEMS postinst postrm)
    configure_file(${packaging_source}/debian/${script} ${packaging_binary}/debian/${script}
                   COPYONLY)
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${KARVEX_PACKAGE_NAME})
set(CPACK_PACKAGE_VENDOR Karvex)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Karvex client maintainers <maintainers@karvex.example>"
    CACHE STRING "Maintainer of the Debian package")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Karvex Pravona mini client: print codes and tag credentials")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "The desktop client of the Karvex print-accounting and print-release back office.
It starts with every login, keeps an encrypted connection to the back-office
server (TCP port 10049) and pops up a small window at the bottom right of the
screen with the print code of a held job, or a request for the user's tag data
and tag password. The administrator sets the server address and the
installation's pre-shared key in /var/lib/Karvex/ini/karvexclient.ini.
.
Also contains karvex-sim-server, a back-office server simulator for trying a
client out.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS logrotate)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${packaging_binary}/debian/postinst ${packaging_binary}/debian/postrm
    ${packaging_binary}/debian/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX ${KARVEX_PACKAGE_PREFIX})
# Only this folder's and the programs' install rules go into the package.
set(CPACK_INSTALL_CMAKE_PROJECTS ${CMAKE_BINARY_DIR} ${PROJECT_NAME} ALL /)
set(CPACK_OUTPUT_CONFIG_FILE ${CMAKE_BINARY_DIR}/CPackConfig.cmake)
set(CPACK_SOURCE_OUTPUT_CONFIG_FILE ${CMAKE_BINARY_DIR}/CPackSourceConfig.cmake)
include(CPack)
