# The MPD front end's catalogue (lptbus_catalogue), read with Debian's
# toml++ (libtomlplusplus-dev), which the top CMakeLists.txt has found.
add_library(lptbus_catalogue STATIC ${CMAKE_CURRENT_LIST_DIR}/catalogue.cpp)
target_include_directories(lptbus_catalogue PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(lptbus_catalogue PUBLIC tomlplusplus::tomlplusplus)
