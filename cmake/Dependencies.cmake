# Every third-party library comes from Debian's packages (scripts/install-deps.sh).
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(OpenCL REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(CURL REQUIRED)
pkg_check_modules(LCMS2 REQUIRED IMPORTED_TARGET lcms2)
pkg_check_modules(PLIST REQUIRED IMPORTED_TARGET libplist-2.0)

find_path(FREEIMAGE_INCLUDE_DIR FreeImage.h REQUIRED)
find_library(FREEIMAGE_LIBRARY freeimage REQUIRED)
add_library(lm_freeimage INTERFACE)
target_include_directories(lm_freeimage SYSTEM INTERFACE ${FREEIMAGE_INCLUDE_DIR})
target_link_libraries(lm_freeimage INTERFACE ${FREEIMAGE_LIBRARY})

find_path(LODEPNG_INCLUDE_DIR lodepng.h REQUIRED)
find_library(LODEPNG_LIBRARY lodepng REQUIRED)
add_library(lm_lodepng INTERFACE)
target_include_directories(lm_lodepng SYSTEM INTERFACE ${LODEPNG_INCLUDE_DIR})
target_link_libraries(lm_lodepng INTERFACE ${LODEPNG_LIBRARY})

# OpenCL 1.2 API level: what every driver we meet offers.
add_compile_definitions(CL_TARGET_OPENCL_VERSION=120)
