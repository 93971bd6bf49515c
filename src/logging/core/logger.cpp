#include "logging/core/logger.hpp"

#include <memory>

#include "logging/core/message.hpp"
#include "logging/core/stacktrace.hpp"

namespace gw::logging::core {
namespace {

// The buffers one entry is built in, kept per thread so a thread that logs steadily allocates
// nothing. An entry logged while another is being built on the same thread (a writer that logs)
// gets buffers of its own.
struct Scratch {
  Buffer message;
  Buffer line;
  Buffer stack;
  Buffer report;
  bool busy = false;
};

class ScratchLease {
 public:
  ScratchLease() {
    thread_local Scratch cached;
    if (!cached.busy) {
      scratch_ = &cached;
    } else {
      owned_ = std::make_unique<Scratch>();
      scratch_ = owned_.get();
    }
    scratch_->busy = true;
    scratch_->message.clear();
    scratch_->line.clear();
    scratch_->stack.clear();
    scratch_->report.clear();
  }
  ~ScratchLease() { scratch_->busy = false; }
  ScratchLease(const ScratchLease&) = delete;
  ScratchLease& operator=(const ScratchLease&) = delete;
  Scratch* operator->() const { return scratch_; }

 private:
  Scratch* scratch_ = nullptr;
  std::unique_ptr<Scratch> owned_;
};

constexpr std::size_t kMaxCores = 8;

}  // namespace

Logger::Logger(std::vector<IoCore> cores, const ConsoleEncoder& encoder, WriteSyncer& error_output,
               Level add_stack, Clock clock)
    : cores_(std::move(cores)),
      encoder_(encoder),
      error_output_(error_output),
      add_stack_(add_stack),
      clock_(clock) {
  if (cores_.size() > kMaxCores) cores_.resize(kMaxCores);
}

void Logger::Log(Level level, std::string_view templ, std::span<const Arg> args,
                 const std::source_location& where) const {
  // Which outputs take the level; nothing is formatted when none does (panic levels and above
  // always pass the gate but still need an output that takes them).
  bool accepting[kMaxCores] = {};
  bool any = false;
  for (std::size_t i = 0; i < cores_.size(); ++i) {
    accepting[i] = cores_[i].Enabled(level);
    any = any || accepting[i];
  }
  if (!any) return;

  ScratchLease scratch;
  AppendMessage(scratch->message, templ, args);

  Entry entry;
  entry.Level = level;
  entry.Time = clock_();
  entry.Message = scratch->message.view();

  const std::string_view file = where.file_name();
  if (where.line() != 0 || !file.empty()) {
    entry.Caller.Defined = true;
    entry.Caller.File = file;
    entry.Caller.Line = static_cast<int>(where.line());
    entry.Caller.Function = where.function_name();
    if (level >= add_stack_ && AppendStack(scratch->stack, where)) {
      entry.Stack = scratch->stack.view();
    }
  } else {
    Buffer& report = scratch->report;
    AppendTimeText(report, entry.Time, /*utc=*/true);
    report.append(" Logger.check error: failed to get caller\n");
    (void)error_output_.Write(report.bytes());
    (void)error_output_.Sync();
    report.clear();
  }

  encoder_.EncodeEntry(entry, scratch->line);

  // Every output that takes the level gets the line; their failures are reported together.
  Buffer& report = scratch->report;
  bool failed = false;
  for (std::size_t i = 0; i < cores_.size(); ++i) {
    if (!accepting[i]) continue;
    auto written = cores_[i].out->Write(scratch->line.bytes());
    if (written) continue;
    if (!failed) {
      AppendTimeText(report, entry.Time, /*utc=*/false);
      report.append(" write error: ");
      failed = true;
    } else {
      report.append("; ");
    }
    report.append(written.error().message());
  }
  if (failed) {
    report.push_back('\n');
    (void)error_output_.Write(report.bytes());
    (void)error_output_.Sync();
  }
}

}  // namespace gw::logging::core
