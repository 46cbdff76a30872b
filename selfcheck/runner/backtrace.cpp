#include "runner/backtrace.hpp"

#include <cxxabi.h>
#include <dlfcn.h>
#include <dwarf.h>
#include <elfutils/libdwfl.h>
#include <unistd.h>
#include <unwind.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

namespace zarn_runner {

namespace {

constexpr std::size_t MAX_FRAMES = 128;

// The calling thread's recording: whether to record, and the stack at the last raise.
struct Recorded {
  BacktraceStyle style = BacktraceStyle::Off;
  const void* thrown = nullptr;
  std::size_t count = 0;
  // Addresses inside the calls, not the return addresses after them, so that each
  // names the line of its call.
  std::uintptr_t frames[MAX_FRAMES];
};

thread_local Recorded recorded;

_Unwind_Reason_Code record_frame(_Unwind_Context* context, void*) {
  if (recorded.count == MAX_FRAMES) return _URC_END_OF_STACK;
  int before_instruction = 0;
  std::uintptr_t address = _Unwind_GetIPInfo(context, &before_instruction);
  if (address == 0) return _URC_END_OF_STACK;
  if (before_instruction == 0) --address;
  recorded.frames[recorded.count++] = address;
  return _URC_NO_REASON;
}

// Allocates nothing: it also runs when an exception is raised for want of memory.
__attribute__((noinline)) void record_stack(const void* thrown) {
  recorded.count = 0;
  recorded.thrown = thrown;
  _Unwind_Backtrace(record_frame, nullptr);
}

}  // namespace

}  // namespace zarn_runner

// Every C++ exception object comes from here, on the thread that raises it and while the
// raising frames are still on its stack: the one moment at which their stack can be
// taken. The C++ library's own allocation does the work.
extern "C" void* __cxa_allocate_exception(std::size_t size) noexcept {
  using Allocate = void* (*)(std::size_t) noexcept;
  static const auto allocate =
      reinterpret_cast<Allocate>(::dlsym(RTLD_NEXT, "__cxa_allocate_exception"));
  if (allocate == nullptr) std::abort();
  void* thrown = allocate(size);
  if (zarn_runner::recorded.style != zarn_runner::BacktraceStyle::Off) {
    zarn_runner::record_stack(thrown);
  }
  return thrown;
}

namespace zarn_runner {

BacktraceRecording::BacktraceRecording(BacktraceStyle style) : previous_(recorded.style) {
  recorded.style = style;
  recorded.count = 0;
  recorded.thrown = nullptr;
}

BacktraceRecording::~BacktraceRecording() { recorded.style = previous_; }

__attribute__((noinline)) RunResult call_scenario(RunFunction run) {
  RunResult result = run();
  // Not a tail call: this frame stays on the stack, for short backtraces to end at.
  asm volatile("" ::: "memory");
  return result;
}

namespace {

// One function of a backtrace; an address in inlined code gives one frame per function
// inlined there, innermost first.
struct Frame {
  std::string linkage_name;  // mangled; empty when unknown
  std::string function;      // demangled where possible
  std::string file;          // empty when unknown
  int line = 0;
  int column = 0;
  std::uintptr_t entry = 0;  // of the function holding the address; 0 for inlined frames
};

std::string demangled(const std::string& name) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> text(
      abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status), &std::free);
  return status == 0 && text ? std::string(text.get()) : name;
}

void name_frame(Frame& frame, const char* name) {
  if (name == nullptr) return;
  frame.linkage_name = name;
  frame.function = demangled(frame.linkage_name);
}

// The linkage name of a function's DIE (through DW_AT_abstract_origin and its declaration),
// else its plain name.
const char* die_function_name(Dwarf_Die* die) {
  Dwarf_Attribute attribute;
  for (const unsigned int name : {DW_AT_linkage_name, DW_AT_MIPS_linkage_name, DW_AT_name}) {
    if (dwarf_attr_integrate(die, name, &attribute) != nullptr) {
      if (const char* text = dwarf_formstring(&attribute)) return text;
    }
  }
  return nullptr;
}

int die_number(Dwarf_Die* die, unsigned int name) {
  Dwarf_Attribute attribute;
  Dwarf_Word value = 0;
  if (dwarf_attr(die, name, &attribute) == nullptr || dwarf_formudata(&attribute, &value) != 0) {
    return 0;
  }
  return static_cast<int>(value);
}

// Where the function that `inlined` was inlined into continues: at the inlined call.
void place_at_call(Dwarf_Die* unit, Dwarf_Die* inlined, Frame& caller) {
  Dwarf_Files* files = nullptr;
  std::size_t file_count = 0;
  const int call_file = die_number(inlined, DW_AT_call_file);
  if (dwarf_getsrcfiles(unit, &files, &file_count) == 0 &&
      static_cast<std::size_t>(call_file) < file_count) {
    if (const char* file =
            dwarf_filesrc(files, static_cast<std::size_t>(call_file), nullptr, nullptr)) {
      caller.file = file;
    }
  }
  caller.line = die_number(inlined, DW_AT_call_line);
  caller.column = die_number(inlined, DW_AT_call_column);
}

// The compilation unit holding `address`, and the bias of its addresses.
Dwarf_Die* unit_of(Dwfl_Module* module, Dwarf_Addr address, Dwarf_Addr& bias) {
  if (Dwarf_Die* unit = dwfl_module_addrdie(module, address, &bias)) return unit;
  // Without an address index (clang writes none unless asked), ask every unit.
  for (Dwarf_Die* unit = nullptr; (unit = dwfl_module_nextcu(module, unit, &bias)) != nullptr;) {
    if (dwarf_haspc(unit, address - bias) > 0) return unit;
  }
  return nullptr;
}

// The source position of `address` itself.
void place_at_address(Dwfl_Module* module, Dwarf_Die* unit, Dwarf_Addr address, Dwarf_Addr bias,
                      Frame& frame) {
  if (Dwfl_Line* line = dwfl_module_getsrc(module, address)) {
    if (const char* file =
            dwfl_lineinfo(line, nullptr, &frame.line, &frame.column, nullptr, nullptr)) {
      frame.file = file;
    }
    return;
  }
  if (unit == nullptr) return;
  if (Dwarf_Line* line = dwarf_getsrc_die(unit, address - bias)) {
    if (const char* file = dwarf_linesrc(line, nullptr, nullptr)) frame.file = file;
    dwarf_lineno(line, &frame.line);
    dwarf_linecol(line, &frame.column);
  }
}

// Appends the frames of `address` in `module`: the functions inlined at it, each at its
// own position, and last the function that holds it.
void describe_address(Dwfl_Module* module, Dwarf_Addr address, std::vector<Frame>& frames) {
  Dwarf_Addr bias = 0;
  Dwarf_Die* unit = unit_of(module, address, bias);
  Frame current;
  place_at_address(module, unit, address, bias, current);
  GElf_Off offset = 0;
  GElf_Sym symbol;
  const char* symbol_name =
      dwfl_module_addrinfo(module, address, &offset, &symbol, nullptr, nullptr, nullptr);

  Dwarf_Die* scopes = nullptr;
  const int count = unit != nullptr ? dwarf_getscopes(unit, address - bias, &scopes) : 0;
  for (int i = 0; i < count; ++i) {
    if (dwarf_tag(&scopes[i]) != DW_TAG_inlined_subroutine) continue;
    name_frame(current, die_function_name(&scopes[i]));
    Frame caller;
    place_at_call(unit, &scopes[i], caller);
    frames.push_back(std::move(current));
    current = std::move(caller);
  }
  std::free(scopes);
  name_frame(current, symbol_name);
  if (symbol_name != nullptr) current.entry = static_cast<std::uintptr_t>(address - offset);
  frames.push_back(std::move(current));
}

std::vector<Frame> symbolize(const std::vector<std::uintptr_t>& addresses) {
  // Failing threads symbolize one at a time: it is rare, and each session then has libdw
  // to itself.
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  static char* debuginfo_path = nullptr;  // the default places of separate debug files
  static const Dwfl_Callbacks callbacks = {
      .find_elf = dwfl_linux_proc_find_elf,
      .find_debuginfo = dwfl_standard_find_debuginfo,
      .section_address = nullptr,
      .debuginfo_path = &debuginfo_path,
  };
  std::vector<Frame> frames;
  std::unique_ptr<Dwfl, decltype(&dwfl_end)> session(dwfl_begin(&callbacks), &dwfl_end);
  const bool reported = session && dwfl_linux_proc_report(session.get(), ::getpid()) == 0 &&
                        dwfl_report_end(session.get(), nullptr, nullptr) == 0;
  for (const std::uintptr_t address : addresses) {
    Dwfl_Module* module =
        reported ? dwfl_addrmodule(session.get(), static_cast<Dwarf_Addr>(address)) : nullptr;
    if (module == nullptr) {
      frames.push_back({});
      continue;
    }
    describe_address(module, static_cast<Dwarf_Addr>(address), frames);
  }
  return frames;
}

// The runner's own functions, by their mangled names' start: raising a failure and
// recording the stack.
bool of_the_runner(const Frame& frame) {
  static constexpr std::string_view NAMESPACE = "zarn_runner";
  static const std::string prefix =
      "_ZN" + std::to_string(NAMESPACE.size()) + std::string(NAMESPACE);
  return frame.linkage_name.starts_with(prefix) || frame.linkage_name == "__cxa_allocate_exception";
}

std::string format_frames(const std::vector<Frame>& frames, BacktraceStyle style) {
  std::size_t first = 0;
  std::size_t end = frames.size();
  if (style == BacktraceStyle::Short) {
    // From the first frame past the raise and the runner's checks, down to the runner's call
    // of the scenario.
    while (first < end && of_the_runner(frames[first])) ++first;
    const auto scenario_call = reinterpret_cast<std::uintptr_t>(&call_scenario);
    for (std::size_t i = first; i < end; ++i) {
      if (frames[i].entry == scenario_call) {
        end = i;
        break;
      }
    }
  }
  std::string text = "backtrace, most recent call first:\n";
  for (std::size_t i = first; i < end; ++i) {
    const Frame& frame = frames[i];
    text += "  " + std::to_string(i - first) + ": ";
    text += frame.function.empty() ? "<unknown>" : frame.function;
    text += '\n';
    if (!frame.file.empty()) {
      text += "        at " + frame.file + ":" + std::to_string(frame.line);
      if (frame.column > 0) text += ":" + std::to_string(frame.column);
      text += '\n';
    }
  }
  if (style == BacktraceStyle::Short) {
    text += "note: the runner's frames are left out; ZARN_TEST_BACKTRACE=full shows them all\n";
  }
  return text;
}

}  // namespace

std::string backtrace_section(BacktraceStyle style, const void* thrown) {
  if (style == BacktraceStyle::Off) {
    return "note: to see the failing thread's stack, set ZARN_TEST_BACKTRACE=short (or full) in "
           "the environment\n";
  }
  if (recorded.count == 0 || (thrown != nullptr && thrown != recorded.thrown)) {
    return "backtrace: not recorded for this failure\n";
  }
  // A copy: symbolizing may raise (and so record) exceptions of its own.
  const std::vector<std::uintptr_t> frames(recorded.frames, recorded.frames + recorded.count);
  return format_frames(symbolize(frames), style);
}

}  // namespace zarn_runner
