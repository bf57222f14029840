# Front door: `make run` starts the server on ./data at port 8050; `make test` runs every test.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: run test build setup configure clean docs fuzz bench test-tsan test-asan soak soak-hostile soak-fuzz soak-reliability
.PHONY: install install-files uninstall deb

run: setup build
	./$(BUILD)/velto

test: setup build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

configure:
	@test -f $(BUILD)/build.ninja || cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)

setup:
	@bash scripts/setup

# Benchmarks: builds and runs every Google Benchmark program and every load benchmark
# bench/*.sh (loopback only); raw results, a summary and the plot in $(BUILD)/bench/ (see
# docs/performance.md). ONLY="view static" runs only those scripts. scripts/bench-setup
# installs what only the benchmarks need (gnuplot, the wikis compared with velto).
bench: setup configure
	bash scripts/bench-setup
	JOBS=$(JOBS) bash bench/run_all $(BUILD)

clean:
	rm -rf $(BUILD)

# Installation: `make install` (PREFIX=/usr/local, DESTDIR for a staging root) puts the program,
# its man page, the systemd unit and the default settings (never over existing ones) in place;
# then `systemctl daemon-reload && systemctl enable --now velto`. `make deb` builds the Debian
# package into $(BUILD) (packaging/make-deb). install-files copies without building first.
PREFIX ?= /usr/local
BINDIR ?= $(PREFIX)/bin
MANDIR ?= $(PREFIX)/share/man
UNITDIR ?= $(PREFIX)/lib/systemd/system
SYSCONFDIR ?= /etc
DESTDIR ?=

install: build install-files

install-files:
	install -d -m 0755 $(DESTDIR)$(BINDIR) $(DESTDIR)$(MANDIR)/man1 $(DESTDIR)$(UNITDIR) \
	  $(DESTDIR)$(SYSCONFDIR)/default $(DESTDIR)$(SYSCONFDIR)/logrotate.d
	install -m 0755 $(BUILD)/velto $(DESTDIR)$(BINDIR)/velto
	gzip -9n < docs/velto.1 > $(DESTDIR)$(MANDIR)/man1/velto.1.gz
	chmod 0644 $(DESTDIR)$(MANDIR)/man1/velto.1.gz
	sed -e 's|@BINDIR@|$(BINDIR)|g' -e 's|@SYSCONFDIR@|$(SYSCONFDIR)|g' \
	  packaging/velto.service.in > $(DESTDIR)$(UNITDIR)/velto.service
	chmod 0644 $(DESTDIR)$(UNITDIR)/velto.service
	@for f in default/velto:velto.default logrotate.d/velto:velto.logrotate; do \
	  to=$(DESTDIR)$(SYSCONFDIR)/$${f%%:*}; \
	  if [ -e $$to ]; then echo "kept $$to (the new one is packaging/$${f#*:})"; \
	  else install -m 0644 packaging/$${f#*:} $$to; fi; \
	done

# Removes what install put in place except the settings and, of course, the data.
uninstall:
	rm -f $(DESTDIR)$(BINDIR)/velto $(DESTDIR)$(MANDIR)/man1/velto.1.gz \
	  $(DESTDIR)$(UNITDIR)/velto.service

deb: build
	bash packaging/make-deb $(BUILD)

# The pictures in docs/: docs/architecture.svg (Graphviz) from src/layers.txt and the includes of
# src/, through docs/architecture.dot (both committed; the ctest layers_check_test fails when the
# .dot no longer matches the tree).
docs: setup
	/usr/bin/python3 tools/check_layers.py --dot > docs/architecture.dot
	dot -Tsvg docs/architecture.dot -o docs/architecture.svg

# Fuzzing: a clang build with libFuzzer in $(FUZZ_BUILD); every *_fuzz target runs for
# FUZZ_SECONDS on a working corpus seeded from the folder corpus/<name> (name without _fuzz)
# beside its source. Crashing inputs land in $(FUZZ_BUILD)/crashes/; copy them into the seed
# folder so the replay test keeps them. FUZZERS="a_fuzz b_fuzz" runs only those.
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 30
FUZZERS ?=

fuzz:
	@test -f $(FUZZ_BUILD)/build.ninja || CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD) -G Ninja -DVELTO_FUZZ=ON
	@fuzzers="$(FUZZERS)"; \
	[ -n "$$fuzzers" ] || fuzzers=$$(ninja -C $(FUZZ_BUILD) -t targets all | sed -n 's/^\([A-Za-z0-9_]*_fuzz\): .*/\1/p' | grep -v '^cmake_' | sort -u); \
	if [ -z "$$fuzzers" ]; then echo "fuzz: no fuzz targets"; exit 0; fi; \
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target $$fuzzers && \
	mkdir -p $(FUZZ_BUILD)/crashes && \
	for f in $$fuzzers; do \
	  bin=$$(find $(FUZZ_BUILD) -name $$f -type f -perm -u+x -not -path '*/CMakeFiles/*' | head -n 1); \
	  if [ -z "$$bin" ]; then echo "fuzz: $$f was not built"; exit 1; fi; \
	  seeds=$$(find src tests -path "*/corpus/$${f%_fuzz}" -type d | head -n 1); \
	  dict=$$(find src tests -name "$$f.dict" -type f | head -n 1); \
	  mkdir -p $(FUZZ_BUILD)/corpus/$$f; \
	  echo "fuzz: $$f for $(FUZZ_SECONDS)s"; \
	  $$bin -max_total_time=$(FUZZ_SECONDS) -artifact_prefix=$(FUZZ_BUILD)/crashes/$$f- \
	    $${dict:+-dict=$$dict} $(FUZZ_BUILD)/corpus/$$f $$seeds 2>$(FUZZ_BUILD)/$$f.log; \
	  status=$$?; grep -h '^Done' $(FUZZ_BUILD)/$$f.log | sed "s/^/fuzz: $$f: /"; \
	  if [ $$status -ne 0 ]; then tail -n 40 $(FUZZ_BUILD)/$$f.log; exit 1; fi; \
	done

# The whole suite under AddressSanitizer and UndefinedBehaviorSanitizer (gcc), in $(ASAN_BUILD).
# Any sanitizer report fails the test that caused it.
ASAN_BUILD ?= build-asan
SANITIZER_OPTIONS = ASAN_OPTIONS=detect_leaks=1 \
	UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1

test-asan: setup
	@test -f $(ASAN_BUILD)/build.ninja || cmake -S . -B $(ASAN_BUILD) -G Ninja -DVELTO_SANITIZE=address,undefined $(CMAKE_FLAGS)
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	$(SANITIZER_OPTIONS) ctest --test-dir $(ASAN_BUILD) --output-on-failure -j $(JOBS)

# Long runs: the full hostile-input and slow-client suites (100 MB bodies, 20,000 damaged
# requests, 1,000 slow connections at the default head time-out), then every fuzz target for
# SOAK_FUZZ_SECONDS.
SOAK_FUZZ_SECONDS ?= 600

soak: soak-hostile soak-fuzz soak-reliability

soak-hostile: setup build
	/usr/bin/python3 tests/hostile/hostile_input.py --velto $(BUILD)/velto --full
	/usr/bin/python3 tests/hostile/slow_clients.py --velto $(BUILD)/velto --full

soak-fuzz:
	$(MAKE) fuzz FUZZ_SECONDS=$(SOAK_FUZZ_SECONDS)

# Reliability: the long forms of the crash, fault and load suites of tests/reliability
# (VELTO_RELIABILITY=full) against $(BUILD)/velto; several minutes.
soak-reliability: setup build
	VELTO_RELIABILITY=full ctest --test-dir $(BUILD) -L reliability --output-on-failure

# ThreadSanitizer: a build in $(TSAN_BUILD) with -DVELTO_SANITIZE=thread; runs the load suite
# against its velto, then every other test of that build except those in TSAN_EXCLUDE (the
# browser suite is left out: its waits on the page's reloads assume a server at full speed).
TSAN_BUILD ?= build-tsan
TSAN_OPTIONS ?= halt_on_error=0 second_deadlock_stack=1
TSAN_EXCLUDE ?= ^(reliability_load|browser_test)$$

test-tsan: setup
	@test -f $(TSAN_BUILD)/build.ninja || cmake -S . -B $(TSAN_BUILD) -G Ninja -DVELTO_SANITIZE=thread
	cmake --build $(TSAN_BUILD) -j $(JOBS)
	TSAN_OPTIONS="$(TSAN_OPTIONS)" ctest --test-dir $(TSAN_BUILD) -R '^reliability_load$$' --output-on-failure
	TSAN_OPTIONS="$(TSAN_OPTIONS)" ctest --test-dir $(TSAN_BUILD) -E '$(TSAN_EXCLUDE)' --output-on-failure -j $(JOBS)
