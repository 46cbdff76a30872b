// Builders of valid application models shared by the tests. Every model returned here
// passes Application::validate, and every blob is entered through add_blob.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "zarn_package/model.hpp"
#include "zarn_package/profile.hpp"

namespace zarn_test {

using zarn_package::Application;
using zarn_package::HostCall;

// The four blob bytes of the sample model: 01 02 03 04.
std::vector<std::uint8_t> sample_blob_bytes();

// The smallest valid model: blob 01 02 03 04 (added twice), tile 0 with one segment at
// 0x4c000 (memory size 8, file size 4, flags 5).
Application sample_application();

// The sample plus device configuration write 0x4018 = 0xc000000d and a host exchange of
// two pages (0: 0x1000, 1: 0x2000) with one batched call "batched".
Application sample_round_trip_application();

// The host call "batched" of the round-trip sample: two inputs batched as [2], one output
// batched as [1], all on page 1.
HostCall batched_call();

// Every record type in use: three tiles (0, 5, 9) with empty, touching and window-end
// segments; inputs, outputs and weights with shapes and slices; three host pages with an
// attach order; calls with and without batch ends and with 1 to 3 invocations; entry
// points with and without external syncs; device configuration writes; blobs of 4096
// zeros (compressible), pseudo-random bytes (incompressible), 01 02 03 04 and an empty one.
Application rich_application();

// `count` bytes that no compressor can shrink (a SHA-256 chain from `seed`).
std::vector<std::uint8_t> incompressible_bytes(std::size_t count, std::uint8_t seed = 0);

// A profile report of three tiles (two sharing number 17) with one sample of each step
// kind across the counter's wrap, an empty operation, multi-byte texts and repeated
// metadata names.
zarn_package::ProfileReport rich_profile_report();

}  // namespace zarn_test
