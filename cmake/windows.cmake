# The Windows cross build (cmake/toolchain-mingw64.cmake, scripts/build-windows.sh): the libraries
# the Linux build finds as Debian packages are put together here under the same target names.
# Boost, fmt, CLI11 and toml++ come from Debian's headers; OpenSSL and SQLite are built from
# Debian's sources by scripts/windows-libs.sh; GoogleTest from Debian's googletest sources.
set(PELLORAND_WINDOWS_OPENSSL "" CACHE PATH "OpenSSL built for MinGW (scripts/windows-libs.sh)")
set(PELLORAND_WINDOWS_SQLITE "" CACHE PATH "SQLite built for MinGW (scripts/windows-libs.sh)")
foreach(lib IN ITEMS OPENSSL/lib/libssl.a SQLITE/lib/libsqlite3.a)
  string(REGEX MATCH "^[A-Z]+" name ${lib})
  string(REGEX REPLACE "^[A-Z]+/" "" file ${lib})
  if(NOT EXISTS "${PELLORAND_WINDOWS_${name}}/${file}")
    message(FATAL_ERROR "PELLORAND_WINDOWS_${name} must name a folder with ${file}: scripts/windows-libs.sh builds it")
  endif()
endforeach()

# Debian's header-only libraries through a folder holding links to just them, so that the build
# machine's own C library headers never come onto the include path.
set(host_include ${CMAKE_BINARY_DIR}/host-include)
file(MAKE_DIRECTORY ${host_include})
foreach(dir IN ITEMS boost fmt toml++ CLI)
  file(CREATE_LINK /usr/include/${dir} ${host_include}/${dir} SYMBOLIC)
endforeach()

# What every target of the Windows build shares: the socket libraries Asio calls, the system's
# random numbers Boost.UUID draws on, Windows 10 as the oldest system, and the MinGW runtime linked
# in so the .exe runs on a bare Windows.
add_library(pellorand_windows INTERFACE)
# localtime_r and gmtime_r, which MinGW offers under this name.
target_compile_definitions(pellorand_windows INTERFACE _WIN32_WINNT=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX
  _POSIX_THREAD_SAFE_FUNCTIONS=200112L)
target_link_libraries(pellorand_windows INTERFACE ws2_32 mswsock bcrypt)
target_link_options(pellorand_windows INTERFACE -static)

add_library(fmt::fmt INTERFACE IMPORTED)
target_include_directories(fmt::fmt SYSTEM INTERFACE ${host_include})
target_compile_definitions(fmt::fmt INTERFACE FMT_HEADER_ONLY=1)

add_library(CLI11::CLI11 INTERFACE IMPORTED)
target_include_directories(CLI11::CLI11 SYSTEM INTERFACE ${host_include})

set(windows_sources ${CMAKE_CURRENT_LIST_DIR}/windows)
foreach(part IN ITEMS json url)
  add_library(pellorand_boost_${part} STATIC ${windows_sources}/boost_${part}.cpp)
  target_include_directories(pellorand_boost_${part} SYSTEM PUBLIC ${host_include})
  target_compile_definitions(pellorand_boost_${part} PUBLIC BOOST_JSON_NO_LIB BOOST_URL_NO_LIB
    PRIVATE _WIN32_WINNT=0x0A00)
  add_library(Boost::${part} ALIAS pellorand_boost_${part})
endforeach()

add_library(pellorand_tomlpp STATIC ${windows_sources}/tomlpp.cpp)
target_include_directories(pellorand_tomlpp SYSTEM PUBLIC ${host_include})
target_compile_definitions(pellorand_tomlpp PUBLIC TOML_HEADER_ONLY=0)
add_library(PkgConfig::TOMLPP ALIAS pellorand_tomlpp)

foreach(part IN ITEMS Crypto SSL)
  string(TOLOWER ${part} file)
  add_library(OpenSSL::${part} STATIC IMPORTED)
  set_target_properties(OpenSSL::${part} PROPERTIES
    IMPORTED_LOCATION ${PELLORAND_WINDOWS_OPENSSL}/lib/lib${file}.a
    INTERFACE_INCLUDE_DIRECTORIES ${PELLORAND_WINDOWS_OPENSSL}/include)
endforeach()
# The system's certificate store and sockets, which OpenSSL itself calls.
set_property(TARGET OpenSSL::Crypto PROPERTY INTERFACE_LINK_LIBRARIES ws2_32 crypt32 user32 advapi32)
set_property(TARGET OpenSSL::SSL PROPERTY INTERFACE_LINK_LIBRARIES OpenSSL::Crypto)

# Modules find SQLite through pkg-config, as on Linux: here pkg-config sees a description of the
# Windows build of it and nothing of the build machine's own libraries. Libraries inside the cache
# folders are taken where they are, not looked for under the MinGW sysroot.
file(STRINGS ${PELLORAND_WINDOWS_SQLITE}/include/sqlite3.h sqlite_version REGEX "^#define SQLITE_VERSION ")
string(REGEX REPLACE ".*\"(.*)\".*" "\\1" sqlite_version "${sqlite_version}")
set(pkgconfig_dir ${CMAKE_BINARY_DIR}/pkgconfig)
file(WRITE ${pkgconfig_dir}/sqlite3.pc "prefix=${PELLORAND_WINDOWS_SQLITE}
Name: sqlite3
Description: SQLite built for Windows (scripts/windows-libs.sh)
Version: ${sqlite_version}
Libs: -L\${prefix}/lib -lsqlite3
Cflags: -I\${prefix}/include
")
set(ENV{PKG_CONFIG_LIBDIR} ${pkgconfig_dir})
set(ENV{PKG_CONFIG_PATH} "")
find_package(PkgConfig REQUIRED)
list(APPEND CMAKE_FIND_ROOT_PATH ${PELLORAND_WINDOWS_SQLITE} ${PELLORAND_WINDOWS_OPENSSL})

# The tests run under Wine, in a prefix of the build tree's own (made by tests/windows/wine.sh).
set(PELLORAND_WINE_PREFIX ${CMAKE_BINARY_DIR}/wine CACHE PATH "The Wine prefix the tests run in")
set(CMAKE_CROSSCOMPILING_EMULATOR ${PROJECT_SOURCE_DIR}/tests/windows/wine.sh ${PELLORAND_WINE_PREFIX})
# Listing a suite's tests starts Wine: at test time, so that building needs no Wine at all.
set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)

# GoogleTest from Debian's sources, compiled like the rest of the Windows build.
macro(pellorand_windows_gtest)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
endmacro()

# The GoogleTest suites that run under Wine. The others start Linux programs as child processes
# (fork/exec of the gateway simulator, WebSocket peers, the window) or talk through POSIX sockets
# of their own, and stay with the Linux build; the relay they cover is proven under Wine end to
# end (tests/windows).
set(PELLORAND_WINDOWS_SUITES
  backend/gateway backend/user_agent/app backend/user_agent/config backend/user_agent/history
  backend/user_agent/model backend/user_agent/translate
  core/autostart core/install core/logging core/option core/shell/browser core/tray core/utils
  packaging windows)

if(PELLORAND_WINDOW)
  message(FATAL_ERROR "The window on Windows needs a WebView2 backend, which the build does not have yet "
    "(docs/windows.md): configure with -DPELLORAND_WINDOW=OFF")
endif()
