# Shared by the C++ benchmark projects: C++20, a Release build unless told
# otherwise, and the library from the main tree without tests or sanitizers.
set(CMAKE_CXX_STANDARD 20)
set(CMAKE_CXX_STANDARD_REQUIRED ON)

if(NOT CMAKE_BUILD_TYPE)
  set(CMAKE_BUILD_TYPE Release)
endif()
set(TAVRIN_TESTS OFF)
set(TAVRIN_SANITIZE OFF)
set(TAVRIN_TSAN OFF)
add_subdirectory(${CMAKE_CURRENT_LIST_DIR}/.. tavrin EXCLUDE_FROM_ALL)
