/*
 * Copies a package message's records into the model's types, one reader per schema struct, with
 * list readers building a vector element by element and the binding and host exchange readers
 * calling the element readers below them. Each list reader reserves the list's stated length, then
 * appends in message order. Only names and dtypes go through `read_text`, so a `Utf8` error can
 * come only from them; a list stops at its first failing element and returns that error in place
 * of the partly built vector. Numeric fields are copied unchecked.
 */
#include "detail/record_conversion.hpp"

#include <utility>

#include "detail/message_io.hpp"

namespace zarn_package::detail {
namespace {

namespace schema = application_capnp;

// Copies in order; an empty or absent list gives an empty vector.
std::vector<std::uint32_t> read_numbers(capnp::List<std::uint32_t>::Reader input) {
  std::vector<std::uint32_t> numbers;
  numbers.reserve(input.size());
  for (const std::uint32_t number : input) numbers.push_back(number);
  return numbers;
}

// All six fields are numbers copied as stored, with no range check, so this cannot fail.
Segment read_segment(schema::Segment::Reader input) {
  Segment segment;
  segment.address = input.getAddress();
  segment.memory_size = input.getMemorySize();
  segment.blob = input.getBlobIndex();
  segment.blob_offset = input.getBlobOffset();
  segment.file_size = input.getFileSize();
  segment.flags = input.getFlags();
  return segment;
}

// The four tile numbers are copied before the segment list is fetched; segments keep their message
// order.
TileImage read_tile(schema::TileImage::Reader input) {
  TileImage tile;
  tile.physical_tile = input.getPhysicalTile();
  tile.entry_point = input.getEntryPoint();
  tile.command_address = input.getCommandAddress();
  tile.diagnostic_address = input.getDiagnosticAddress();
  const auto segments = input.getSegments();
  tile.segments.reserve(segments.size());
  for (const auto segment : segments) tile.segments.push_back(read_segment(segment));
  return tile;
}

RegionSlice read_region_slice(schema::RegionSlice::Reader input) {
  RegionSlice slice;
  slice.tile = input.getTile();
  slice.tile_address = input.getTileAddress();
  slice.file_offset = input.getFileOffset();
  slice.size = input.getSize();
  return slice;
}

// Name is read before dtype, so a binding with both texts invalid reports the name's error; shape
// and slices are numbers and add no `Utf8` failure.
Result<Binding> read_binding(schema::Binding::Reader input) {
  Binding binding;
  auto name = read_text(input.getName());
  if (!name) return std::move(name).error();
  binding.name = std::move(*name);
  auto dtype = read_text(input.getDtype());
  if (!dtype) return std::move(dtype).error();
  binding.dtype = std::move(*dtype);
  binding.shape = read_numbers(input.getShape());
  const auto slices = input.getSlices();
  binding.slices.reserve(slices.size());
  for (const auto slice : slices) binding.slices.push_back(read_region_slice(slice));
  return binding;
}

HostPage read_host_page(schema::HostPage::Reader input) {
  HostPage page;
  page.index = input.getIndex();
  page.size = input.getSize();
  return page;
}

// `invocations` is fetched before the slice lists; only pointer fields can fail, so
// the failure that wins follows name, inputs, outputs, then the two batch-end lists.
Result<HostCall> read_host_call(schema::HostCall::Reader input) {
  // The name is the first field read, so on its failure the error returns before any other field
  // is touched.
  HostCall call;
  auto name = read_text(input.getName());
  if (!name) return std::move(name).error();
  call.name = std::move(*name);
  call.command = input.getCommand();
  call.phases = input.getPhases();
  call.invocations = input.getInvocations();
  call.inputs = read_host_slices(input.getInputs());
  call.outputs = read_host_slices(input.getOutputs());
  call.input_batch_ends = read_numbers(input.getInputBatchEnds());
  call.output_batch_ends = read_numbers(input.getOutputBatchEnds());
  return call;
}

}  // namespace

// No element here can yield an error value; only the message layer's exceptions stop the read.
Result<std::vector<TileImage>> read_tiles(capnp::List<schema::TileImage>::Reader input) {
  std::vector<TileImage> tiles;
  tiles.reserve(input.size());
  for (const auto tile : input) tiles.push_back(read_tile(tile));
  return tiles;
}

Result<std::vector<Binding>> read_bindings(capnp::List<schema::Binding>::Reader input) {
  std::vector<Binding> bindings;
  bindings.reserve(input.size());
  for (const auto element : input) {
    // The first element whose name or dtype is not UTF-8 ends the read; e.g. a failure at element
    // 2 discards elements 0 and 1.
    auto binding = read_binding(element);
    if (!binding) return std::move(binding).error();
    bindings.push_back(std::move(*binding));
  }
  return bindings;
}

Result<HostExchange> read_host_exchange(schema::HostExchange::Reader input) {
  HostExchange host;
  // Scalars come first, then pages, attach order and calls, which is the order in which faults in
  // them are found.
  host.startup_mark = input.getStartupMark();
  host.command_page = input.getCommandPage();
  host.command_offset = input.getCommandOffset();
  const auto pages = input.getPages();
  host.pages.reserve(pages.size());
  for (const auto page : pages) host.pages.push_back(read_host_page(page));
  host.attach_order = read_numbers(input.getAttachOrder());
  const auto calls = input.getCalls();
  host.calls.reserve(calls.size());
  for (const auto element : calls) {
    auto call = read_host_call(element);
    if (!call) return std::move(call).error();
    host.calls.push_back(std::move(*call));
  }
  return host;
}

// Kept outside the anonymous namespace because the header exposes it; `read_host_call` uses it for
// both slice lists.
std::vector<HostSlice> read_host_slices(capnp::List<schema::HostSlice>::Reader input) {
  std::vector<HostSlice> slices;
  slices.reserve(input.size());
  for (const auto element : input) {
    HostSlice slice;
    slice.page = element.getPage();
    slice.page_offset = element.getPageOffset();
    slice.file_offset = element.getFileOffset();
    slice.size = element.getSize();
    slices.push_back(slice);
  }
  return slices;
}

Result<EntryPoint> read_entry_point(schema::EntryPoint::Reader input) {
  EntryPoint entry;
  // On a bad name the error returns before the command and external syncs are read.
  auto name = read_text(input.getName());
  if (!name) return std::move(name).error();
  entry.name = std::move(*name);
  entry.command = input.getCommand();
  entry.external_syncs = input.getExternalSyncs();
  return entry;
}

DeviceConfigWrite read_device_config_write(schema::DeviceConfigWrite::Reader input) {
  DeviceConfigWrite write;
  write.offset = input.getOffset();
  write.value = input.getValue();
  return write;
}

}  // namespace zarn_package::detail
