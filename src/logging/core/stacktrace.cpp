#include "logging/core/stacktrace.hpp"

#include <backtrace.h>
#include <cxxabi.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace gw::logging::core {
namespace {

struct Frame {
  std::uintptr_t pc = 0;
  std::string function;
  std::string file;
  int line = 0;
};

// The symbol tables and debug information of the running program, read once on first use.
backtrace_state* programState() {
  static backtrace_state* state = backtrace_create_state(
      nullptr, /*threaded=*/1, [](void*, const char*, int) {}, nullptr);
  return state;
}

std::string demangle(const char* name) {
  if (name == nullptr) return "??";
  if (std::strncmp(name, "_Z", 2) != 0) return name;
  int status = 0;
  char* plain = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  if (plain == nullptr || status != 0) {
    std::free(plain);
    return name;
  }
  std::string result(plain);
  std::free(plain);
  return result;
}

struct Capture {
  std::vector<Frame> frames;
};

// The symbol-table name of the function holding `pc`, demangled; empty when there is none.
std::string symbolName(std::uintptr_t pc) {
  const char* symbol = nullptr;
  backtrace_syminfo(
      programState(), pc,
      [](void* out, std::uintptr_t, const char* name, std::uintptr_t, std::uintptr_t) {
        *static_cast<const char**>(out) = name;
      },
      [](void*, const char*, int) {}, &symbol);
  return symbol != nullptr ? demangle(symbol) : std::string();
}

int onFrame(void* data, std::uintptr_t pc, const char* filename, int lineno, const char* function) {
  auto* capture = static_cast<Capture*>(data);
  // The unwinder ends the walk with a marker that is no frame.
  if (pc == static_cast<std::uintptr_t>(-1)) return 0;
  Frame frame;
  frame.pc = pc;
  frame.line = lineno;
  frame.file = filename != nullptr ? filename : "??";
  frame.function = function != nullptr ? demangle(function) : std::string();
  capture->frames.push_back(std::move(frame));
  return 0;
}

// The debug information often names a function without its scope ("TestBody"). The symbol
// table has the qualified name of the function that really holds the code: the last of the
// frames that share one code address (the others are calls inlined into it).
void qualifyNames(std::vector<Frame>& frames) {
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const bool holds_code = i + 1 == frames.size() || frames[i + 1].pc != frames[i].pc;
    if (holds_code) {
      std::string qualified = symbolName(frames[i].pc);
      if (!qualified.empty()) frames[i].function = std::move(qualified);
    }
    if (frames[i].function.empty()) frames[i].function = "??";
  }
}

// The compiler and the debug information may spell a path differently (relative or absolute):
// one ending with the other counts as the same file.
bool samePath(std::string_view a, std::string_view b) {
  if (a.empty() || b.empty()) return false;
  if (a.size() < b.size()) std::swap(a, b);
  if (!a.ends_with(b)) return false;
  return a.size() == b.size() || a[a.size() - b.size() - 1] == '/' || b.front() == '/';
}

bool insideLogger(std::string_view file) {
  return file.find("/logging/logging.") != std::string_view::npos ||
         file.find("/logging/core/") != std::string_view::npos;
}

}  // namespace

bool AppendStack(Buffer& out, const std::source_location& where) {
  backtrace_state* state = programState();
  if (state == nullptr) return false;
  Capture capture;
  capture.frames.reserve(64);
  backtrace_full(
      state, 0, onFrame, [](void*, const char*, int) {}, &capture);
  auto& frames = capture.frames;
  if (frames.empty()) return false;

  // Start at the statement that logged; failing that, at the first frame outside the logger.
  std::size_t first = frames.size();
  for (std::size_t i = 0; i < frames.size(); ++i) {
    if (frames[i].line == static_cast<int>(where.line()) &&
        samePath(frames[i].file, where.file_name())) {
      first = i;
      break;
    }
  }
  if (first == frames.size()) {
    std::size_t last_inside = frames.size();
    for (std::size_t i = 0; i < frames.size(); ++i) {
      if (insideLogger(frames[i].file)) last_inside = i;
    }
    first = last_inside == frames.size() ? 0 : last_inside + 1;
  }
  // The outermost frame (the thread's entry) is left out, except when it is the only one.
  std::size_t end = frames.size() - 1;
  if (end <= first) end = first + 1;
  qualifyNames(frames);
  for (std::size_t i = first; i < end && i < frames.size(); ++i) {
    if (i > first) out.push_back('\n');
    out.append(frames[i].function);
    out.append("\n\t");
    out.append(frames[i].file);
    out.push_back(':');
    out.appendInt(frames[i].line);
  }
  return true;
}

}  // namespace gw::logging::core
