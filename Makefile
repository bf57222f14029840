# Front door: `make run` starts the server on ./data at port 8050; `make test` runs every test.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: run test build setup configure clean fuzz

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

clean:
	rm -rf $(BUILD)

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
	[ -n "$$fuzzers" ] || fuzzers=$$(ninja -C $(FUZZ_BUILD) -t targets all | sed -n 's/^\([A-Za-z0-9_]*_fuzz\): .*/\1/p' | sort -u); \
	if [ -z "$$fuzzers" ]; then echo "fuzz: no fuzz targets"; exit 0; fi; \
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target $$fuzzers && \
	mkdir -p $(FUZZ_BUILD)/crashes && \
	for f in $$fuzzers; do \
	  bin=$$(find $(FUZZ_BUILD) -name $$f -type f -perm -u+x -not -path '*/CMakeFiles/*' | head -n 1); \
	  seeds=$$(find $$(ls -d src fuzz tests 2>/dev/null) -path "*/corpus/$${f%_fuzz}" -type d | head -n 1); \
	  mkdir -p $(FUZZ_BUILD)/corpus/$$f; \
	  echo "fuzz: $$f for $(FUZZ_SECONDS)s"; \
	  $$bin -max_total_time=$(FUZZ_SECONDS) -artifact_prefix=$(FUZZ_BUILD)/crashes/$$f- \
	    $(FUZZ_BUILD)/corpus/$$f $$seeds || exit 1; \
	done
