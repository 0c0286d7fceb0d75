# The MPD front end's catalogue (lptbus_catalogue), read with Debian's
# toml++ (libtomlplusplus-dev). Without it the tools still build; the
# catalogue and what links it are left out, and the test suite says so.
find_package(tomlplusplus QUIET)
if(tomlplusplus_FOUND)
  add_library(lptbus_catalogue STATIC ${CMAKE_CURRENT_LIST_DIR}/catalogue.cpp)
  target_include_directories(lptbus_catalogue PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(lptbus_catalogue PUBLIC tomlplusplus::tomlplusplus)
else()
  message(WARNING "toml++ not found (package libtomlplusplus-dev): the MPD catalogue is not built")
endif()
