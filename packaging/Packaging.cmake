# The Debian packages: karvex-mini-client (the client, its desktop and autostart entries, icons,
# metainfo, manual page and its settings under /etc/karvex) and karvex-sim-server (the server
# simulator), made by CPack's DEB generator from two install components.
# Included once at the end of the top level by cmake/Packaging.cmake, where every program target
# exists; `cpack -G DEB` in the build folder (scripts/package) makes the package.
include_guard(GLOBAL)
set(packaging_source ${CMAKE_CURRENT_LIST_DIR})
set(packaging_binary ${CMAKE_BINARY_DIR}/packaging)

set(KARVEX_APP_ID com.karvex.PravonaMiniClient)
set(KARVEX_PACKAGE_NAME karvex-mini-client)
set(KARVEX_SIM_PACKAGE_NAME karvex-sim-server)
# The DEB generator installs under /usr; the entries name the program by its absolute path.
set(KARVEX_PACKAGE_PREFIX /usr)
set(KARVEX_PACKAGE_BINDIR ${KARVEX_PACKAGE_PREFIX}/bin)
string(TIMESTAMP KARVEX_RELEASE_DATE "%Y-%m-%d" UTC) # honours SOURCE_DATE_EPOCH

find_program(RSVG_CONVERT_EXECUTABLE rsvg-convert)
find_program(GZIP_EXECUTABLE gzip)
if(NOT RSVG_CONVERT_EXECUTABLE OR NOT GZIP_EXECUTABLE OR NOT TARGET KarvexMiniClient)
    message(STATUS "No Debian package: it needs rsvg-convert (librsvg2-bin), gzip and the client program")
    return()
endif()

set(client_doc share/doc/${KARVEX_PACKAGE_NAME})
set(sim_doc share/doc/${KARVEX_SIM_PACKAGE_NAME})

install(TARGETS KarvexMiniClient RUNTIME DESTINATION bin COMPONENT client)
install(TARGETS karvex-sim-server RUNTIME DESTINATION bin COMPONENT sim)

set(entries ${packaging_binary}/entries)
configure_file(${packaging_source}/${KARVEX_APP_ID}.desktop.in
               ${entries}/applications/${KARVEX_APP_ID}.desktop @ONLY)
configure_file(${packaging_source}/${KARVEX_APP_ID}.autostart.desktop.in
               ${entries}/autostart/${KARVEX_APP_ID}.desktop @ONLY)
configure_file(${packaging_source}/${KARVEX_APP_ID}.metainfo.xml.in
               ${entries}/${KARVEX_APP_ID}.metainfo.xml @ONLY)
install(FILES ${entries}/applications/${KARVEX_APP_ID}.desktop DESTINATION share/applications
        COMPONENT client)
install(FILES ${entries}/${KARVEX_APP_ID}.metainfo.xml DESTINATION share/metainfo
        COMPONENT client)
# Absolute: /etc, not /usr/etc. Starts the client at every user's login.
install(FILES ${entries}/autostart/${KARVEX_APP_ID}.desktop DESTINATION /etc/xdg/autostart
        COMPONENT client)
# An optional systemd user unit (restart on failure), installed but not enabled.
configure_file(${packaging_source}/${KARVEX_PACKAGE_NAME}.service.in
               ${entries}/systemd/${KARVEX_PACKAGE_NAME}.service @ONLY)
install(FILES ${entries}/systemd/${KARVEX_PACKAGE_NAME}.service DESTINATION lib/systemd/user
        COMPONENT client)
# The machine settings and the logging settings; the data folder's ini/ links here (postinst).
# The shipped machine settings are the defaults: the site's values go into the drop-in folder
# karvexclient.ini.d/ beside them, which postinst makes and the package does not ship.
install(FILES ${packaging_source}/etc/karvexclient.ini ${packaging_source}/etc/logging.ini
        DESTINATION /etc/karvex COMPONENT client)
install(FILES ${PROJECT_SOURCE_DIR}/tools/sim-server/README.md DESTINATION ${sim_doc}
        RENAME karvex-sim-server.md COMPONENT sim)

# Manual page and changelog, compressed the way Debian wants them: gzip -9, no name or time stamp.
set(gzipped)
# The packaging lives with the sources (a native package): its changelog is changelog.gz.
foreach(pair IN ITEMS "KarvexMiniClient.1|KarvexMiniClient.1.gz"
                      "karvex-sim-server.1|karvex-sim-server.1.gz" "changelog|changelog.gz")
    string(REPLACE "|" ";" pair "${pair}")
    list(GET pair 0 source)
    list(GET pair 1 target)
    add_custom_command(OUTPUT ${packaging_binary}/${target}
        COMMAND ${GZIP_EXECUTABLE} -9nc ${packaging_source}/${source} > ${packaging_binary}/${target}
        DEPENDS ${packaging_source}/${source}
        COMMENT "Compressing ${source}")
    list(APPEND gzipped ${packaging_binary}/${target})
endforeach()
add_custom_target(karvex_package_docs ALL DEPENDS ${gzipped})
install(FILES ${packaging_binary}/KarvexMiniClient.1.gz DESTINATION share/man/man1 COMPONENT client)
install(FILES ${packaging_binary}/karvex-sim-server.1.gz DESTINATION share/man/man1 COMPONENT sim)
foreach(component_doc IN ITEMS "client|${client_doc}" "sim|${sim_doc}")
    string(REPLACE "|" ";" component_doc "${component_doc}")
    list(GET component_doc 0 component)
    list(GET component_doc 1 doc)
    install(FILES ${packaging_source}/copyright ${packaging_binary}/changelog.gz
            DESTINATION ${doc} COMPONENT ${component})
endforeach()

# What lintian reports and we keep on purpose, each with its reason.
install(FILES ${packaging_source}/debian/lintian-overrides DESTINATION share/lintian/overrides
        RENAME ${KARVEX_PACKAGE_NAME} COMPONENT client)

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
    install(FILES ${png} DESTINATION share/icons/hicolor/${size}x${size}/apps COMPONENT client)
endforeach()
add_custom_target(karvex_icons ALL DEPENDS ${icon_pngs})
install(FILES ${icon_svg} DESTINATION share/icons/hicolor/scalable/apps COMPONENT client)
install(FILES ${packaging_source}/icons/${KARVEX_APP_ID}-symbolic.svg
        DESTINATION share/icons/hicolor/symbolic/apps COMPONENT client)

# The files under /etc are the administrator's once installed.
file(WRITE ${packaging_binary}/debian/conffiles
     "/etc/karvex/karvexclient.ini\n/etc/karvex/logging.ini\n"
     "/etc/xdg/autostart/${KARVEX_APP_ID}.desktop\n")
set(client_control ${packaging_binary}/debian/conffiles)
foreach(script IN ITEMS preinst postinst postrm config templates)
    configure_file(${packaging_source}/debian/${script} ${packaging_binary}/debian/${script}
                   COPYONLY)
    list(APPEND client_control ${packaging_binary}/debian/${script})
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL client sim)
set(CPACK_PACKAGE_NAME ${KARVEX_PACKAGE_NAME})
set(CPACK_PACKAGE_VENDOR Karvex)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Karvex client maintainers <maintainers@karvex.example>"
    CACHE STRING "Maintainer of the Debian packages")
set(CPACK_DEBIAN_CLIENT_PACKAGE_NAME ${KARVEX_PACKAGE_NAME})
set(CPACK_DEBIAN_SIM_PACKAGE_NAME ${KARVEX_SIM_PACKAGE_NAME})
set(CPACK_DEBIAN_CLIENT_DESCRIPTION
    "Karvex Pravona mini client: print codes and tag credentials
The desktop client of the Karvex print-accounting and print-release back
office. It starts with every login, keeps an encrypted connection to the
back-office server (TCP port 10049) and pops up a small window at the bottom
right of the screen with the print code of a held job, or a request for the
user's tag data and tag password. The administrator sets the server address
and the installation's pre-shared key with KarvexMiniClient --provision, in
a file of /etc/karvex/karvexclient.ini.d/, or by preseeding the package's
debconf questions.")
set(CPACK_DEBIAN_SIM_DESCRIPTION
    "Karvex back-office server simulator, for trying out Karvex clients
karvex-sim-server speaks the back-office server's side of the Karvex client
protocol on TCP port 10049: it sends print codes and credential requests
that are typed at its console and prints what the client answers. For
testing and demonstrations; it is no back-office server.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_SIM_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# debconf asks for (or is preseeded with) the server and the key file. The popup's pictures are
# drawings (Qt Svg), and its texts are drawn in the narrow Liberation face.
set(CPACK_DEBIAN_CLIENT_PACKAGE_DEPENDS
    "debconf (>= 0.5) | debconf-2.0, libqt6svg6, fonts-liberation")
set(CPACK_DEBIAN_CLIENT_PACKAGE_CONTROL_EXTRA ${client_control})
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX ${KARVEX_PACKAGE_PREFIX})
# Only this folder's and the programs' install rules go into the packages.
set(CPACK_INSTALL_CMAKE_PROJECTS ${CMAKE_BINARY_DIR} ${PROJECT_NAME} ALL /)
set(CPACK_OUTPUT_CONFIG_FILE ${CMAKE_BINARY_DIR}/CPackConfig.cmake)
set(CPACK_SOURCE_OUTPUT_CONFIG_FILE ${CMAKE_BINARY_DIR}/CPackSourceConfig.cmake)
include(CPack)
