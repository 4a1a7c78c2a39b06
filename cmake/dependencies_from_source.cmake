# Dependencies made from source with this build's own compiler and C++ library, for builds whose
# C++ library is not the one Debian's prebuilt Boost.JSON and GoogleTest were made with: libc++
# on Linux (scripts/test-libcxx) and the macOS cross build (scripts/build-macos). Only their
# source files and headers come from Debian's packages (libboost-json1.81-dev, googletest,
# libcurl4-openssl-dev); nothing prebuilt of the build machine is linked.
#
# Sets Boost::json, GTest::gtest, GTest::gmock, GTest::gtest_main and CURL_INCLUDE_DIRS.

if(REVOZO_BUILD_BENCHMARKS)
  message(FATAL_ERROR "Google Benchmark exists here only as a library built for libstdc++ on Linux: "
                      "configure with -DREVOZO_BUILD_BENCHMARKS=OFF")
endif()

# The build machine's own headers, searched outside any cross-compiling root: Debian keeps
# libcurl's in a folder per architecture; on a Mac, CMAKE_PREFIX_PATH leads to Homebrew's Boost
# and libcurl's headers come with the SDK.
find_path(REVOZO_BOOST_JSON_INCLUDE_DIR boost/json/src.hpp NO_CMAKE_FIND_ROOT_PATH)
if(NOT REVOZO_BOOST_JSON_INCLUDE_DIR)
  message(FATAL_ERROR "Boost.JSON's headers are missing: run scripts/setup")
endif()
find_path(REVOZO_CURL_INCLUDE_DIR curl/curl.h
  PATHS /usr/include/${CMAKE_HOST_SYSTEM_PROCESSOR}-linux-gnu NO_CMAKE_FIND_ROOT_PATH)
if(NOT REVOZO_CURL_INCLUDE_DIR AND (CMAKE_CROSSCOMPILING OR NOT APPLE))
  message(FATAL_ERROR "libcurl's headers are missing: run scripts/setup")
endif()
set(REVOZO_GOOGLETEST_SOURCE_DIR /usr/src/googletest CACHE PATH "GoogleTest's source (Debian's googletest package)")
if(REVOZO_BUILD_TESTS AND NOT EXISTS ${REVOZO_GOOGLETEST_SOURCE_DIR}/CMakeLists.txt)
  message(FATAL_ERROR "GoogleTest's source is missing from ${REVOZO_GOOGLETEST_SOURCE_DIR}: run scripts/setup, "
                      "or set REVOZO_GOOGLETEST_SOURCE_DIR")
endif()

if(CMAKE_CROSSCOMPILING)
  # The folders that hold boost/ and curl/ also hold the build machine's C library headers,
  # which must never stand in for the target's: only those two folders are made visible.
  set(headers ${CMAKE_BINARY_DIR}/host-headers)
  file(MAKE_DIRECTORY ${headers})
  file(CREATE_LINK ${REVOZO_BOOST_JSON_INCLUDE_DIR}/boost ${headers}/boost SYMBOLIC)
  file(CREATE_LINK ${REVOZO_CURL_INCLUDE_DIR}/curl ${headers}/curl SYMBOLIC)
  set(boost_include ${headers})
  set(CURL_INCLUDE_DIRS ${headers})
  # Boost.JSON records the header of each error's source location: keep build folders out of
  # the shipped executable.
  add_compile_options(-ffile-prefix-map=${headers}/= -ffile-prefix-map=${CMAKE_SOURCE_DIR}/=)
else()
  set(boost_include ${REVOZO_BOOST_JSON_INCLUDE_DIR})
  if(REVOZO_CURL_INCLUDE_DIR)
    set(CURL_INCLUDE_DIRS ${REVOZO_CURL_INCLUDE_DIR})
  endif()
endif()

# Boost.JSON compiled from its headers, in one translation unit.
add_library(revozo_boost_json STATIC ${CMAKE_CURRENT_LIST_DIR}/boost_json.cpp)
target_include_directories(revozo_boost_json SYSTEM PUBLIC ${boost_include})
target_compile_options(revozo_boost_json PRIVATE -w)
add_library(Boost::json ALIAS revozo_boost_json)

if(REVOZO_BUILD_TESTS)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  add_subdirectory(${REVOZO_GOOGLETEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
endif()
