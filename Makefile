# vorex: set-up commands. `make test` is what CI runs.
JOBS ?= $(shell nproc)
BUILD_DIR ?= build/rel
ASAN_DIR ?= build/asan
RELEASE_DIR ?= build/release
FUZZ_DIR ?= build/fuzz
# Seconds each harness runs in `make fuzz-run`.
FUZZ_SECONDS ?= 60
CTEST_ARGS ?=

.PHONY: all deps configure build run test test-asan bench build-stats fuzz fuzz-smoke fuzz-run format clean

all: build

deps:
	./scripts/install-deps

$(BUILD_DIR)/build.ninja:
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
	ln -sf $(BUILD_DIR)/compile_commands.json compile_commands.json

configure: deps $(BUILD_DIR)/build.ninja

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

# The single-directory server on :9000 over ./data; the credentials come from
# VOREX_ACCESS_KEY and VOREX_SECRET_KEY in the environment.
run: deps
	@test -n "$$VOREX_ACCESS_KEY" -a -n "$$VOREX_SECRET_KEY" || \
	  { echo "make run: set VOREX_ACCESS_KEY and VOREX_SECRET_KEY (at least 3 and 8 characters)"; exit 1; }
	cmake -S . -B $(RELEASE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release
	cmake --build $(RELEASE_DIR) -j $(JOBS) --target vorex
	$(RELEASE_DIR)/vorex server ./data

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS) $(CTEST_ARGS)

test-asan: deps
	cmake -S . -B $(ASAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVOREX_ASAN=ON
	cmake --build $(ASAN_DIR) -j $(JOBS)
	cd $(ASAN_DIR) && ctest --output-on-failure -j $(JOBS) $(CTEST_ARGS)

bench: deps
	cmake -S . -B $(RELEASE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release
	cmake --build $(RELEASE_DIR) -j $(JOBS) --target benchmarks

# A fresh build without the compiler cache: its CPU time and the ten slowest
# compile units.
build-stats: deps
	./scripts/build-stats

# libFuzzer harnesses (clang 16 with its sanitizer runtimes, installed here only).
FUZZERS = canned_policy ellipses net_host url json_records record_codec http_request plain_answer condition strela xl_meta walk_record format_xl policy jwt quick_config etcd_answer opa_answer sigv4 chunked sigv2 sealed_metadata api_router request_auth request_args server_config notification_config queue_entry fs_records location_constraint object_headers complete_multipart delete_objects_request middleware_chain error_response srv_record copy_source post_policy client_signer sealed_payload admin_config_keys admin_service_action heal_opts sse_range jwks sts_form listener_records public_cert bucket_location_answer peer_records legacy_config listing_answers server_requests s3select_sql s3select_request s3select_csv s3select_json release_data web_rpc es_answer http2_conn nsq_frames cache_records sql_settings parquet_reader event_stream web_zip_args

fuzz: deps
	./scripts/install-deps fuzz
	cmake -S . -B $(FUZZ_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVOREX_FUZZ=ON \
	  -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16
	cmake --build $(FUZZ_DIR) -j $(JOBS) --target fuzzers

# Each harness once over its seed corpus.
fuzz-smoke: fuzz
	for f in $(FUZZERS); do $(FUZZ_DIR)/fuzz/$${f}_fuzz -runs=0 fuzz/corpus/$$f || exit 1; done

# Each harness for FUZZ_SECONDS, new inputs kept in $(FUZZ_DIR)/corpus.
fuzz-run: fuzz
	for f in $(FUZZERS); do mkdir -p $(FUZZ_DIR)/corpus/$$f && \
	  $(FUZZ_DIR)/fuzz/$${f}_fuzz -max_total_time=$(FUZZ_SECONDS) -max_len=8192 -rss_limit_mb=2048 \
	    -artifact_prefix=$(FUZZ_DIR)/ $(FUZZ_DIR)/corpus/$$f fuzz/corpus/$$f || exit 1; done

format:
	find src tests bench fuzz -name '*.h' -o -name '*.cpp' | xargs clang-format -i

clean:
	rm -rf build compile_commands.json
