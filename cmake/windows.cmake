# The Windows build (cmake/mingw-w64-x86_64.cmake): wide-character Win32 API everywhere, the
# static third-party libraries with the defines and system libraries they need, and the test
# programs run through Wine in a prefix of the build directory's own.

add_compile_definitions(UNICODE _UNICODE NOMINMAX)
# The agent's manifest (cmake/velmora-agent.rc) is a resource.
enable_language(RC)

find_package(ZLIB REQUIRED)
set_property(TARGET OpenSSL::Crypto APPEND PROPERTY INTERFACE_LINK_LIBRARIES
             ws2_32 gdi32 crypt32 user32 advapi32 bcrypt)
set_property(TARGET CURL::libcurl APPEND PROPERTY INTERFACE_COMPILE_DEFINITIONS CURL_STATICLIB)
set_property(TARGET CURL::libcurl APPEND PROPERTY INTERFACE_LINK_LIBRARIES
             OpenSSL::SSL OpenSSL::Crypto ZLIB::ZLIB ws2_32 crypt32 bcrypt advapi32)
set_property(TARGET LibArchive::LibArchive APPEND PROPERTY INTERFACE_COMPILE_DEFINITIONS
             LIBARCHIVE_STATIC)
set_property(TARGET LibArchive::LibArchive APPEND PROPERTY INTERFACE_LINK_LIBRARIES ZLIB::ZLIB)

set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_COMMAND} -E env WINEPREFIX=${CMAKE_BINARY_DIR}/wineprefix
    ${CMAKE_SOURCE_DIR}/scripts/wine-run)
