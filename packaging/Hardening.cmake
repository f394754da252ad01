# Hardened builds the way Debian builds its packages: the hardening part of what dpkg-buildflags
# reports (stack protector, _FORTIFY_SOURCE, format checks, RELRO and immediate binding) for every
# target, and position-independent executables. On by default for optimised native builds on a
# system with dpkg-buildflags; _FORTIFY_SOURCE needs optimisation, and the sanitizers bring their
# own checks. Included before the first target, so every library and program gets the flags.
include_guard(GLOBAL)

set(hardening_default OFF)
find_program(DPKG_BUILDFLAGS_EXECUTABLE dpkg-buildflags)
if(DPKG_BUILDFLAGS_EXECUTABLE AND NOT CMAKE_CROSSCOMPILING AND NOT KARVEX_SANITIZE
   AND CMAKE_BUILD_TYPE MATCHES "^(Release|RelWithDebInfo|MinSizeRel)$")
    set(hardening_default ON)
endif()
option(KARVEX_HARDENING "Build with the hardening flags of dpkg-buildflags" ${hardening_default})

if(KARVEX_HARDENING)
    if(NOT DPKG_BUILDFLAGS_EXECUTABLE)
        message(FATAL_ERROR "KARVEX_HARDENING needs dpkg-buildflags (package dpkg-dev)")
    endif()
    set(hardening_patterns
        "^-fstack-protector" "^-fstack-clash-protection" "^-fcf-protection" "^-D_FORTIFY_SOURCE"
        "^-Wformat" "^-Werror=format-security" "^-Wl,-z,(relro|now)$")
    function(karvex_hardening_flags variable result)
        execute_process(
            COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
                    ${DPKG_BUILDFLAGS_EXECUTABLE} --get ${variable}
            OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
        separate_arguments(flags UNIX_COMMAND "${flags}")
        set(kept)
        foreach(flag IN LISTS flags)
            foreach(pattern IN LISTS hardening_patterns)
                if(flag MATCHES "${pattern}")
                    list(APPEND kept ${flag})
                    break()
                endif()
            endforeach()
        endforeach()
        set(${result} ${kept} PARENT_SCOPE)
    endfunction()
    karvex_hardening_flags(CPPFLAGS hardening_cppflags)
    karvex_hardening_flags(CXXFLAGS hardening_cxxflags)
    karvex_hardening_flags(LDFLAGS hardening_ldflags)
    add_compile_options(${hardening_cppflags} ${hardening_cxxflags})
    add_link_options(${hardening_ldflags})

    include(CheckPIESupported)
    check_pie_supported(LANGUAGES CXX)
    set(CMAKE_POSITION_INDEPENDENT_CODE ON)
    string(JOIN " " shown ${hardening_cppflags} ${hardening_cxxflags} ${hardening_ldflags})
    message(STATUS "Hardened build: ${shown} -fPIE -pie")
endif()
