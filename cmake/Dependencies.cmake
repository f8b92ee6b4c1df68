# Every dependency is a Debian package (scripts/install-deps).
set(THREADS_PREFER_PTHREAD_FLAG ON)
find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(pugixml REQUIRED)
find_package(fmt REQUIRED)
find_package(Boost 1.81 REQUIRED)
find_package(CURL REQUIRED)
# HTTP/2 framing, flow control and header compression for the server.
find_library(NGHTTP2_LIBRARY nghttp2 REQUIRED)
find_path(NGHTTP2_INCLUDE_DIR nghttp2/nghttp2.h REQUIRED)
find_package(GTest REQUIRED)
find_package(benchmark REQUIRED)
# CRC-32 (IEEE) of the shard distribution.
find_package(ZLIB REQUIRED)
# bzip2 input of S3 Select.
find_package(BZip2 REQUIRED)
# Reference HighwayHash library: an oracle for tests and benchmarks only.
find_library(HIGHWAYHASH_LIBRARY highwayhash REQUIRED)
find_path(HIGHWAYHASH_INCLUDE_DIR highwayhash/highwayhash.h REQUIRED)
# MessagePack (MsgPuck): the record encoding between nodes.
find_library(MSGPUCK_LIBRARY NAMES libmsgpuck.a msgpuck REQUIRED)
# ZIP archives of profiles (stored entries only).
find_package(LibArchive REQUIRED)
find_path(MSGPUCK_INCLUDE_DIR msgpuck.h REQUIRED)
# gperftools CPU profiler (libprofiler only; the heap profiler would need tcmalloc as the allocator).
find_library(GPERFTOOLS_PROFILER_LIBRARY profiler REQUIRED)
find_path(GPERFTOOLS_INCLUDE_DIR gperftools/profiler.h REQUIRED)
# Snappy block compression (the framed stream around it is ours).
find_library(SNAPPY_LIBRARY snappy REQUIRED)
find_library(ARGON2_LIBRARY argon2 REQUIRED)
find_path(SNAPPY_INCLUDE_DIR snappy.h REQUIRED)
# LZ4 frames of Parquet pages.
find_library(LZ4_LIBRARY lz4 REQUIRED)
find_path(LZ4_INCLUDE_DIR lz4frame.h REQUIRED)
# libbacktrace, which comes with the compiler: the logger's call traces walk and
# symbolise the stack with it. Without it a trace is the logging call alone.
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libbacktrace.a
                OUTPUT_VARIABLE BACKTRACE_LIBRARY OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT IS_ABSOLUTE "${BACKTRACE_LIBRARY}" OR NOT EXISTS "${BACKTRACE_LIBRARY}")
  set(BACKTRACE_LIBRARY "")
endif()
# ICU, for Unicode simple case folding in policy conditions.
find_package(ICU REQUIRED COMPONENTS uc)
# ISA-L: the Reed-Solomon arithmetic over GF(2^8); the code's matrix is ours.
find_library(ISAL_LIBRARY isal REQUIRED)
find_path(ISAL_INCLUDE_DIR isa-l/erasure_code.h REQUIRED)
# YAML reading and writing for configuration documents named .yml or .yaml.
find_package(yaml-cpp REQUIRED)
# Clients of the Redis and Kafka event targets (the Kafka library's mock cluster serves the tests).
# Their headers sit in the system folders; only the libraries are taken from pkg-config, whose
# compile flags would change the tests' precompiled header.
find_package(PkgConfig REQUIRED)
pkg_check_modules(HIREDIS REQUIRED hiredis)
pkg_check_modules(RDKAFKA REQUIRED rdkafka)
# Clients of the AMQP, MQTT and NATS event targets (the NSQ client is ours).
find_library(RABBITMQ_LIBRARY rabbitmq REQUIRED)
find_library(PAHO_MQTT_LIBRARY paho-mqtt3as REQUIRED)
find_library(NATS_LIBRARY nats REQUIRED)
