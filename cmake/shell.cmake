# The desktop shell (GTK 3 + WebKitGTK 4.1), the embedded page, the
# application that wires core and shell, and the program.
pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1 egl)
pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlienc libbrotlidec)

# Compresses the page into a generated source file at build time.
add_executable(embed_assets ${CMAKE_SOURCE_DIR}/tools/embed_assets.cpp)
target_link_libraries(embed_assets PRIVATE PkgConfig::BROTLI)

# The page's production build (scripts/build.sh makes it first). A program
# without its page would show nothing worth having, so there is none.
set(MOSSGROVE_PAGE_DIR ${CMAKE_SOURCE_DIR}/frontend/dist)
if(NOT EXISTS ${MOSSGROVE_PAGE_DIR}/index.html)
  message(FATAL_ERROR "the page is not built: ${MOSSGROVE_PAGE_DIR}/index.html is missing. "
                      "Build with scripts/build.sh, or build the page first with scripts/build-frontend.sh.")
endif()
file(GLOB_RECURSE MOSSGROVE_PAGE_FILES CONFIGURE_DEPENDS ${MOSSGROVE_PAGE_DIR}/*)
set(MOSSGROVE_WINDOW_ICON ${CMAKE_SOURCE_DIR}/icons/32x32.png)
set(MOSSGROVE_EMBEDDED ${CMAKE_BINARY_DIR}/generated/embedded_assets.cpp)
add_custom_command(
  OUTPUT ${MOSSGROVE_EMBEDDED}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/generated
  COMMAND embed_assets ${MOSSGROVE_EMBEDDED} ${MOSSGROVE_PAGE_DIR} ${MOSSGROVE_WINDOW_ICON}
  DEPENDS embed_assets ${MOSSGROVE_PAGE_FILES} ${MOSSGROVE_WINDOW_ICON}
  COMMENT "Embedding the page from ${MOSSGROVE_PAGE_DIR}"
  VERBATIM)

file(GLOB MOSSGROVE_SHELL_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/shell/*.cpp)
add_library(mossgrove_shell STATIC ${MOSSGROVE_SHELL_SOURCES} ${MOSSGROVE_EMBEDDED})
target_include_directories(mossgrove_shell PUBLIC ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(mossgrove_shell PUBLIC mossgrove_core PRIVATE PkgConfig::WEBKIT PkgConfig::BROTLI)

# The wiring of core and shell into the application, and the program.
add_library(mossgrove_app STATIC ${CMAKE_SOURCE_DIR}/src/lib.cpp)
target_link_libraries(mossgrove_app PUBLIC mossgrove_shell mossgrove_core)

add_executable(mossgrove ${CMAKE_SOURCE_DIR}/src/main.cpp)
target_link_libraries(mossgrove PRIVATE mossgrove_app)
set_target_properties(mossgrove PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})

# A small program on the shell alone (test page, fake router) for the shell's tests.
add_executable(shell_fixture ${CMAKE_SOURCE_DIR}/tests/support/shell_fixture.cpp)
target_link_libraries(shell_fixture PRIVATE mossgrove_shell)
set_target_properties(shell_fixture PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
