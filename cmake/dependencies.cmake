# Every dependency of the tree, found once. Folders link the targets named here; a missing
# package stops the configuration with its name rather than skipping what needs it.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(Boost 1.74 REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(GTest REQUIRED)
find_package(benchmark REQUIRED)
find_package(CURL REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(Python3 REQUIRED COMPONENTS Interpreter)

pkg_check_modules(DJT_NETTLE REQUIRED IMPORTED_TARGET nettle hogweed)
find_library(DJT_GMP gmp REQUIRED)
pkg_check_modules(DJT_LMDB REQUIRED IMPORTED_TARGET lmdb)
pkg_check_modules(DJT_SQLITE3 REQUIRED IMPORTED_TARGET sqlite3)
pkg_check_modules(DJT_NGTCP2 REQUIRED IMPORTED_TARGET libngtcp2 libngtcp2_crypto_gnutls)
pkg_check_modules(DJT_GNUTLS REQUIRED IMPORTED_TARGET gnutls)
pkg_check_modules(DJT_DESKTOP REQUIRED IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1)
pkg_check_modules(DJT_GIO_UNIX REQUIRED IMPORTED_TARGET gio-unix-2.0)
pkg_check_modules(DJT_LIBPQ REQUIRED IMPORTED_TARGET libpq)
pkg_check_modules(DJT_SODIUM REQUIRED IMPORTED_TARGET libsodium)

# The interface, the cloud's client suites and the journeys run on Node; the schema's
# suites on PostgreSQL 15 with pgTAP through prove.
find_program(DJT_NODE node)
find_program(DJT_PROVE prove)
set(DJT_PG_BIN /usr/lib/postgresql/15/bin)
if(NOT DJT_NODE)
  message(FATAL_ERROR "node not found: run ./scripts/setup")
endif()
if(NOT DJT_PROVE OR NOT EXISTS ${DJT_PG_BIN}/pg_ctl)
  message(FATAL_ERROR "PostgreSQL 15 or prove not found: run ./scripts/setup")
endif()
