// The program's logger over two rotating files: the main file and the trace file. Callers format
// their lines and queue them; one writer task writes them in batches, and one rotation task moves
// the files at each day or hour boundary.
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/logging/clock.hpp"
#include "core/logging/log_file.hpp"
#include "core/logging/process_log.hpp"
#include "core/option/options.hpp"

namespace pellorand::logging {
namespace {

using std::chrono::milliseconds;

using LogFilePtr = std::shared_ptr<LogFile>;

// One queued line and the file it belongs in.
struct Entry {
  bool trace;
  std::string line;
};

class FileLogger final : public Logger {
 public:
  FileLogger(Level level, Format format, std::string rotate, std::shared_ptr<const Clock> clock, LogFilePtr main,
             LogFilePtr trace, std::size_t queue_bytes)
      : Logger(level, format, clock),
        rotate_(std::move(rotate)),
        clock_(std::move(clock)),
        queue_bytes_(queue_bytes),
        main_(main),
        trace_(trace),
        files_{std::move(main), std::move(trace)} {}

  ~FileLogger() override { Cleanup(); }

  void Start() {
    exit_flush_ = AddExitFlush([this] { Flush(); });
    writer_ = std::thread([this] { WriteLoop(); });
    task_ = std::thread([this] { Run(); });
  }

  void Flush() override {
    std::unique_lock lock(queue_mu_);
    const auto target = handed_;
    progress_.wait(lock, [&] { return written_ >= target; });
  }

  void Cleanup() override {
    {
      std::lock_guard lock(mu_);
      if (cleaned_) return;
      cleaned_ = true;
      {
        std::lock_guard queue(queue_mu_);
        closing_ = true;
      }
      wake_.notify_one();
      progress_.notify_all();  // callers still waiting for room drop their entries
      if (writer_.joinable()) writer_.join();  // it ends once everything handed over is written
      RemoveExitFlush(exit_flush_);
      for (const auto& f : files_) f->Close();
      files_.clear();
    }
    done_.Raise();
    if (task_.joinable() && task_.get_id() != std::this_thread::get_id()) task_.join();
  }

 protected:
  void Deliver(Level level, std::string line) override {
    const auto size = line.size();
    std::unique_lock lock(queue_mu_);
    // A line longer than the whole bound still goes once nothing else waits, or it never would.
    progress_.wait(lock, [&] { return closing_ || unwritten_ == 0 || unwritten_ + size <= queue_bytes_; });
    if (closing_) return;
    pending_.push_back({level == Level::Trace, std::move(line)});
    unwritten_ += size;
    ++handed_;
    const bool wake = idle_;
    idle_ = false;
    lock.unlock();
    if (wake) wake_.notify_one();
  }

 private:
  // The writer task. It wakes as soon as a line is queued rather than waiting to gather more: while
  // it writes one batch the next one gathers by itself, so a busy program gets large batches and a
  // quiet one sees its lines at once.
  void WriteLoop() {
    std::vector<Entry> batch;
    for (;;) {
      std::uint64_t last = 0;
      {
        std::unique_lock lock(queue_mu_);
        if (pending_.empty() && !closing_) {
          idle_ = true;
          wake_.wait(lock, [&] { return !pending_.empty() || closing_; });
          idle_ = false;
        }
        if (pending_.empty()) return;  // closing, and everything is written
        batch.swap(pending_);
        last = handed_;
      }
      const auto bytes = WriteBatch(batch);
      batch.clear();
      {
        std::lock_guard lock(queue_mu_);
        unwritten_ -= bytes;
        written_ = last;
      }
      progress_.notify_all();
    }
  }

  // One write per file for its share of the batch, then one console write of the lines, in order,
  // whose file took them. Returns the bytes of the batch.
  std::size_t WriteBatch(const std::vector<Entry>& batch) {
    std::string main, trace;
    std::size_t bytes = 0;
    for (const auto& e : batch) {
      (e.trace ? trace : main) += e.line;
      bytes += e.line.size();
    }
    const auto main_took = main.empty() ? 0 : main_->Write(main).written;
    const auto trace_took = trace.empty() ? 0 : trace_->Write(trace).written;
    if (trace.empty() && main_took == main.size()) {
      WriteConsole(main);
    } else if (main.empty() && trace_took == trace.size()) {
      WriteConsole(trace);
    } else {
      std::string console;
      std::size_t main_at = 0, trace_at = 0;
      for (const auto& e : batch) {
        auto& at = e.trace ? trace_at : main_at;
        at += e.line.size();
        if (at <= (e.trace ? trace_took : main_took)) console += e.line;
      }
      WriteConsole(console);
    }
    return bytes;
  }

  static void WriteConsole(std::string_view text) {
    if (text.empty()) return;
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
  }

  milliseconds NextRound(TimePoint now) const {
    return rotate_ == "hour" ? NextHour(now) : NextDay(now, clock_->Offset(now));
  }

  std::string At(TimePoint t) const { return Rfc3339(t, clock_->Offset(t)); }

  // The rotation task.
  void Run() {
    auto now = clock_->Now();
    auto d = NextRound(now);
    if (IsDebug()) Debug("rotate logging", {{"next", At(now + d)}});
    while (!clock_->Sleep(d, done_)) {
      std::lock_guard lock(mu_);
      // What was logged before the boundary belongs in the files about to be moved.
      Flush();
      for (const auto& f : files_) {
        if (f->RotateRename()) ProcessLog(fmt::format("[ERROR] rotate logfile:  {}", f->Path()));
      }
      now = clock_->Now();
      d = NextRound(now);
      Info("rotated logging", {{"duration", d}, {"next", At(now + d)}});
    }
    ProcessLog("logging shutdown completed");
  }

  const std::string rotate_;
  const std::shared_ptr<const Clock> clock_;
  const std::size_t queue_bytes_;
  const LogFilePtr main_, trace_;  // the writer's; they outlive files_
  std::vector<LogFilePtr> files_;  // main, trace; emptied by Cleanup
  bool cleaned_ = false;
  Signal done_;
  std::thread task_;

  std::mutex queue_mu_;  // the hand-over: held only to queue a line or take the queue
  std::condition_variable wake_;      // the writer waits here for lines
  std::condition_variable progress_;  // callers wait here for room, Flush for its lines, after each batch
  std::vector<Entry> pending_;
  std::size_t unwritten_ = 0;  // bytes queued or being written
  std::uint64_t handed_ = 0;   // lines queued so far
  std::uint64_t written_ = 0;  // of those, the lines written
  bool idle_ = false;          // the writer is waiting and needs a wake-up
  bool closing_ = false;       // Cleanup began: no more lines; the writer ends once it has written the rest
  std::thread writer_;
  std::uint64_t exit_flush_ = 0;
};

}  // namespace

Result<std::shared_ptr<Logger>> NewLogger(std::string_view app, const option::LogOptions& options,
                                          std::shared_ptr<const Clock> clock, std::size_t queue_bytes) {
  if (auto err = fileio::MakeDir(options.Path)) return err;
  const auto base = [&](std::string_view name) {
    return (std::filesystem::path(options.Path) / std::string(name)).lexically_normal().string();
  };
  auto main = std::make_shared<LogFile>(base(app), options.Rotate, clock);
  auto trace = std::make_shared<LogFile>(base(fmt::format("{}_{}", app, LevelName(Level::Trace))), options.Rotate, clock);
  if (auto err = main->OpenNew()) return err;
  if (auto err = trace->OpenNew()) return err;
  auto logger = std::make_shared<FileLogger>(ParseLevel(options.Level),
                                             options.Format == "json" ? Format::Json : Format::Text, options.Rotate,
                                             std::move(clock), std::move(main), std::move(trace), queue_bytes);
  logger->Start();
  return std::shared_ptr<Logger>(std::move(logger));
}

Result<std::shared_ptr<Logger>> NewLogger(std::string_view app, const option::LogOptions& options) {
  return NewLogger(app, options, SystemClock());
}

}  // namespace pellorand::logging
