// The program's logger over two rotating files: the main file and the trace file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/logging/clock.hpp"
#include "core/logging/process_log.hpp"
#include "core/option/options.hpp"

namespace pellorand::logging {
namespace {

using std::chrono::milliseconds;

constexpr std::string_view kFileExt = ".log";
// Names the rotated file after the day or hour that has just ended, not the one that begins.
constexpr auto kStampShift = std::chrono::minutes(15);

// Lower case like the rest of the program's error texts ("no such file or directory").
std::string SysText(int err) {
  auto text = std::generic_category().message(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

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
    const auto path = Path();
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
    if (fd < 0) return Errorf("open {}: {}", path, SysText(errno));
    fd_ = fd;
    return {};
  }

  Error Write(std::string_view data) {
    std::lock_guard lock(acquire_);
    if (fd_ < 0) return Errorf("write {}: file already closed", Path());
    while (!data.empty()) {
      const auto n = ::write(fd_, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return Errorf("write {}: {}", Path(), SysText(errno));
      }
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }

  void Close() {
    std::lock_guard lock(acquire_);
    CloseLocked();
  }

  Error RotateRename() {
    std::lock_guard lock(acquire_);
    if (fd_ >= 0) ::fsync(fd_);
    CloseLocked();
    const auto now = clock_->Now();
    const auto shifted = now - kStampShift;
    auto target = fmt::format("{}_{}{}", name_, RotationStamp(shifted, clock_->Offset(shifted), policy_), kFileExt);
    std::error_code ec;
    if (std::filesystem::exists(target, ec)) {
      target = fmt::format("{}.{}", target, std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count());
    }
    const auto path = Path();
    if (std::rename(path.c_str(), target.c_str()) != 0) return Errorf("rename {} {}: {}", path, target, SysText(errno));
    return OpenNew();
  }

 private:
  void CloseLocked() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  const std::string name_;
  const std::string policy_;
  const std::shared_ptr<const Clock> clock_;
  std::mutex acquire_;
  int fd_ = -1;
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
  if (::mkdir(options.Path.c_str(), 0777) != 0 && errno != EEXIST) {
    return Errorf("mkdir {}: {}", options.Path, SysText(errno));
  }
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
