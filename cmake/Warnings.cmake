# Common warning flags for every target of the project.
add_library(karvex_warnings INTERFACE)
target_compile_options(karvex_warnings INTERFACE -Wall -Wextra -Wpedantic -Wshadow
                                                  -Wnon-virtual-dtor -Wold-style-cast)
if(KARVEX_WARNINGS_AS_ERRORS)
    target_compile_options(karvex_warnings INTERFACE -Werror)
endif()
