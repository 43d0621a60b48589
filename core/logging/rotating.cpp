// The program's logger over two rotating files: the main file and the trace file.
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/logging/clock.hpp"
#include "core/logging/file_io.hpp"
#include "core/logging/process_log.hpp"
#include "core/option/options.hpp"

namespace pellorand::logging {
namespace {

using std::chrono::milliseconds;

constexpr std::string_view kFileExt = ".log";
// Names the rotated file after the day or hour that has just ended, not the one that begins.
constexpr auto kStampShift = std::chrono::minutes(15);

// One rotating file; `acquire` keeps a write from overlapping the file's rotation.
class LogFile {
 public:
  LogFile(std::string name, std::string policy, std::shared_ptr<const Clock> clock)
      : name_(std::move(name)), policy_(std::move(policy)), clock_(std::move(clock)) {}
  ~LogFile() { Close(); }
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  std::string Path() const { return name_ + std::string(kFileExt); }

  Error OpenNew() {
    auto file = fileio::OpenAppend(Path());
    if (!file) return file.error();
    file_ = *file;
    return {};
  }

  Error Write(std::string_view data) {
    std::lock_guard lock(acquire_);
    if (file_ == fileio::kNoFile) return Errorf("write {}: file already closed", Path());
    return fileio::WriteAll(file_, data, Path()).err;
  }

  void Close() {
    std::lock_guard lock(acquire_);
    CloseLocked();
  }

  Error RotateRename() {
    std::lock_guard lock(acquire_);
    if (file_ != fileio::kNoFile) fileio::Sync(file_);
    CloseLocked();
    const auto now = clock_->Now();
    const auto shifted = now - kStampShift;
    auto target = fmt::format("{}_{}{}", name_, RotationStamp(shifted, clock_->Offset(shifted), policy_), kFileExt);
    std::error_code ec;
    if (std::filesystem::exists(target, ec)) {
      target = fmt::format("{}.{}", target, std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count());
    }
    if (auto err = fileio::Rename(Path(), target)) return err;
    return OpenNew();
  }

 private:
  void CloseLocked() {
    if (file_ != fileio::kNoFile) fileio::Close(file_);
    file_ = fileio::kNoFile;
  }

  const std::string name_;
  const std::string policy_;
  const std::shared_ptr<const Clock> clock_;
  std::mutex acquire_;
  fileio::Handle file_ = fileio::kNoFile;
};

using LogFilePtr = std::shared_ptr<LogFile>;

// Each entry goes to its file first; the console copy follows only when the file took it.
void WritePair(LogFile& file, std::string_view line) {
  if (file.Write(line)) return;
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

class FileLogger final : public Logger {
 public:
  FileLogger(Level level, Format format, std::string rotate, std::shared_ptr<const Clock> clock, LogFilePtr main,
             LogFilePtr trace)
      : Logger(level, format,
               [main, trace](Level l, std::string_view line) { WritePair(l == Level::Trace ? *trace : *main, line); },
               clock),
        rotate_(std::move(rotate)),
        clock_(std::move(clock)),
        files_{std::move(main), std::move(trace)} {}

  ~FileLogger() override { Cleanup(); }

  void Start() {
    task_ = std::thread([this] { Run(); });
  }

  void Cleanup() override {
    {
      std::lock_guard lock(mu_);
      if (cleaned_) return;
      cleaned_ = true;
      for (const auto& f : files_) f->Close();
      files_.clear();
    }
    done_.Raise();
    if (task_.joinable() && task_.get_id() != std::this_thread::get_id()) task_.join();
  }

 private:
  milliseconds NextRound(TimePoint now) const {
    return rotate_ == "hour" ? NextHour(now) : NextDay(now, clock_->Offset(now));
  }

  std::string At(TimePoint t) const { return Rfc3339(t, clock_->Offset(t)); }

  void Run() {
    auto now = clock_->Now();
    auto d = NextRound(now);
    if (IsDebug()) Debug("rotate logging", {{"next", At(now + d)}});
    while (!clock_->Sleep(d, done_)) {
      std::lock_guard lock(mu_);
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
  std::vector<LogFilePtr> files_;  // main, trace; emptied by Cleanup
  bool cleaned_ = false;
  Signal done_;
  std::thread task_;
};

}  // namespace

Result<std::shared_ptr<Logger>> NewLogger(std::string_view app, const option::LogOptions& options,
                                          std::shared_ptr<const Clock> clock) {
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
                                             std::move(clock), std::move(main), std::move(trace));
  logger->Start();
  return std::shared_ptr<Logger>(std::move(logger));
}

Result<std::shared_ptr<Logger>> NewLogger(std::string_view app, const option::LogOptions& options) {
  return NewLogger(app, options, SystemClock());
}

}  // namespace pellorand::logging
