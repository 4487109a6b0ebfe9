# The credential layer: one interface, the platform's backends, an in-memory
# fake for tests.
if(WIN32)
  set(crvn_credentials_backend src/credentials_windows.cpp)
  set(crvn_credentials_libs Advapi32)
else()
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
  set(crvn_credentials_backend
    src/credentials_file.cpp
    src/credentials_secret_service.cpp
    src/credentials_default_posix.cpp)
  set(crvn_credentials_libs PkgConfig::LIBSECRET crvn_common ${CMAKE_DL_LIBS})
endif()

crvn_library(crvn_credentials
  SOURCES src/credentials.cpp ${crvn_credentials_backend} src/credentials_fake.cpp
  PRIVATE_DEPS ${crvn_credentials_libs})

if(NOT WIN32)
  crvn_test(crvn_credentials_tests LABEL store
    EXTRA_LABELS platform
    SOURCES tests/credentials_file_test.cpp
    DEPS crvn_credentials crvn_common)
endif()
