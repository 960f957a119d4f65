# Project-wide warning flags for our own targets (not for third-party code).
add_library(vorn_warnings INTERFACE)
target_compile_options(vorn_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wcast-align -Wunused
  -Woverloaded-virtual -Wnull-dereference -Wimplicit-fallthrough)
if(VORN_WERROR)
  target_compile_options(vorn_warnings INTERFACE -Werror)
endif()
