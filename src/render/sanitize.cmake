# The HTML sanitizer: library velto_sanitize, its tests, benchmark and fuzz target.
velto_module(sanitize SOURCES sanitize.cc DEPS PkgConfig::GUMBO PkgConfig::UTF8PROC)
velto_test(sanitize_test SOURCES sanitize_test.cc DEPS velto_sanitize)
