# Fails when a source under src/ includes a layer it may not use: each layer uses only the layers
# below it, settings/ sits beside log/ (its one look into link/ is the header-only protocol
# constants), and only ui/ and app/ include Qt. target_link_libraries keeps the libraries apart;
# this keeps header-only includes apart too.
#   cmake -DKARVEX_SOURCE_DIR=<repository> -P cmake/CheckLayers.cmake
cmake_minimum_required(VERSION 3.25)

set(uses_platform "")
set(uses_log platform)
set(uses_settings platform)
set(uses_link log platform)
set(uses_actions link settings log platform)
set(uses_ui actions link settings log platform)
set(uses_app ui actions link settings log platform)
set(allowed_headers "settings:link/KarvexProtocol.h")
set(qt_layers ui app)
# The Windows API stays inside platform/, as the POSIX one should.
set(system_headers "^([Ww]indows|[Ww]insock2|[Ww]s2tcpip|[Ww]incrypt|[Bb]crypt|[Dd]papi|[Ss]hlobj|[Ss]ddl|[Ll]mcons|[Aa]ccctrl|[Aa]claapi)\\.h$")

set(layers platform log settings link actions ui app)
set(faults "")
foreach(layer IN LISTS layers)
    file(GLOB_RECURSE sources ${KARVEX_SOURCE_DIR}/src/${layer}/*.h
         ${KARVEX_SOURCE_DIR}/src/${layer}/*.cpp)
    foreach(source IN LISTS sources)
        file(STRINGS ${source} includes REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]")
        file(RELATIVE_PATH shown ${KARVEX_SOURCE_DIR} ${source})
        foreach(line IN LISTS includes)
            string(REGEX MATCH "[<\"]([^>\"]+)[>\"]" _ "${line}")
            set(header ${CMAKE_MATCH_1})
            if(header MATCHES "^platform/(posix|win)/" AND NOT layer STREQUAL "platform")
                list(APPEND faults "${shown}: ${layer}/ may not include ${header}")
            elseif(header MATCHES "^(platform|log|settings|link|actions|ui|app)/")
                set(used ${CMAKE_MATCH_1})
                if(NOT used STREQUAL layer AND NOT used IN_LIST uses_${layer}
                   AND NOT "${layer}:${header}" IN_LIST allowed_headers)
                    list(APPEND faults "${shown}: ${layer}/ may not include ${header}")
                endif()
            elseif(header MATCHES "${system_headers}" AND NOT layer STREQUAL "platform")
                list(APPEND faults "${shown}: ${layer}/ may not include a system's own header (${header})")
            elseif(header MATCHES "^Q[A-Za-z]*$|^Qt[A-Za-z]*/" AND NOT layer IN_LIST qt_layers)
                list(APPEND faults "${shown}: ${layer}/ may not include Qt (${header})")
            endif()
        endforeach()
    endforeach()
endforeach()

if(faults)
    list(JOIN faults "\n" text)
    message(FATAL_ERROR "includes across the layers:\n${text}")
endif()
