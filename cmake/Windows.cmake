# The Windows build, cross-compiled with MinGW-w64 (cmake/mingw-w64.cmake):
#   quillet_core_win      every translation unit a Windows build compiles (shared files and the
#                         *_win.cpp back ends), as a static library.
#   quillet.exe           the program, linked statically against the Windows builds of curl,
#                         OpenSSL, Botan, SQLite, PCRE2, fmt and zlib in QUILLET_WINDOWS_DEPS (made
#                         by scripts/windows-deps.sh), with its icon, version information and
#                         manifest as resources: one file to ship beside the icon.
#   quillet-win-tests     GoogleTest, built from its sources, with every tests/windows/*_test.cpp and
#                         the sources each lists in tests/windows/<name>.sources; it runs under wine.
#   quillet-win-helper    the Windows side of the end-to-end run under wine (tests/windows/e2e/).
# Without QUILLET_WINDOWS_DEPS the libraries' portable headers of this machine are used and
# nothing is linked against them: the build then only checks that the code compiles.
set(QUILLET_WINDOWS_DEPS "" CACHE PATH
    "Prefix of the Windows builds of the libraries (scripts/windows-deps.sh); empty: compile only")

set(QUILLET_WIN_DEFINES UNICODE _UNICODE _WIN32_WINNT=0x0A00 WINVER=0x0A00 NOMINMAX
    WIN32_LEAN_AND_MEAN PCRE2_CODE_UNIT_WIDTH=8 PCRE2_STATIC CURL_STATICLIB)
set(QUILLET_WIN_LIBS ws2_32 iphlpapi advapi32 shell32 ole32 user32 ntdll version bcrypt crypt32
    dbghelp)

# Header-only libraries with no platform code (nlohmann-json, GoogleTest's headers) come from
# this machine in every case, without the host's C library headers beside them.
set(_portable ${CMAKE_BINARY_DIR}/portable-include)
file(MAKE_DIRECTORY ${_portable})
foreach(_h nlohmann gtest gmock)
  file(CREATE_LINK /usr/include/${_h} ${_portable}/${_h} SYMBOLIC)
endforeach()

if(QUILLET_WINDOWS_DEPS)
  set(_deps ${QUILLET_WINDOWS_DEPS})
  if(NOT EXISTS ${_deps}/.complete)
    message(FATAL_ERROR "${_deps} is not a finished prefix of scripts/windows-deps.sh")
  endif()
  set(QUILLET_WIN_INCLUDES ${_deps}/include ${_deps}/include/botan-2 ${_portable})
  # In link order: a library before the ones it needs. zlib is the toolchain's own.
  set(QUILLET_WIN_DEP_LIBS ${_deps}/lib/libcurl.a ${_deps}/lib/libssl.a ${_deps}/lib/libcrypto.a
      ${_deps}/lib/libbotan-2.a ${_deps}/lib/libsqlite3.a ${_deps}/lib/libpcre2-8.a
      ${_deps}/lib/libfmt.a z)
else()
  foreach(_h botan-2 fmt openssl)
    file(CREATE_LINK /usr/include/${_h} ${_portable}/${_h} SYMBOLIC)
  endforeach()
  file(CREATE_LINK /usr/include/x86_64-linux-gnu/curl ${_portable}/curl SYMBOLIC)
  foreach(_h sqlite3.h sqlite3ext.h pcre2.h)
    file(CREATE_LINK /usr/include/${_h} ${_portable}/${_h} SYMBOLIC)
  endforeach()
  # OpenSSL's two generated headers live in the multiarch folder.
  file(MAKE_DIRECTORY ${_portable}/openssl-arch/openssl)
  foreach(_h opensslconf.h configuration.h)
    file(CREATE_LINK /usr/include/x86_64-linux-gnu/openssl/${_h}
         ${_portable}/openssl-arch/openssl/${_h} SYMBOLIC)
  endforeach()
  set(QUILLET_WIN_INCLUDES ${_portable} ${_portable}/botan-2 ${_portable}/openssl-arch)
  list(APPEND QUILLET_WIN_DEFINES FMT_HEADER_ONLY)
  set(QUILLET_WIN_DEP_LIBS)
endif()

file(GLOB_RECURSE _win_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/*.cpp)
# Back ends of other systems are never built here.
list(FILTER _win_sources EXCLUDE REGEX ".*_(linux|mac|posix)\\.cpp$")
list(REMOVE_ITEM _win_sources ${CMAKE_SOURCE_DIR}/src/main.cpp)

add_library(quillet_core_win STATIC ${_win_sources} ${QUILLET_GENERATED_SOURCES})
target_include_directories(quillet_core_win PUBLIC ${CMAKE_SOURCE_DIR}/src ${QUILLET_GENERATED_DIR})
target_include_directories(quillet_core_win SYSTEM PUBLIC ${QUILLET_WIN_INCLUDES})
target_compile_definitions(quillet_core_win PUBLIC ${QUILLET_WIN_DEFINES})
target_compile_options(quillet_core_win PUBLIC -Wall -Wextra)
target_link_libraries(quillet_core_win PUBLIC ${QUILLET_WIN_DEP_LIBS} ${QUILLET_WIN_LIBS})

if(QUILLET_WINDOWS_DEPS)
  # The program: a window-system program (no console window at log-on), with the MinGW runtime
  # linked in, so that it needs no DLL beside it.
  string(REPLACE "." "," QUILLET_VERSION_COMMAS "${QUILLET_VERSION}")
  set(QUILLET_ICON ${CMAKE_SOURCE_DIR}/media/images/icons/broval_edit_icon.ico)
  set(QUILLET_MANIFEST ${CMAKE_SOURCE_DIR}/packaging/windows/quillet.manifest)
  configure_file(${CMAKE_SOURCE_DIR}/packaging/windows/quillet.rc.in
                 ${QUILLET_GENERATED_DIR}/quillet.rc @ONLY)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${QUILLET_ICON} ${QUILLET_MANIFEST})
  enable_language(RC)
  add_executable(quillet WIN32 ${CMAKE_SOURCE_DIR}/src/main.cpp ${QUILLET_GENERATED_DIR}/quillet.rc)
  target_link_libraries(quillet PRIVATE quillet_core_win)
  target_link_options(quillet PRIVATE -static -mwindows)

  # The per-user installer (packaging/windows/installer.nsi), with Debian's makensis, of the
  # program stripped of its symbol table.
  find_program(MAKENSIS makensis)
  if(MAKENSIS)
    set(_setup ${CMAKE_BINARY_DIR}/BrovalQuillet-${QUILLET_VERSION}.${QUILLET_BUILD}-setup.exe)
    set(_stripped ${CMAKE_BINARY_DIR}/installer/quillet.exe)
    add_custom_command(OUTPUT ${_setup}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/installer
      COMMAND ${CMAKE_STRIP} -o ${_stripped} $<TARGET_FILE:quillet>
      COMMAND ${MAKENSIS} -V2 -DVERSION=${QUILLET_VERSION} -DBUILD=${QUILLET_BUILD}
              -DEXE=${_stripped} -DICON=${QUILLET_ICON} -DOUTFILE=${_setup}
              ${CMAKE_SOURCE_DIR}/packaging/windows/installer.nsi
      DEPENDS quillet ${CMAKE_SOURCE_DIR}/packaging/windows/installer.nsi ${QUILLET_ICON}
      COMMENT "Building the installer ${_setup}" VERBATIM)
    add_custom_target(installer ALL DEPENDS ${_setup})
  endif()
else()
  # The program itself compiles too (it is linked only against real Windows libraries).
  add_library(quillet_main_win OBJECT ${CMAKE_SOURCE_DIR}/src/main.cpp)
  target_link_libraries(quillet_main_win PRIVATE quillet_core_win)
endif()

# ---- Tests of the Windows-only logic, run under wine ----
add_library(gtest_win STATIC /usr/src/googletest/googletest/src/gtest-all.cc
                             /usr/src/googletest/googlemock/src/gmock-all.cc)
target_include_directories(gtest_win SYSTEM PUBLIC
  /usr/src/googletest/googletest /usr/src/googletest/googletest/include
  /usr/src/googletest/googlemock /usr/src/googletest/googlemock/include)

file(GLOB _win_tests CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/windows/*_test.cpp)
set(_win_test_sources)
foreach(_t ${_win_tests})
  get_filename_component(_name ${_t} NAME_WE)
  set(_list ${CMAKE_SOURCE_DIR}/tests/windows/${_name}.sources)
  if(EXISTS ${_list})
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_list})
    file(STRINGS ${_list} _srcs REGEX "^[^#]")
    foreach(_s ${_srcs})
      string(STRIP "${_s}" _s)
      if(_s)
        list(APPEND _win_test_sources ${CMAKE_SOURCE_DIR}/${_s})
      endif()
    endforeach()
  endif()
endforeach()
list(REMOVE_DUPLICATES _win_test_sources)
add_executable(quillet-win-tests ${_win_tests} ${_win_test_sources}
               ${CMAKE_SOURCE_DIR}/tests/windows/main.cpp)
target_include_directories(quillet-win-tests PRIVATE ${CMAKE_SOURCE_DIR}/src
                           ${CMAKE_SOURCE_DIR}/tests ${QUILLET_GENERATED_DIR})
target_include_directories(quillet-win-tests SYSTEM PRIVATE ${QUILLET_WIN_INCLUDES})
target_compile_definitions(quillet-win-tests PRIVATE ${QUILLET_WIN_DEFINES})
target_compile_options(quillet-win-tests PRIVATE -Wall -Wextra)
# A self-contained program: wine finds no MinGW runtime DLLs beside it.
target_link_options(quillet-win-tests PRIVATE -static -municode)
target_link_libraries(quillet-win-tests PRIVATE gtest_win ${QUILLET_WIN_DEP_LIBS} ${QUILLET_WIN_LIBS})

# ---- The Windows side of the end-to-end run under wine (tests/windows/e2e.sh) ----
foreach(_p editor helper)
  add_executable(quillet-win-${_p} ${CMAKE_SOURCE_DIR}/tests/windows/e2e/${_p}.cpp)
  target_compile_definitions(quillet-win-${_p} PRIVATE UNICODE _UNICODE _WIN32_WINNT=0x0A00 NOMINMAX)
  target_compile_options(quillet-win-${_p} PRIVATE -Wall -Wextra)
  target_link_options(quillet-win-${_p} PRIVATE -static -municode)
  target_link_libraries(quillet-win-${_p} PRIVATE advapi32 user32)
endforeach()
# The stand-in application is a window-system program, as the applications the shell opens are.
target_link_options(quillet-win-editor PRIVATE -mwindows)
