// The program's logger over two rotating files: the main file and the trace file. Callers format
// their lines and queue them; one writer task writes them in batches, and one rotation task moves
// the files at each day or hour boundary.
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/logging/clock.hpp"
#include "core/logging/log_file.hpp"
#include "core/logging/process_log.hpp"
#include "core/logging/rotating.hpp"

namespace pellorand::logging {
namespace {

using std::chrono::milliseconds;

using LogFilePtr = std::shared_ptr<LogFile>;

// One queued line and the file it belongs in.
struct Entry {
  bool trace;
  std::string line;
};

// How long the writer lets lines gather after the first: far under the promise that a line reaches
// its file within 100 ms, and long enough that a busy program writes in large batches.
constexpr auto kGatherWindow = std::chrono::milliseconds(10);
// A batch this large is written at once, without waiting out the window.
constexpr std::size_t kBatchBytes = std::size_t{64} << 10;
// Console output not yet written beyond which more is dropped: a console that stops taking output
// (a paused terminal, a pipe nobody reads) holds at most this much.
constexpr std::size_t kConsoleBytes = std::size_t{1} << 20;
// How long a flush waits for the console to take its copy: a console that does not take it by then
// is stalled, and nobody waits for it.
constexpr auto kConsoleFlushWait = std::chrono::milliseconds(500);
// How long the end of the process waits for queued lines to reach their files: a fatal error must
// end the process even when the disk does not answer.
constexpr auto kExitFlushWait = std::chrono::seconds(2);

// The console copy of what the files took, written by a thread of its own, so that a console that
// stops taking output (text selected in a Windows console pauses its writers too) holds up only
// that thread. What does not fit in its bound is dropped and counted.
class ConsoleCopy {
 public:
  ConsoleCopy() : s_(std::make_shared<State>()) {
    thread_ = std::thread([s = s_] { Run(*s); });
  }
  ~ConsoleCopy() { Stop(std::chrono::milliseconds(0)); }
  ConsoleCopy(const ConsoleCopy&) = delete;
  ConsoleCopy& operator=(const ConsoleCopy&) = delete;

  void Offer(std::string&& text, std::size_t lines) {
    if (text.empty()) return;
    {
      std::lock_guard lock(s_->mu);
      if (s_->stop) return;
      if (s_->offered - s_->written + text.size() > kConsoleBytes) {
        s_->dropped += lines;
        return;
      }
      s_->offered += text.size();
      s_->pending += text;
    }
    s_->cv.notify_all();
  }

  // Waits at most `limit` until everything offered before the call is written.
  void WaitWritten(std::chrono::milliseconds limit) {
    std::unique_lock lock(s_->mu);
    const auto target = s_->offered;
    s_->cv.wait_for(lock, limit, [&] { return s_->written >= target; });
  }

  // The lines dropped so far, once the console has taken everything else: then it takes output
  // again, and saying so reaches it.
  std::uint64_t TakeDroppedIfCaughtUp() {
    std::lock_guard lock(s_->mu);
    if (s_->written < s_->offered) return 0;
    return std::exchange(s_->dropped, 0);
  }

  // Writes what was offered, waiting at most `limit`; a console stalled past it is left to its
  // thread, which ends with the process.
  void Stop(std::chrono::milliseconds limit) {
    if (!thread_.joinable()) return;
    WaitWritten(limit);
    bool caught_up = false;
    {
      std::lock_guard lock(s_->mu);
      s_->stop = true;
      caught_up = s_->written >= s_->offered;
    }
    s_->cv.notify_all();
    if (caught_up) {
      thread_.join();
    } else {
      thread_.detach();
    }
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::string pending;
    std::uint64_t offered = 0;  // bytes handed over so far
    std::uint64_t written = 0;  // of those, the bytes written
    std::uint64_t dropped = 0;  // lines that found no room
    bool stop = false;
  };

  static void Run(State& s) {
    std::string text;
    for (;;) {
      std::uint64_t upto = 0;
      {
        std::unique_lock lock(s.mu);
        s.cv.wait(lock, [&] { return !s.pending.empty() || s.stop; });
        if (s.pending.empty()) return;
        text.swap(s.pending);
        upto = s.offered;
      }
      // A console that is gone takes nothing, and there is nowhere to say so.
      (void)fileio::WriteAll(fileio::Stdout(), text, "standard output");
      text.clear();
      {
        std::lock_guard lock(s.mu);
        s.written = upto;
      }
      s.cv.notify_all();
    }
  }

  std::shared_ptr<State> s_;
  std::thread thread_;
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
    exit_flush_ = AddExitFlush([this] { FlushFor(kExitFlushWait); });
    writer_ = std::thread([this] { WriteLoop(); });
    task_ = std::thread([this] { Run(); });
  }

  void Flush() override { FlushFor(std::chrono::milliseconds::max()); }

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
      if (writer_.joinable()) writer_.join();  // it ends once everything handed over is written
      console_.Stop(kConsoleFlushWait);
      RemoveExitFlush(exit_flush_);
      for (const auto& f : files_) f->Close();
      files_.clear();
    }
    done_.Raise();
    if (task_.joinable() && task_.get_id() != std::this_thread::get_id()) task_.join();
  }

 protected:
  // Never waits: under pressure debug and trace lines go first, and past the hard bound every line.
  void Deliver(Level level, std::string line) override {
    const auto size = line.size();
    std::unique_lock lock(queue_mu_);
    if (closing_) return;
    // A line longer than the whole bound still goes once nothing else waits, or it never would.
    const auto after = unwritten_ + size;
    if (unwritten_ > 0 && after > queue_bytes_ &&
        (level <= Level::Debug || after > queue_bytes_ * kQueueHardFactor)) {
      ++dropped_;
      return;
    }
    pending_.push_back({level == Level::Trace, std::move(line)});
    unwritten_ += size;
    pending_bytes_ += size;
    ++handed_;
    // Woken for its first line, then again only when a full batch has gathered.
    const bool wake = idle_ || (gathering_ && pending_bytes_ >= kBatchBytes);
    idle_ = false;
    if (wake) gathering_ = false;
    lock.unlock();
    if (wake) wake_.notify_one();
  }

 private:
  // Returns once every line handed over before the call is in its file (waiting at most `limit`)
  // and the console has taken its copy or is stalled.
  void FlushFor(std::chrono::milliseconds limit) {
    {
      std::unique_lock lock(queue_mu_);
      const auto target = handed_;
      if (written_ < target) {
        // The writer stops gathering for whoever waits.
        ++flushing_;
        wake_.notify_one();
        const auto done = [&] { return written_ >= target || writer_gone_; };
        if (limit == std::chrono::milliseconds::max()) {
          progress_.wait(lock, done);
        } else {
          progress_.wait_for(lock, limit, done);
        }
        --flushing_;
      }
    }
    console_.WaitWritten(kConsoleFlushWait);
  }

  // The writer task. Woken by a line, it lets the batch gather for a moment (the window below), so
  // that a busy program writes a few large batches a second instead of one line at a time; a
  // Flush, Cleanup or a full batch cuts the wait short.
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
        auto cut_short = [&] { return closing_ || flushing_ > 0 || pending_bytes_ >= kBatchBytes; };
        if (!cut_short()) {
          gathering_ = true;
          wake_.wait_for(lock, kGatherWindow, cut_short);
          gathering_ = false;
        }
        if (pending_.empty()) {  // closing, and everything is written
          writer_gone_ = true;
          progress_.notify_all();
          return;
        }
        batch.swap(pending_);
        pending_bytes_ = 0;
        last = handed_;
      }
      const auto bytes = WriteBatch(batch);
      batch.clear();
      std::uint64_t dropped = 0;
      {
        std::lock_guard lock(queue_mu_);
        unwritten_ -= bytes;
        written_ = last;
        // Said once the queue has room again, so that the saying is not dropped as well.
        if (unwritten_ <= queue_bytes_ / 2) dropped = std::exchange(dropped_, 0);
      }
      progress_.notify_all();
      if (dropped > 0) Warn("log lines dropped: the log could not keep up", {{"lines", dropped}});
      if (const auto lost = console_.TakeDroppedIfCaughtUp(); lost > 0) {
        Warn("console output dropped: the console did not take it", {{"lines", lost}});
      }
    }
  }

  // One write per file for its share of the batch; the console gets the lines, in order, whose
  // file took them. Returns the bytes of the batch.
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
      console_.Offer(std::move(main), batch.size());
    } else if (main.empty() && trace_took == trace.size()) {
      console_.Offer(std::move(trace), batch.size());
    } else {
      std::string console;
      std::size_t main_at = 0, trace_at = 0, lines = 0;
      for (const auto& e : batch) {
        auto& at = e.trace ? trace_at : main_at;
        at += e.line.size();
        if (at <= (e.trace ? trace_took : main_took)) {
          console += e.line;
          ++lines;
        }
      }
      console_.Offer(std::move(console), lines);
    }
    return bytes;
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
        if (auto err = f->RotateRename()) {
          ProcessLog(fmt::format("[ERROR] rotate logfile:  {}", f->Path()));
          Warn("rotate logfile failed: the log goes on in the same file", {{"file", f->Path()}, {"error", err}});
        }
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
  ConsoleCopy console_;

  std::mutex queue_mu_;  // the hand-over: held only to queue a line or take the queue
  std::condition_variable wake_;      // the writer waits here for lines
  std::condition_variable progress_;  // Flush waits here for its lines, after each batch
  std::vector<Entry> pending_;
  std::size_t unwritten_ = 0;  // bytes queued or being written
  std::uint64_t handed_ = 0;   // lines queued so far
  std::uint64_t written_ = 0;  // of those, the lines written
  std::uint64_t dropped_ = 0;  // lines that found no room, not yet reported
  std::size_t pending_bytes_ = 0;  // bytes queued and not yet taken by the writer
  bool idle_ = false;          // the writer is waiting and needs a wake-up
  bool gathering_ = false;     // the writer lets a batch gather; woken only for a full one
  int flushing_ = 0;           // Flush calls waiting
  bool closing_ = false;       // Cleanup began: no more lines; the writer ends once it has written the rest
  bool writer_gone_ = false;   // the writer has written everything and ended
  std::thread writer_;
  std::uint64_t exit_flush_ = 0;
};

}  // namespace

Result<std::shared_ptr<Logger>> NewLogger(std::string_view app, const LogOptions& options,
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

Result<std::shared_ptr<Logger>> NewLogger(std::string_view app, const LogOptions& options) {
  return NewLogger(app, options, SystemClock());
}

}  // namespace pellorand::logging
