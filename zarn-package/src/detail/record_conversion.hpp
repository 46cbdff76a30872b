// Package message records -> model records. A conversion copies and does not judge:
// every value is taken as stored, and the package rules run on the whole model later.
// Only two things fail here: a pointer field the message layer cannot read (a
// kj::Exception, which the reader's boundary turns into `Capnp`), and a text that is
// not UTF-8 (`Utf8`). Each pointer is fetched exactly once, in the order that decides
// which of several faults is reported.
#pragma once

#include <zarn_package/schema/application.capnp.h>

#include <vector>

#include "zarn_package/error.hpp"
#include "zarn_package/model.hpp"

namespace zarn_package::detail {

// One tile per element, with its segments; a segment's 32-bit blob index is
// zero-extended.
[[nodiscard]] Result<std::vector<TileImage>> read_tiles(
    capnp::List<application_capnp::TileImage>::Reader input);

// One binding per element (inputs, outputs or weights), with shapes and slices.
[[nodiscard]] Result<std::vector<Binding>> read_bindings(
    capnp::List<application_capnp::Binding>::Reader input);

// The host exchange with its pages, attach order and calls; an absent struct gives the
// default host exchange.
[[nodiscard]] Result<HostExchange> read_host_exchange(
    application_capnp::HostExchange::Reader input);

// One host slice per element; numbers only, so it cannot fail.
std::vector<HostSlice> read_host_slices(capnp::List<application_capnp::HostSlice>::Reader input);

// One entry point; fails only on its name.
[[nodiscard]] Result<EntryPoint> read_entry_point(application_capnp::EntryPoint::Reader input);

// One device configuration write; numbers only.
DeviceConfigWrite read_device_config_write(application_capnp::DeviceConfigWrite::Reader input);

}  // namespace zarn_package::detail
