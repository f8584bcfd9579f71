# The Windows build's libraries: static builds from scripts/windows_deps.sh, one prefix
# (include/, lib/) named by HALVORN_WINDOWS_DEPS. They get the same target names as the
# Linux packages' find modules give, so the rest of the build does not tell them apart.
# Everything they need from Windows is a system DLL.
set(HALVORN_WINDOWS_DEPS "$ENV{HALVORN_WINDOWS_DEPS}" CACHE PATH
  "prefix of the cross-built Windows libraries (scripts/windows_deps.sh prints it)")
if(NOT HALVORN_WINDOWS_DEPS OR NOT EXISTS "${HALVORN_WINDOWS_DEPS}/.complete")
  message(FATAL_ERROR "HALVORN_WINDOWS_DEPS must name a complete prefix from scripts/windows_deps.sh "
                      "(make windows passes it), got '${HALVORN_WINDOWS_DEPS}'")
endif()
set(_hv_deps "${HALVORN_WINDOWS_DEPS}")

function(_hv_static_import target file)
  cmake_parse_arguments(ARG "" "" "INCLUDES;DEFINES;LINK" ${ARGN})
  add_library(${target} STATIC IMPORTED GLOBAL)
  if(NOT ARG_INCLUDES)
    set(ARG_INCLUDES "${_hv_deps}/include")
  endif()
  set_target_properties(${target} PROPERTIES
    IMPORTED_LOCATION "${_hv_deps}/lib/${file}"
    INTERFACE_INCLUDE_DIRECTORIES "${ARG_INCLUDES}"
    INTERFACE_COMPILE_DEFINITIONS "${ARG_DEFINES}"
    INTERFACE_LINK_LIBRARIES "${ARG_LINK}")
endfunction()

find_package(Threads REQUIRED)
_hv_static_import(ZLIB::ZLIB libz.a)
_hv_static_import(OpenSSL::Crypto libcrypto.a LINK ws2_32 crypt32 advapi32 user32)
_hv_static_import(OpenSSL::SSL libssl.a LINK OpenSSL::Crypto)
_hv_static_import(CURL::libcurl libcurl.a DEFINES CURL_STATICLIB
  LINK OpenSSL::SSL ZLIB::ZLIB ws2_32 crypt32 bcrypt advapi32)
_hv_static_import(LibArchive::LibArchive libarchive.a DEFINES LIBARCHIVE_STATIC LINK ZLIB::ZLIB)
# Dear ImGui with its Win32 and Direct3D 11 backends, and stb_image beside it (the Linux
# imgui package brings stb the same way).
_hv_static_import(imgui::imgui libimgui.a
  INCLUDES "${_hv_deps}/include/imgui" "${_hv_deps}/include/stb"
  LINK "${_hv_deps}/lib/libstb.a" d3dcompiler dwmapi imm32 gdi32)
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED GLOBAL)
set_target_properties(nlohmann_json::nlohmann_json PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${_hv_deps}/include")
