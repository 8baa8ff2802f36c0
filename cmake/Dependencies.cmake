find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(Boost 1.81 REQUIRED COMPONENTS url)
find_package(OpenSSL 3 REQUIRED)
find_package(CURL REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(spdlog REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(PostgreSQL REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n)
find_package(LibArchive REQUIRED)

pkg_check_modules(ARGON2 REQUIRED IMPORTED_TARGET libargon2)
pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(MARIADB REQUIRED IMPORTED_TARGET libmariadb)
pkg_check_modules(MONGOC REQUIRED IMPORTED_TARGET libmongoc-1.0)
pkg_check_modules(LIBSSH REQUIRED IMPORTED_TARGET libssh)
pkg_check_modules(XLSXWRITER REQUIRED IMPORTED_TARGET xlsxwriter)
pkg_check_modules(ZLIB REQUIRED IMPORTED_TARGET zlib)

pkg_check_modules(GTK3 IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(WEBKIT IMPORTED_TARGET webkit2gtk-4.1)
if(GTK3_FOUND AND WEBKIT_FOUND)
  set(QV_HAVE_GTK TRUE)
  # webkit2gtk's pkg-config file asks for --export-dynamic, which only GtkBuilder's
  # handler lookup needs, and the window uses none. With it, every symbol of the
  # window's own (and, in the sanitizer build, instrumented) copies of standard
  # library code would stand in for WebKit's copies.
  foreach(target PkgConfig::WEBKIT PkgConfig::GTK3)
    get_target_property(options ${target} INTERFACE_LINK_OPTIONS)
    if(options)
      list(REMOVE_ITEM options "-Wl,--export-dynamic")
      set_target_properties(${target} PROPERTIES INTERFACE_LINK_OPTIONS "${options}")
    endif()
  endforeach()
else()
  set(QV_HAVE_GTK FALSE)
endif()

# One interface target carrying every library the core links.
add_library(qv_deps INTERFACE)
target_link_libraries(qv_deps INTERFACE
  Threads::Threads Boost::headers Boost::url
  OpenSSL::SSL OpenSSL::Crypto CURL::libcurl
  nlohmann_json::nlohmann_json spdlog::spdlog
  SQLite::SQLite3 PostgreSQL::PostgreSQL ICU::uc ICU::i18n LibArchive::LibArchive
  PkgConfig::ARGON2 PkgConfig::PCRE2 PkgConfig::RE2 PkgConfig::MARIADB PkgConfig::MONGOC
  PkgConfig::LIBSSH PkgConfig::XLSXWRITER PkgConfig::ZLIB dl)
target_compile_definitions(qv_deps INTERFACE SPDLOG_FMT_EXTERNAL BOOST_ASIO_NO_DEPRECATED)
